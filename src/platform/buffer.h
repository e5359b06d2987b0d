// A growable byte buffer made of chunks.
//
// Growing never moves bytes already written: a new chunk is added instead, so
// capturing a gigabyte costs no copy at each doubling and never needs twice
// the memory. Chunks double up to 64 MiB, so that up to a gigabyte the
// memory asked for ahead of the bytes is 64 MiB at most; past a gigabyte
// each is a sixteenth of what the buffer holds, which keeps that share, and
// so few chunks make up any size that the table of them is had with the
// buffer, once: growing asks for nothing but chunks. Their memory is left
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
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace buffer_chunks {

constexpr size_t kFirst = 64 * 1024;
constexpr size_t kMaxDoubled = 64 * 1024 * 1024;

// The usual size of the chunk that follows one of `last` bytes, in a buffer
// whose chunks hold `held` bytes in all: twice the last up to 64 MiB, or a
// sixteenth of what is held (in whole 64 KiB) once that is more.
constexpr size_t Next(size_t last, size_t held) {
  const size_t doubled = last >= kMaxDoubled / 2 ? kMaxDoubled : last * 2;
  const size_t share = (held / 16 + kFirst - 1) / kFirst * kFirst;
  return doubled > share ? doubled : share;
}

// How many chunks of the usual sizes it takes to hold as much as size_t
// counts.
constexpr size_t ForAnySize() {
  size_t n = 0, held = 0;
  for (size_t c = kFirst; c <= SIZE_MAX - held; c = Next(c, held)) {
    held += c;
    ++n;
  }
  return n;
}

}  // namespace buffer_chunks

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

  // Takes the first chunk now, unless the buffer holds one already; false
  // when its memory cannot be had. Had before the child that writes into
  // the buffer starts, it is the stream's own room for the end that is kept
  // when memory runs out later: the ring is taken from the bytes held, so a
  // stream that holds this chunk keeps at least its last kFirst / 2 bytes,
  // however much memory the other stream took first.
  bool HoldFirstChunk();

  // Free space at the end, at least `minimum` bytes (and at least 1); fill
  // it, then Commit what was written. When no more memory can be had it is
  // whatever space is left, possibly none; and once the ring holds the end
  // it is always empty: what comes then goes through Append.
  std::span<char> Tail(size_t minimum = 1);
  // The free space left in what the buffer holds, without asking for more:
  // empty when it holds no chunk, its last one is full, or the ring holds
  // the end. For a reader that takes a chunk only for bytes that came.
  std::span<char> Room();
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
  // The most views that Views can ever give: the room of the table of
  // chunks and of the ring, not the views of the moment, so that a copy of
  // this many holds them however the buffer grows later.
  static constexpr size_t MostViews() { return kSlots + kRingPieces + 1; }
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
  static constexpr size_t kRingPieces = kEndSize / buffer_chunks::kFirst + 2;
  // Room for every chunk of a buffer that holds as much as size_t counts,
  // in chunks of the usual sizes (some 400 on a 64-bit system, 16 KiB of
  // table and views). Chunks that a shortage made smaller may fill it
  // sooner: the buffer is then short of memory like any other.
  static constexpr size_t kSlots = buffer_chunks::ForAnySize();

  Allocate allocate_;
  Release release_;
  // The chunks, and room for the views of every chunk and of the ring
  // (Views): the buffer's own, so that it never needs more than chunks.
  Chunk chunks_[kSlots];
  mutable std::string_view views_[kSlots + kRingPieces + 1];
  size_t count_ = 0;
  // The capacity of the chunks held, which the next chunk's size follows.
  size_t held_ = 0;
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
