// A growable byte buffer made of chunks.
//
// Growing never moves bytes already written: a new chunk is added instead, so
// capturing a gigabyte costs no copy at each doubling and never needs twice
// the memory. Chunks grow geometrically up to a cap; their memory is left
// uninitialised, so the untouched tail of the last chunk stays unresident.
//
// Running out of memory is a state of the buffer, not an exception: the
// chunks come from a plain allocation function (the system's memory for
// captured output, CaptureAllocate of memory.h, unless another is given).
// When no more can be had, the buffer keeps the beginning of what it
// was given and its end: the last stretch of the bytes it holds becomes a
// ring that from then on holds the latest bytes, so what is kept is the
// beginning, one gap, and the end, with the bytes of the gap counted. The
// ring is memory already held, so keeping the end needs nothing that may be
// gone by then, and a buffer that never runs short never has one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

class ByteBuffer {
 public:
  // Gives `size` bytes of memory, or null; its Release gives them back.
  using Allocate = void* (*)(size_t size);
  using Release = void (*)(void* block);

  ByteBuffer();
  // Chunks from `allocate`, given back with `release` (std::free when null).
  explicit ByteBuffer(Allocate allocate, Release release = nullptr);
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // The end kept once memory has run out: the last this many bytes held, or
  // the second half of them when fewer than twice as many are held. Large
  // enough for a worker's last words, a stack trace with its causes or a
  // runtime's dump of its threads, and small beside the beginning that a run
  // short of memory keeps; the end's bytes are taken from the beginning, so
  // a larger end would only move the gap.
  static constexpr size_t kEndSize = 1 << 20;

  // Free space at the end, at least `minimum` bytes (and at least 1); fill
  // it, then Commit what was written. When no more memory can be had it is
  // whatever space is left, possibly none; and once the ring holds the end
  // it is always empty: what comes then goes through Append.
  std::span<char> Tail(size_t minimum = 1);
  void Commit(size_t n);
  // Keeps as much of `bytes` as memory allows. Once no more can be had, the
  // bytes go into the ring, and what they push out of it is counted as lost.
  void Append(std::string_view bytes);

  // The bytes kept: the beginning and, after a gap, the end.
  size_t Size() const { return size_ + ringSize_; }
  // The bytes between the beginning and the end kept, which memory did not
  // suffice for.
  size_t Lost() const { return lost_; }
  // The bytes kept before the gap; all of them when nothing was lost.
  size_t Head() const { return lost_ == 0 ? Size() : size_; }
  // The kept bytes in order, no copy: the beginning, one view per chunk,
  // then the end, one view per piece of memory it lies in. No view spans the
  // gap. The views lie in storage that the buffer had with its table of
  // chunks, so that having them needs no memory; they are valid until the
  // buffer changes.
  std::span<const std::string_view> Views() const;
  // The most views that Views gives until the buffer needs a larger table
  // of chunks.
  size_t MostViews() const { return slots_ + kRingPieces + 1; }
  // All of the kept bytes in one string (a copy).
  std::string String() const;

 private:
  struct Chunk {
    char* data;
    size_t capacity;
    size_t used;
  };
  bool addChunk(size_t minimum);
  void startRing();
  void appendToRing(std::string_view bytes);
  void copyToRing(size_t at, std::string_view bytes);
  void addRingViews(size_t& n, size_t from, size_t to) const;

  // The ring (below) fits in this many pieces: a chunk is at least 64 KiB,
  // and a piece more for chunks that a reader left before they were full.
  static constexpr size_t kRingPieces = kEndSize / (64 * 1024) + 2;
  static constexpr size_t kFirstSlots = 32;

  Allocate allocate_;
  Release release_;
  // The chunks, in a table of `slots_` entries, and room for the views of
  // every chunk and of the ring (Views). The first table is the buffer's
  // own, so that a stream's first bytes need no more than a chunk; a larger
  // one comes from `allocate_` as well, table and views in one allocation,
  // so that growing it cannot throw either. A table outgrown is kept until
  // the buffer goes, as views given out may still lie in it.
  struct TableBlock {
    TableBlock* previous;
  };
  TableBlock* lastBlock_ = nullptr;
  Chunk firstTable_[kFirstSlots];
  std::string_view firstViews_[kFirstSlots + kRingPieces + 1];
  Chunk* chunks_ = firstTable_;
  std::string_view* views_ = firstViews_;
  size_t count_ = 0;
  size_t slots_ = kFirstSlots;
  // Bytes kept in the chunks before the ring.
  size_t size_ = 0;
  size_t lost_ = 0;
  // The ring, once memory has run out: `ringSize_` bytes, always full, in
  // the pieces of the last chunks that held them, in order. The next byte
  // goes at `ringNext_`, over the oldest.
  struct Piece {
    char* data;
    size_t size;
  };
  Piece ring_[kRingPieces];
  size_t ringPieces_ = 0;
  size_t ringSize_ = 0;
  size_t ringNext_ = 0;
  // Whether memory has run out: from then on the ring takes every byte.
  bool short_ = false;
};
