// Chunked byte buffer: only truly operating-system-independent code.
#include "buffer.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMaxChunk = 64 * 1024 * 1024;
}  // namespace

std::span<char> ByteBuffer::Tail(size_t minimum) {
  minimum = std::max<size_t>(minimum, 1);
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < minimum) {
    size_t capacity = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kMaxChunk);
    capacity = std::max(capacity, minimum);
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
  }
  Chunk& c = chunks_.back();
  return {c.data.get() + c.used, c.capacity - c.used};
}

void ByteBuffer::Commit(size_t n) {
  chunks_.back().used += n;
  size_ += n;
}

void ByteBuffer::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> tail = Tail();
    size_t n = std::min(tail.size(), bytes.size());
    std::memcpy(tail.data(), bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

std::vector<std::string_view> ByteBuffer::Views() const {
  std::vector<std::string_view> views;
  for (const Chunk& c : chunks_)
    if (c.used > 0) views.emplace_back(c.data.get(), c.used);
  return views;
}

std::string ByteBuffer::String() const {
  std::string s;
  s.reserve(size_);
  for (std::string_view v : Views()) s += v;
  return s;
}
