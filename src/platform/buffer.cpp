// Chunked byte buffer: only truly operating-system-independent code.
#include "buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMaxChunk = 64 * 1024 * 1024;
constexpr size_t kFirstSlots = 32;

void* systemAllocate(size_t size) { return std::malloc(size); }
}  // namespace

ByteBuffer::ByteBuffer() : ByteBuffer(systemAllocate) {}

ByteBuffer::ByteBuffer(Allocate allocate) : allocate_(allocate) {}

ByteBuffer::~ByteBuffer() {
  for (size_t i = 0; i < count_; ++i) std::free(chunks_[i].data);
  std::free(chunks_);
}

// Adds a chunk with room for at least `minimum` bytes; false when the memory
// for it cannot be had. Short of memory for a chunk of the usual size, it
// settles for smaller ones, halving down to the first chunk's size (or
// `minimum`), so that little of what memory remains goes unused.
bool ByteBuffer::addChunk(size_t minimum) {
  if (count_ == slots_) {
    size_t slots = slots_ == 0 ? kFirstSlots : slots_ * 2;
    auto* table = static_cast<Chunk*>(allocate_(slots * sizeof(Chunk)));
    if (table == nullptr) return false;
    if (count_ > 0) std::memcpy(table, chunks_, count_ * sizeof(Chunk));
    std::free(chunks_);
    chunks_ = table;
    slots_ = slots;
  }
  size_t capacity =
      count_ == 0 ? kFirstChunk : std::min(chunks_[count_ - 1].capacity * 2, kMaxChunk);
  capacity = std::max(capacity, minimum);
  const size_t smallest = std::max(minimum, kFirstChunk);
  for (;;) {
    if (void* data = allocate_(capacity)) {
      chunks_[count_++] = Chunk{static_cast<char*>(data), capacity, 0};
      return true;
    }
    if (capacity <= smallest) return false;
    capacity = std::max(capacity / 2, smallest);
  }
}

std::span<char> ByteBuffer::Tail(size_t minimum) {
  if (short_) return {};
  minimum = std::max<size_t>(minimum, 1);
  if (count_ == 0 || chunks_[count_ - 1].capacity - chunks_[count_ - 1].used < minimum) {
    if (!addChunk(minimum)) {
      if (count_ == 0) return {};
      // What is left of the last chunk still takes bytes.
    }
  }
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

// Memory has run out, and the last chunk is full (Tail gives what is left of
// it first). Its final stretch becomes the ring: the bytes there move from
// the beginning to the end kept, so nothing is lost until the ring wraps.
// A buffer of one chunk gives half of it to the ring, so that it keeps a
// beginning as well; one without any chunk keeps nothing.
void ByteBuffer::startRing() {
  short_ = true;
  if (count_ == 0) return;
  Chunk& last = chunks_[count_ - 1];
  ringSize_ = std::min(kEndSize, count_ == 1 ? last.capacity / 2 : last.capacity);
  const size_t at = last.capacity - ringSize_;
  ring_ = last.data + at;
  if (last.used > at) {
    ringUsed_ = last.used - at;
    size_ -= ringUsed_;
    last.used = at;
  }
  ringNext_ = ringUsed_ % ringSize_;
}

void ByteBuffer::appendToRing(std::string_view bytes) {
  if (bytes.size() >= ringSize_) {
    // The ring takes the last of these bytes alone; all it held is lost.
    lost_ += ringUsed_ + (bytes.size() - ringSize_);
    if (ringSize_ > 0) std::memcpy(ring_, bytes.data() + bytes.size() - ringSize_, ringSize_);
    ringUsed_ = ringSize_;
    ringNext_ = 0;
    return;
  }
  const size_t n = bytes.size();
  if (ringUsed_ + n > ringSize_) lost_ += ringUsed_ + n - ringSize_;
  const size_t first = std::min(n, ringSize_ - ringNext_);
  std::memcpy(ring_ + ringNext_, bytes.data(), first);
  std::memcpy(ring_, bytes.data() + first, n - first);
  ringNext_ = (ringNext_ + n) % ringSize_;
  ringUsed_ = std::min(ringSize_, ringUsed_ + n);
}

std::vector<std::string_view> ByteBuffer::Views() const {
  std::vector<std::string_view> views;
  for (size_t i = 0; i < count_; ++i)
    if (chunks_[i].used > 0) views.emplace_back(chunks_[i].data, chunks_[i].used);
  // The ring's oldest byte is at its start until it is full, then where the
  // next one goes.
  const size_t oldest = ringUsed_ < ringSize_ ? 0 : ringNext_;
  if (ringUsed_ > oldest) views.emplace_back(ring_ + oldest, ringUsed_ - oldest);
  if (oldest > 0) views.emplace_back(ring_, oldest);
  return views;
}

std::string ByteBuffer::String() const {
  std::string s;
  s.reserve(Size());
  for (std::string_view v : Views()) s += v;
  return s;
}
