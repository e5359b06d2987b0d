// A worker that floods both output streams and fails.
//
//   flood BYTES_PER_STREAM [WRITE_SIZE]
//
// Writes BYTES_PER_STREAM bytes to standard output and as many to standard
// error, alternating between the two in writes of WRITE_SIZE bytes (default
// 1 MiB), then exits 1. The bytes are a printable pattern, so a reader that
// mangles or drops some of them can be told.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: flood BYTES_PER_STREAM [WRITE_SIZE]\n");
    return 2;
  }
  unsigned long long total = strtoull(argv[1], NULL, 10);
  size_t size = argc > 2 ? strtoull(argv[2], NULL, 10) : (size_t)1 << 20;
  if (size == 0) size = 1;
  char* buf = malloc(size);
  if (!buf) return 2;
  for (size_t i = 0; i < size; ++i) buf[i] = (char)('a' + i % 26);
  for (unsigned long long done = 0; done < total;) {
    size_t n = total - done < size ? (size_t)(total - done) : size;
    if (writeAll(1, buf, n) != 0 || writeAll(2, buf, n) != 0) return 3;
    done += n;
  }
  return 1;
}
