// Tests of the chunked byte buffer: order of bytes across chunks, the views
// against the copy, and bytes that never move once written.
#include "buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes that differ from their neighbours at any distance that a chunk size
// could have, so a chunk repeated, dropped or swapped shows.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((from + i) * 2654435761u) >> 11);
  return s;
}

std::string joined(const ByteBuffer& b) {
  std::string s;
  for (std::string_view v : b.Views()) s += v;
  return s;
}

TEST(ByteBuffer, EmptyBuffer) {
  ByteBuffer b;
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_TRUE(b.Views().empty());
  EXPECT_EQ(b.String(), "");
  b.Append("");
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_TRUE(b.Views().empty());
}

TEST(ByteBuffer, AppendAcrossChunksKeepsOrder) {
  ByteBuffer b;
  std::string want;
  // Irregular sizes, from single bytes to pieces larger than any first chunk.
  const size_t sizes[] = {1, 7, 4093, 65536, 1, 100000, 3 * 1024 * 1024 + 5, 2, 777777};
  for (size_t n : sizes) {
    std::string piece = pattern(want.size(), n);
    b.Append(piece);
    want += piece;
    ASSERT_EQ(b.Size(), want.size());
  }
  EXPECT_GT(b.Views().size(), 1u) << "the data never crossed a chunk boundary";
  EXPECT_TRUE(b.String() == want) << "String() differs";
  EXPECT_TRUE(joined(b) == want) << "Views() differ";
  for (std::string_view v : b.Views()) EXPECT_FALSE(v.empty());
}

TEST(ByteBuffer, TailAndCommitAcrossChunks) {
  ByteBuffer b;
  std::string want;
  // Minimums that fit, that just do not fit, and larger than a chunk; the
  // amounts committed are partial so chunks end at odd places.
  const size_t minimums[] = {0, 1, 10, 5000, 70000, 1, 200000, 3, 1 << 20, 1};
  for (size_t round = 0; round < 40; ++round) {
    size_t minimum = minimums[round % std::size(minimums)];
    std::span<char> tail = b.Tail(minimum);
    ASSERT_GE(tail.size(), std::max<size_t>(minimum, 1));
    size_t n = std::min(tail.size(), std::max<size_t>(minimum, 1) + round * 977);
    std::string piece = pattern(want.size(), n);
    std::memcpy(tail.data(), piece.data(), n);
    b.Commit(n);
    want += piece;
    ASSERT_EQ(b.Size(), want.size());
    if (round % 5 == 0) b.Commit(0);
    if (round % 7 == 0) {
      b.Append("#");
      want += '#';
    }
  }
  EXPECT_GT(b.Views().size(), 2u);
  EXPECT_TRUE(b.String() == want) << "String() differs";
  EXPECT_TRUE(joined(b) == want) << "Views() differ";
}

TEST(ByteBuffer, GrowthNeverMovesWrittenBytes) {
  ByteBuffer b;
  b.Append(pattern(0, 1000));
  std::vector<std::string_view> early = b.Views();
  ASSERT_EQ(early.size(), 1u);
  // A tail pointer taken before growth, filled and committed.
  std::span<char> tail = b.Tail(100);
  std::string tailBytes = pattern(1000, 100);
  std::memcpy(tail.data(), tailBytes.data(), tailBytes.size());
  b.Commit(tailBytes.size());
  const char* tailAt = tail.data();

  std::vector<std::string> copies;
  std::vector<std::string_view> before;
  size_t written = 1100;
  for (int step = 0; step < 6; ++step) {
    for (std::string_view v : b.Views()) {
      before.push_back(v);
      copies.emplace_back(v);
    }
    std::string more = pattern(written, 1024 * 1024 + static_cast<size_t>(step) * 12345);
    b.Append(more);
    written += more.size();
  }
  ASSERT_GT(b.Views().size(), 3u);
  EXPECT_EQ(b.Views()[0].data(), early[0].data());
  EXPECT_EQ(std::string_view(early[0].data(), 1000), pattern(0, 1000));
  EXPECT_EQ(std::string_view(tailAt, tailBytes.size()), tailBytes);
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_TRUE(std::memcmp(before[i].data(), copies[i].data(), copies[i].size()) == 0)
        << "view " << i << " changed";
  EXPECT_TRUE(b.String() == pattern(0, written));
}

}  // namespace
