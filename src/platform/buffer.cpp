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
  if (lost_ > 0) return {};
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
      Discard(bytes.size());
      return;
    }
    size_t n = std::min(tail.size(), bytes.size());
    std::memcpy(tail.data(), bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

std::vector<std::string_view> ByteBuffer::Views() const {
  std::vector<std::string_view> views;
  for (size_t i = 0; i < count_; ++i)
    if (chunks_[i].used > 0) views.emplace_back(chunks_[i].data, chunks_[i].used);
  return views;
}

std::string ByteBuffer::String() const {
  std::string s;
  s.reserve(size_);
  for (std::string_view v : Views()) s += v;
  return s;
}
