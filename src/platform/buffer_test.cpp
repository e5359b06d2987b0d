// Tests of the chunked byte buffer: order of bytes across chunks, the views
// against the copy, bytes that never move once written, and what it keeps
// and counts when memory runs out.
#include "buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
  std::span<const std::string_view> view = b.Views();
  std::vector<std::string_view> early(view.begin(), view.end());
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

// The largest stream a buffer can be given: its chunks, whose memory is
// never touched here, until their sizes add up to all that size_t can
// count. The table of chunks is had with the buffer, so every allocation is
// a chunk; and a chunk never asks for much more than the buffer holds
// already (past the first few, a sixteenth of it), so the memory asked for
// and not yet filled stays a little over what is kept.
TEST(ByteBuffer, HoldsTheChunksOfTheLargestStreamWithoutGrowingItsTable) {
  static std::vector<size_t> sizes;
  sizes.clear();
  // A byte of real memory stands for each chunk: nothing is written to
  // chunks here, and std::free releases it. Anything smaller is had whole.
  ByteBuffer b([](size_t size) {
    sizes.push_back(size);
    return std::malloc(size < 64 * 1024 ? size : 1);
  });
  size_t held = 0, notChunk = 0;
  for (size_t chunk = 0; chunk < 10000; ++chunk) {
    std::span<char> tail = b.Tail();
    if (tail.empty()) break;
    for (size_t size : sizes)
      if (size < 64 * 1024) notChunk = size;
    if (notChunk != 0) break;
    EXPECT_LE(tail.size(), std::max<size_t>(64 << 20, held / 16 + (64 << 10)))
        << "chunk " << chunk << " after " << held << " bytes";
    b.Commit(tail.size());
    held += tail.size();
  }
  EXPECT_EQ(notChunk, 0u) << "an allocation that is no chunk, after " << held << " bytes";
  EXPECT_EQ(b.Size(), held);
  EXPECT_GT(held, SIZE_MAX - SIZE_MAX / 15) << "the buffer gave up before size_t did";
  EXPECT_EQ(b.Lost(), 0u);
}

// ---------------------------------------------------------------------------
// Out of memory

// An allocation function that fails as a test tells it to: from the call
// numbered `failFrom` on (counting from 1; 0 for never), or when it would
// hand out more than `budget` bytes in all.
struct FailingAllocator {
  static inline size_t calls = 0;
  static inline size_t failFrom = 0;
  static inline size_t budget = SIZE_MAX;
  static inline size_t given = 0;

  static void Reset(size_t failFromCall, size_t byteBudget) {
    calls = 0;
    failFrom = failFromCall;
    budget = byteBudget;
    given = 0;
  }
  static void* Allocate(size_t size) {
    ++calls;
    if ((failFrom != 0 && calls >= failFrom) || size > budget - given) return nullptr;
    given += size;
    return std::malloc(size);
  }
};

// What a buffer fed `data` keeps once memory runs out: the beginning and the
// end of `data`, Head() and Size() - Head() bytes of it, with Lost() bytes
// between them, and never a byte that was not given or one out of place.
testing::AssertionResult KeepsBothEnds(const ByteBuffer& b, const std::string& data) {
  const size_t head = b.Head(), end = b.Size() - head;
  if (head + b.Lost() + end != data.size())
    return testing::AssertionFailure() << head << " + " << b.Lost() << " + " << end
                                       << " bytes accounted for, " << data.size() << " given";
  const std::string want = data.substr(0, head) + data.substr(data.size() - end);
  if (b.String() != want) return testing::AssertionFailure() << "String() is not beginning + end";
  if (joined(b) != want) return testing::AssertionFailure() << "Views() are not beginning + end";
  // The gap lies between two views, never inside one.
  size_t at = 0;
  for (std::string_view v : b.Views()) {
    if (v.empty()) return testing::AssertionFailure() << "an empty view";
    if (at < head && at + v.size() > head)
      return testing::AssertionFailure() << "a view spans the gap at " << head;
    at += v.size();
  }
  return testing::AssertionSuccess();
}

