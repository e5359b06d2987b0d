// Memory held back for when all else has run out.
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
