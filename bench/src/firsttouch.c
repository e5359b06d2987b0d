// The least a process pays to hold BYTES in memory: it maps BYTES of fresh
// anonymous memory, asks for huge pages (the cheapest way to fault it in),
// writes one byte in every 4 KiB page and exits. Nothing is read or copied.
//
//   firsttouch BYTES
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: firsttouch BYTES\n");
    return 2;
  }
  size_t n = strtoull(argv[1], NULL, 10);
  size_t align = (size_t)2 << 20;
  char* m = mmap(NULL, n + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    perror("mmap");
    return 2;
  }
  char* p = (char*)(((uintptr_t)m + align - 1) & ~(uintptr_t)(align - 1));
  madvise(p, n, MADV_HUGEPAGE);
  for (size_t i = 0; i < n; i += 4096) p[i] = 1;
  return 0;
}