// Fed through both ways the drains use: into the free space there is, and
// what does not fit through Append.
TEST(ByteBufferOutOfMemory, KeepsTheBeginningAndTheEndAndCountsTheGap) {
  struct Case {
    const char* name;
    size_t failFrom;  // 0: by budget only
    size_t budget;
    bool recover;  // all the memory wanted once the first bytes are lost
    size_t size;   // bytes given
    size_t wantHead, wantEnd;
  };
  constexpr size_t K = 1024;
  const size_t big = 5 << 20;
  std::vector<Case> cases = {
      {"the first chunk cannot be had", 1, SIZE_MAX, false, big, 0, 0},
      // Less than twice the end's size held: half of it for each end.
      {"a single chunk", 2, SIZE_MAX, false, big, 32 * K, 32 * K},
      // 64 KiB, 128 KiB and 256 KiB chunks; the 512 KiB one fails at every
      // size. The gap starts 32 KiB into the last chunk.
      {"half of a few chunks", 4, SIZE_MAX, false, big, 224 * K, 224 * K},
      {"memory comes back after the first failure", 4, SIZE_MAX, true, big, 224 * K, 224 * K},
      // Chunks up to 2 MiB, whose second half is the end.
      {"the gap in the middle of a chunk", 7, SIZE_MAX, false, big, (2048 - 64) * K + 1024 * K,
       1024 * K},
      // Chunks up to 1 MiB, then the 2 MiB one settles for 1 MiB: the end is
      // that last chunk.
      {"the gap at a chunk boundary", 0, (64 + 128 + 256 + 512 + 1024 + 1024) * K + 100, false, big,
       (2048 - 64) * K, 1024 * K},
      // 448 KiB held; 100 KiB more push as much of the end's first bytes out.
      {"fewer bytes after the gap than the end holds", 4, SIZE_MAX, false, 548 * K, 224 * K,
       224 * K},
      {"exactly the memory held", 4, SIZE_MAX, false, 448 * K, 448 * K, 0},
      // Room for 64+128+256 KiB and 300 KiB more: the next
      // chunk would be 512 KiB, and the buffer settles for 256 KiB. The end
      // spans that chunk and the last 96 KiB of the one before.
      {"a budget, its end filled by a smaller chunk", 0, (64 + 128 + 256 + 300) * K, false, big,
       352 * K, 352 * K},
      // The same 704 KiB held, and 100 KiB more: the end that spans the two
      // chunks still holds 252 KiB that it took from the beginning, in order.
      {"a budget, fewer bytes after the gap than its end of two chunks holds", 0,
       (64 + 128 + 256 + 300) * K, false, 804 * K, 352 * K, 352 * K},
      {"a budget smaller than the first chunk", 0, 1000, false, big, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingAllocator::Reset(c.failFrom, c.budget);
    ByteBuffer b(FailingAllocator::Allocate);
    const std::string data = pattern(0, c.size);
    // Irregular pieces, some larger than the end kept, through both ways of
    // filling the buffer.
    size_t at = 0;
    for (size_t step = 0; at < data.size(); ++step) {
      size_t n = std::min(data.size() - at, 1 + step * 7919 % 300000);
      if (step % 2 == 0) {
        b.Append(std::string_view(data).substr(at, n));
      } else {
        // As a reader does: into the room there is, the rest through Append.
        std::span<char> tail = b.Tail();
        size_t kept = std::min(tail.size(), n);
        if (kept > 0) std::memcpy(tail.data(), data.data() + at, kept);
        b.Commit(kept);
        b.Append(std::string_view(data).substr(at + kept, n - kept));
      }
      at += n;
      ASSERT_EQ(b.Size() + b.Lost(), at);
      if (c.recover && b.Lost() > 0) FailingAllocator::Reset(0, SIZE_MAX);
    }
    EXPECT_EQ(b.Head(), c.wantHead);
    EXPECT_EQ(b.Size() - b.Head(), c.wantEnd);
    EXPECT_TRUE(KeepsBothEnds(b, data));
    EXPECT_TRUE(b.Tail().empty()) << "room after the end would break the ring";
  }
}

// The bytes that fit into what is left of the last chunk are kept, even when
// no further chunk can be had.
TEST(ByteBufferOutOfMemory, FillsTheLastChunkBeforeLosingBytes) {
  FailingAllocator::Reset(2, SIZE_MAX);  // one chunk
  ByteBuffer b(FailingAllocator::Allocate);
  const std::string data = pattern(0, 200000);
  b.Append(std::string_view(data).substr(0, 1000));
  std::span<char> tail = b.Tail(64 * 1024);
  EXPECT_EQ(tail.size(), 64 * 1024 - 1000u) << "the remaining room of the chunk";
  b.Append(std::string_view(data).substr(1000));
  EXPECT_EQ(b.Size(), 64 * 1024u);
  EXPECT_EQ(b.Lost(), data.size() - 64 * 1024);
  EXPECT_EQ(b.Head(), 32 * 1024u);
  EXPECT_TRUE(KeepsBothEnds(b, data));
}

// A chunk that cannot be had for a moment is asked for again before the
// buffer counts itself short: a stream whose first chunk was refused once
// loses nothing.
TEST(ByteBufferOutOfMemory, AChunkRefusedOnceIsAskedForAgain) {
  static size_t calls = 0;
  calls = 0;
  ByteBuffer b([](size_t size) { return ++calls == 1 ? nullptr : std::malloc(size); });
  b.Append("11 bytes.\r\n");
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(b.Lost(), 0u);
  EXPECT_EQ(b.String(), "11 bytes.\r\n");
}

// The first chunk had ahead of the bytes, as a stream's room for its end:
// one chunk of the first size, asked for once however often it is held,
// empty until bytes come; and a refusal asked again before it counts, as
// any chunk's is.
TEST(ByteBufferOutOfMemory, TheFirstChunkIsHeldAheadOnce) {
  FailingAllocator::Reset(0, SIZE_MAX);
  ByteBuffer held(FailingAllocator::Allocate);
  EXPECT_TRUE(held.HoldFirstChunk());
  EXPECT_TRUE(held.HoldFirstChunk());
  EXPECT_EQ(FailingAllocator::calls, 1u);
  EXPECT_EQ(held.Size(), 0u);
  EXPECT_TRUE(held.Views().empty());
  EXPECT_EQ(held.Room().size(), buffer_chunks::kFirst) << "not the first chunk's size";

  FailingAllocator::Reset(1, SIZE_MAX);
  ByteBuffer refused(FailingAllocator::Allocate);
  EXPECT_FALSE(refused.HoldFirstChunk());
  EXPECT_EQ(FailingAllocator::calls, 2u);
  EXPECT_TRUE(refused.Room().empty());
}

// Chunks of 64 KiB only, as memory that comes back a little at a time
// gives them: the table, which has room for the chunks of any stream of the
// usual sizes, fills up, and the buffer is then short like any other. It
// asks for nothing but chunks all along.
TEST(ByteBufferOutOfMemory, ATableFullOfSmallChunksIsAShortageLikeAnyOther) {
  static size_t notChunk = 0;
  notChunk = 0;
  ByteBuffer b([](size_t size) -> void* {
    if (size != 64 << 10) {
      if (size < 64 << 10) notChunk = size;
      return nullptr;
    }
    return std::malloc(size);
  });
  const std::string data = pattern(0, 48 << 20);
  for (size_t at = 0; at < data.size(); at += 4096)
    b.Append(std::string_view(data).substr(at, 4096));
  EXPECT_EQ(notChunk, 0u) << "an allocation that is no chunk";
  EXPECT_GT(b.Lost(), 0u);
  EXPECT_GE(b.Size(), size_t{16} << 20) << "a table of few chunks";
  EXPECT_EQ(b.Size() - b.Head(), ByteBuffer::kEndSize);
  EXPECT_LE(b.Views().size(), b.MostViews());
  EXPECT_TRUE(KeepsBothEnds(b, data));
}

}  // namespace
