// Memory held back, and memory for captured output: only Win32 specific
// code.
#include "memory.h"

#include <windows.h>

MemoryReserve::MemoryReserve(size_t size) : base_(nullptr), size_(size) {
  // Committed, so that it counts against the commit limit that the rest of
  // the process runs out of; untouched, so that no page of it is resident.
  base_ = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

bool MemoryReserve::Release() {
  void* p = base_.exchange(nullptr);
  if (p == nullptr) return false;
  VirtualFree(p, 0, MEM_RELEASE);
  return true;
}

void* CaptureAllocate(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

void CaptureRelease(void* block) { HeapFree(GetProcessHeap(), 0, block); }
