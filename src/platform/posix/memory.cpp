// Memory held back, and memory for captured output: only POSIX specific
// code.
#include "memory.h"

#include <sys/mman.h>

#include <cstdlib>

MemoryReserve::MemoryReserve(size_t size) : base_(nullptr), size_(size) {
  // A mapping of its own rather than malloc: malloc would write its header
  // into it, and that first touch of a large anonymous mapping can cost a
  // whole transparent huge page. Never touching it keeps it out of memory.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) base_ = p;
}

bool MemoryReserve::Release() {
  void* p = base_.exchange(nullptr);
  if (p == nullptr) return false;
  munmap(p, size_);
  return true;
}

void* CaptureAllocate(size_t size) { return std::malloc(size); }

void CaptureRelease(void* block) { std::free(block); }
