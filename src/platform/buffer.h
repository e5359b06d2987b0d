// A growable byte buffer made of chunks.
//
// Growing never moves bytes already written: a new chunk is added instead, so
// capturing a gigabyte costs no copy at each doubling and never needs twice
// the memory. Chunks grow geometrically up to a cap; their memory is left
// uninitialised, so the untouched tail of the last chunk stays unresident.
//
// Running out of memory is a state of the buffer, not an exception: the
// chunks come from a plain allocation function (malloc unless another is
// given), and when no more can be had the buffer keeps what it holds and
// from then on only counts the bytes offered to it as lost. What it keeps is
// therefore always the beginning of what it was given, without a gap.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ByteBuffer {
 public:
  // Gives `size` bytes of memory that std::free releases, or null.
  using Allocate = void* (*)(size_t size);

  ByteBuffer();
  explicit ByteBuffer(Allocate allocate);
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Free space at the end, at least `minimum` bytes (and at least 1); fill
  // it, then Commit what was written. When no more memory can be had it is
  // whatever space is left, possibly none; and once bytes have been lost it
  // is always empty, so that nothing is kept after a gap.
  std::span<char> Tail(size_t minimum = 1);
  void Commit(size_t n);
  // Keeps as much of `bytes` as memory allows and counts the rest as lost.
  void Append(std::string_view bytes);
  // Counts `n` bytes that were given but could not be kept.
  void Discard(size_t n) { lost_ += n; }

  // The bytes kept.
  size_t Size() const { return size_; }
  // The bytes given after the kept ones, which memory did not suffice for.
  size_t Lost() const { return lost_; }
  // The kept bytes in order, one view per chunk; no copy.
  std::vector<std::string_view> Views() const;
  // All of the kept bytes in one string (a copy).
  std::string String() const;

 private:
  struct Chunk {
    char* data;
    size_t capacity;
    size_t used;
  };
  bool addChunk(size_t minimum);

  Allocate allocate_;
  // The chunks, in a table of `slots_` entries that comes from `allocate_`
  // as well, so that growing it cannot throw either.
  Chunk* chunks_ = nullptr;
  size_t count_ = 0;
  size_t slots_ = 0;
  size_t size_ = 0;
  size_t lost_ = 0;
};
