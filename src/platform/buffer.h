// A growable byte buffer made of chunks.
//
// Growing never moves bytes already written: a new chunk is added instead, so
// capturing a gigabyte costs no copy at each doubling and never needs twice
// the memory. Chunks grow geometrically up to a cap; their memory is left
// uninitialised, so the untouched tail of the last chunk stays unresident.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Free space at the end, at least `minimum` bytes (and at least 1); fill
  // it, then Commit what was written.
  std::span<char> Tail(size_t minimum = 1);
  void Commit(size_t n);
  void Append(std::string_view bytes);

  size_t Size() const { return size_; }
  // The bytes in order, one view per chunk; no copy.
  std::vector<std::string_view> Views() const;
  // All of the bytes in one string (a copy).
  std::string String() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t used = 0;
  };
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
};
