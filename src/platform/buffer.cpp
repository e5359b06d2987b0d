// Chunked byte buffer: only truly operating-system-independent code.
#include "buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "memory.h"

namespace {
void freeRelease(void* block) { std::free(block); }
}  // namespace

ByteBuffer::ByteBuffer() : ByteBuffer(CaptureAllocate, CaptureRelease) {}

ByteBuffer::ByteBuffer(Allocate allocate, Release release)
    : allocate_(allocate), release_(release ? release : freeRelease) {}

ByteBuffer::~ByteBuffer() {
  for (size_t i = 0; i < count_; ++i) release_(chunks_[i].data);
}

// Adds a chunk with room for at least `minimum` bytes; false when the memory
// for it cannot be had, or the table has no room left for it. Short of
// memory for a chunk of the usual size, it settles for smaller ones, halving
// down to the first chunk's size (or `minimum`), so that little of what
// memory remains goes unused; the smallest is asked for twice, so that a
// failure of a moment does not make the buffer short for good.
bool ByteBuffer::addChunk(size_t minimum) {
  if (count_ == kSlots) return false;
  size_t capacity = count_ == 0 ? buffer_chunks::kFirst
                                : buffer_chunks::Next(chunks_[count_ - 1].capacity, held_);
  capacity = std::max(capacity, minimum);
  const size_t smallest = std::max(minimum, buffer_chunks::kFirst);
  if (smallest > SIZE_MAX - held_) return false;
  capacity = std::min(capacity, SIZE_MAX - held_);
  for (bool again = true;;) {
    if (void* data = allocate_(capacity)) {
      chunks_[count_++] = Chunk{static_cast<char*>(data), capacity, 0};
      held_ += capacity;
      return true;
    }
    if (capacity > smallest) {
      capacity = std::max(capacity / 2, smallest);
    } else if (again) {
      again = false;
    } else {
      return false;
    }
  }
}

bool ByteBuffer::HoldFirstChunk() { return count_ > 0 || addChunk(0); }

std::span<char> ByteBuffer::Tail(size_t minimum) {
  minimum = std::max<size_t>(minimum, 1);
  // When no chunk can be had, what is left of the last one still takes bytes.
  if (!short_ && Room().size() < minimum) addChunk(minimum);
  return Room();
}

std::span<char> ByteBuffer::Room() {
  if (short_ || count_ == 0) return {};
  Chunk& c = chunks_[count_ - 1];
  return {c.data + c.used, c.capacity - c.used};
}

void ByteBuffer::Commit(size_t n) {
  if (n == 0) return;
  chunks_[count_ - 1].used += n;
  size_ += n;
}

void ByteBuffer::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> tail = Tail();
    if (tail.empty()) {
      if (!short_) startRing();
      appendToRing(bytes);
      return;
    }
    size_t n = std::min(tail.size(), bytes.size());
    std::memcpy(tail.data(), bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

// Memory has run out. The last bytes held become the ring, taken from the
// ends of the last chunks: they move from the beginning to the end kept, so
// nothing is lost until a byte more comes. Half of what is held at most, so
// that a buffer short of memory early still keeps a beginning as well.
void ByteBuffer::startRing() {
  short_ = true;
  const size_t want = std::min(kEndSize, size_ / 2);
  for (size_t i = count_; i-- > 0 && ringSize_ < want && ringPieces_ < kRingPieces;) {
    Chunk& c = chunks_[i];
    const size_t take = std::min(c.used, want - ringSize_);
    if (take == 0) continue;
    c.used -= take;
    ring_[ringPieces_++] = Piece{c.data + c.used, take};
    ringSize_ += take;
  }
  std::reverse(ring_, ring_ + ringPieces_);
  size_ -= ringSize_;
}

// Writes `bytes` (no more than the ring holds) at offset `at` of the ring,
// going on at its start.
void ByteBuffer::copyToRing(size_t at, std::string_view bytes) {
  size_t start = 0;
  for (size_t i = 0; !bytes.empty(); i = (i + 1) % ringPieces_) {
    const Piece& p = ring_[i];
    if (i == 0) start = 0;
    if (at >= start && at < start + p.size) {
      const size_t n = std::min(p.size - (at - start), bytes.size());
      std::memcpy(p.data + (at - start), bytes.data(), n);
      bytes.remove_prefix(n);
      at = (at + n) % ringSize_;
    }
    start += p.size;
  }
}

// The ring is full, so each byte that comes pushes the oldest out of it.
void ByteBuffer::appendToRing(std::string_view bytes) {
  lost_ += bytes.size();
  if (ringSize_ == 0) return;
  if (bytes.size() > ringSize_) bytes.remove_prefix(bytes.size() - ringSize_);
  copyToRing(ringNext_, bytes);
  ringNext_ = (ringNext_ + bytes.size()) % ringSize_;
}

// Adds after the first `n` views those of the ring's bytes from offset
// `from` up to `to`. Split at most once in all (where the next byte goes),
// the ring's pieces take no more views than there is room for.
void ByteBuffer::addRingViews(size_t& n, size_t from, size_t to) const {
  size_t start = 0;
  for (size_t i = 0; i < ringPieces_; start += ring_[i++].size) {
    const size_t lo = std::max(from, start), hi = std::min(to, start + ring_[i].size);
    if (lo < hi) views_[n++] = std::string_view(ring_[i].data + (lo - start), hi - lo);
  }
}

std::span<const std::string_view> ByteBuffer::Views() const {
  size_t n = 0;
  for (size_t i = 0; i < count_; ++i)
    if (chunks_[i].used > 0) views_[n++] = std::string_view(chunks_[i].data, chunks_[i].used);
  // The ring's oldest byte is where the next one goes.
  addRingViews(n, ringNext_, ringSize_);
  addRingViews(n, 0, ringNext_);
  return {views_, n};
}

std::string ByteBuffer::String() const {
  std::string s;
  s.reserve(Size());
  for (std::string_view v : Views()) s += v;
  return s;
}
