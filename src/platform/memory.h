// Memory held back for when all else has run out, and the memory that
// captured output is kept in.
#pragma once

#include <atomic>
#include <cstddef>

// `size` bytes of address space (and, where the system counts it, commit
// charge) taken from the system now and never touched, so that they cost no
// resident memory. Release gives them back, so that allocations which failed
// for want of memory can go through once more.
class MemoryReserve {
 public:
  explicit MemoryReserve(size_t size);
  ~MemoryReserve() { Release(); }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  // Gives the memory back; false when there was none to give (released
  // already, or not had in the first place). Safe from any thread.
  bool Release();

 private:
  std::atomic<void*> base_;
  size_t size_;
};

// Memory for captured output, which a drain fills on a thread of its own
// while the child runs: `size` bytes, or null, given back with
// CaptureRelease. On Windows from the process heap, whose failure sets no
// errno: the C runtime's errno is a part of the thread's own data, which the
// runtime makes on the thread's first use of it, so malloc failing on a
// drain thread would make the runtime allocate (and, failing that, end the
// process) just when memory has run out. Elsewhere malloc.
void* CaptureAllocate(size_t size);
void CaptureRelease(void* block);
