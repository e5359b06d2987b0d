// Tests of the captured command. The children are the process tests' helper
// child, scripted_child, steered by its arguments.
#include "zncommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

#include "bytes.h"
#include "testing.h"

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER 1
#endif
#endif

// This test program's operator new can be told to fail once: at the n-th
// allocation from when failNewAt is set to n. (Not with ThreadSanitizer,
// whose runtime defines operator new itself.)
namespace {
std::atomic<long> failNewAt{0};
}  // namespace

#ifndef THREAD_SANITIZER
void* operator new(size_t size) {
  long n = failNewAt.load();
  while (n > 0 && !failNewAt.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC sees the free of what it takes for memory of the standard operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

using namespace std::chrono_literals;
using testing_support::Bytes;
using testing_support::SameBytes;
using testing_support::ScriptedChild;
using testing_support::TempDir;
using testing_support::U8Path;

std::string Text(const std::shared_ptr<const ByteBuffer>& buf) {
  return buf ? buf->String() : "<null>";
}

TEST(ZNCommandTest, SuccessKeepsTheOutputInTheBuffersAndReturnsNothing) {
  ZNCommand c = Command(ScriptedChild(), {"out", R"(to out\n)", "err", R"(to err\r\n)"});
  ASSERT_NE(c.Cmd, nullptr);
  EXPECT_FALSE(c.ExitCode());
  Error err = c.Run();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(c.ExitCode());
  EXPECT_EQ(Text(c.Stdout()), "to out\n");
  EXPECT_EQ(Text(c.Stderr()), "to err\r\n");
}

TEST(ZNCommandTest, FailureWithoutOutputEndsWithStderrLabel) {
  ZNCommand c = Command(ScriptedChild(), {"exit", "3"});
  Error err = c.Run();
  EXPECT_EQ(err.Message(),
            "Command " + ScriptedChild() + " exit 3. Err: exit status 3. Stdout: . Stderr: ");
  EXPECT_EQ(c.ExitCode().Message(), "exit status 3");
}

TEST(ZNCommandTest, FailureTextCarriesBothOutputsVerbatim) {
  // Line breaks, a NUL and bytes that are not UTF-8.
  ZNCommand c = Command(ScriptedChild(), {"out", R"(line 1\r\nline 2\n\xff\xfe\x00end)", "err",
                                          R"(\x80bad\xc3\n)", "exit", "7"});
  Error err = c.Run();
  const std::string out = Bytes(
      "line 1\r\nline 2\n\xff\xfe\x00"
      "end");
  const std::string errOut(
      "\x80"
      "bad\xc3\n");
  EXPECT_EQ(err.Message(), "Command " + c->String() + ". Err: exit status 7. Stdout: " + out +
                               ". Stderr: " + errOut);
  EXPECT_EQ(Text(c.Stdout()), out);
  EXPECT_EQ(Text(c.Stderr()), errOut);
}

TEST(ZNCommandTest, DescriptionShowsArgumentsWithBlanksUnquoted) {
  ZNCommand c = Command(ScriptedChild(), {"out", "two words", "exit", "1"});
  Error err = c.Run();
  EXPECT_EQ(err.Message(), "Command " + ScriptedChild() +
                               " out two words exit 1. Err: exit status 1. Stdout: two words. "
                               "Stderr: ");
}

TEST(ZNCommandTest, StartFailureIsKeptInExitCodeAndBothOutputsAreEmpty) {
  TempDir tmp;
  std::string path = tmp / ("missing/program" EXE_SUFFIX);
  ZNCommand c = Command(path, {"a b"});
  Error err = c.Run();
  std::string reason = c.ExitCode().Message();
  std::string prefix = "start " + path + ": ";
  ASSERT_EQ(reason.substr(0, prefix.size()), prefix) << reason;
  EXPECT_NE(c.ExitCode().Code(), 0);
  EXPECT_EQ(err.Message(), "Command " + path + " a b. Err: " + reason + ". Stdout: . Stderr: ");
  // The composed error carries the text only, not the facility's outcome.
  EXPECT_EQ(err.Code(), 0);
}

TEST(ZNCommandTest, FailedLookupOfABareNameShowsTheArgumentList) {
  ZNCommand c = Command("no-such-program-xyz", {"x y", "z"});
  Error err = c.Run();
  std::string reason = c.ExitCode().Message();
  EXPECT_NE(reason.find("no-such-program-xyz"), std::string::npos) << reason;
  EXPECT_EQ(err.Message(),
            "Command no-such-program-xyz x y z. Err: " + reason + ". Stdout: . Stderr: ");
}

TEST(ZNCommandTest, CopiesShareCommandAndBuffersButKeepTheirOwnOutcome) {
  ZNCommand first = Command(ScriptedChild(), {"out", "shared", "exit", "3"});
  ZNCommand second = first;
  EXPECT_EQ(second.Cmd, first.Cmd);
  Error err = second.Run();
  EXPECT_TRUE(err);
  EXPECT_EQ(second.ExitCode().Message(), "exit status 3");
  EXPECT_FALSE(first.ExitCode()) << "the copy that was not run has an outcome";
  EXPECT_EQ(first.Stdout(), second.Stdout());
  EXPECT_EQ(first.Stderr(), second.Stderr());
  EXPECT_EQ(Text(first.Stdout()), "shared");
}

// A failure's text is what the run that gave it left in the buffers: later
// runs of the record or of a copy, which add to the same buffers (into the
// chunks that hold the earlier bytes, once there is room), do not change it,
// and it outlives the record.
TEST(ZNCommandTest, AFailureKeepsItsTextWhenTheBuffersGoOn) {
  std::vector<Error> failures;
  std::vector<std::string> texts;
  {
    ZNCommand c = Command(ScriptedChild(), {"out", "shared", "err", "more", "exit", "3"});
    for (int run = 0; run < 3; ++run) {
      ZNCommand copy = c;
      failures.push_back(copy.Run());
      texts.push_back(failures.back().Message());
    }
    EXPECT_EQ(Text(c.Stdout()), "sharedsharedshared");
  }
  ASSERT_EQ(texts.size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(failures[i].Message(), texts[i]) << i;
  EXPECT_TRUE(texts[1].ends_with(". Stdout: sharedshared. Stderr: moremore")) << texts[1];
}

// The same with outputs of many chunks, here of 64 KiB each, as a buffer
// short of larger ones takes them (a few megabytes make as many chunks as
// hundreds of megabytes would otherwise): the failure's text holds its own
// copy of every view of the outputs, however many chunks the run made, so
// the next run, which fills the last of them, leaves it as it is.
TEST(ZNCommandTest, AFailureOfManyChunksKeepsItsTextWhenTheBuffersGoOn) {
  const ByteBuffer::Allocate smallChunks = [](size_t size) {
    return size > (64 << 10) ? nullptr : std::malloc(size);
  };
  const size_t size = 40 * (64 << 10) + 100;
  ZNCommand c = CommandContext(Context(), ScriptedChild(),
                               {"flood", std::to_string(size), "exit", "3"}, smallChunks);
  Error first = c.Run();
  const std::string text = first.Message();
  ASSERT_EQ(c.Stdout()->Lost(), 0u);
  ASSERT_GT(c.Stdout()->Views().size(), 40u);
  EXPECT_TRUE(SameBytes(text, "Command " + c->String() + ". Err: exit status 3. Stdout: " +
                                  testing_support::FloodText('o', size) +
                                  ". Stderr: " + testing_support::FloodText('e', size)));
  Error second = c.Run();
  ASSERT_EQ(c.Stdout()->Size(), 2 * size);
  EXPECT_TRUE(first.Message() == text) << "the first failure's text changed";
}

TEST(ZNCommandTest, HandMadeRecordShowsNilForEachMissingBuffer) {
  ZNCommand c;
  c.Cmd = std::make_shared<process::Cmd>(
      process::Make({}, ScriptedChild(), {"out", "lost", "exit", "3"}));
  Error err = c.Run();
  EXPECT_EQ(err.Message(),
            "Command " + ScriptedChild() +
                " out lost exit 3. Err: exit status 3. Stdout: <nil>. Stderr: <nil>");
  EXPECT_EQ(c.Stdout(), nullptr);
  EXPECT_EQ(c.ExitCode().Message(), "exit status 3");

  // A buffer set on the description alone is still not the record's.
  ZNCommand d;
  d.Cmd = std::make_shared<process::Cmd>(
      process::Make({}, ScriptedChild(), {"err", "seen", "exit", "4"}));
  d->Stderr = std::make_shared<ByteBuffer>();
  err = d.Run();
  EXPECT_EQ(err.Message(),
            "Command " + ScriptedChild() +
                " err seen exit 4. Err: exit status 4. Stdout: <nil>. Stderr: <nil>");
  EXPECT_EQ(d->Stderr->String(), "seen");
}

TEST(ZNCommandTest, AlreadyCancelledContextStartsNothing) {
  TempDir tmp;
  std::string marker = tmp / "started";
  auto [ctx, cancel] = Context::WithCancel();
  cancel();
  ZNCommand c = CommandContext(ctx, ScriptedChild(), {"touch", marker});
  Error err = c.Run();
  EXPECT_EQ(c.ExitCode().Message(), "context canceled");
  EXPECT_EQ(err.Message(), "Command " + ScriptedChild() + " touch " + marker +
                               ". Err: context canceled. Stdout: . Stderr: ");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(U8Path(marker)));
}

TEST(ZNCommandTest, CancelWhileRunningKillsTheChildAndKeepsItsOutput) {
  TempDir tmp;
  std::string started = tmp / "started";
  auto [ctx, cancel] = Context::WithCancel();
  ZNCommand c =
      CommandContext(ctx, ScriptedChild(), {"out", "before", "touch", started, "sleep", "120"});
  // Cancel once the child shows that it runs, so the kill hits a live child.
  testing_support::Thread canceller = testing_support::CancelOnceExists(started, cancel);
  Error err = c.Run();
  canceller.Join();
#ifdef _WIN32
  const std::string reason = "exit status 1";
#else
  const std::string reason = "signal: killed";
#endif
  EXPECT_EQ(c.ExitCode().Message(), reason);
  EXPECT_EQ(err.Message(),
            "Command " + c->String() + ". Err: " + reason + ". Stdout: before. Stderr: ");
}

// Memory for the capture buffers: how many chunks of each size may still be
// had, shared by both streams (the i-th count is for chunks of 64 KiB << i);
// an allocation of any other size, or of a size that is used up, fails.
std::atomic<int> captureChunks[4];
void SetCaptureChunks(const std::vector<int>& counts) {
  for (size_t i = 0; i < std::size(captureChunks); ++i)
    captureChunks[i] = i < counts.size() ? counts[i] : 0;
}
void* BudgetedAllocate(size_t size) {
  for (size_t i = 0; i < std::size(captureChunks); ++i) {
    if (size != (size_t{64} << 10) << i) continue;
    int left = captureChunks[i].load();
    do {
      if (left == 0) return nullptr;
    } while (!captureChunks[i].compare_exchange_weak(left, left - 1));
    return std::malloc(size);
  }
  return nullptr;
}

// A child that writes more than the buffers' memory holds and then its last
// words: the report quotes each stream's beginning, the line that marks the
// gap, ending with the line end asked for, and its end with the last words.
// The buffers have chunks of the smallest size alone, as many as they ask
// for, so each runs short when its table of chunks is full: what each keeps
// is the same whichever stream's reader asks first and however the two
// take turns (with one budget for both, the first to ask would keep more).
TEST(ZNCommandTest, OutputNotKeptInFullIsQuotedAsBeginningGapAndEnd) {
  const ByteBuffer::Allocate smallChunks = [](size_t size) {
    return size > buffer_chunks::kFirst ? nullptr : std::malloc(size);
  };
  constexpr size_t kFlood = 32 << 20;
  constexpr size_t kHeld = buffer_chunks::ForAnySize() * buffer_chunks::kFirst;
  for (std::string_view lineEnd : {"\n", "\r\n"}) {
    SCOPED_TRACE(lineEnd.size() == 1 ? "LF" : "CR LF");
    ZNCommand c = CommandContext(Context(), ScriptedChild(),
                                 {"flood", std::to_string(kFlood), "out", "fatal: out\\n", "err",
                                  "fatal: err\\n", "exit", "3"},
                                 smallChunks);
    c.LineEnd = lineEnd;
    Error err = c.Run();
    ASSERT_EQ(c.ExitCode().Message(), "exit status 3");
    std::string want = "Command " + c->String() + ". Err: exit status 3";
    for (auto [name, buf, full] :
         {std::tuple{". Stdout: ", c.Stdout(),
                     testing_support::FloodText('o', kFlood) + "fatal: out\n"},
          std::tuple{". Stderr: ", c.Stderr(),
                     testing_support::FloodText('e', kFlood) + "fatal: err\n"}}) {
      SCOPED_TRACE(name);
      const size_t head = buf->Head(), end = buf->Size() - head;
      EXPECT_EQ(head, kHeld - ByteBuffer::kEndSize);
      EXPECT_EQ(end, ByteBuffer::kEndSize);
      ASSERT_EQ(head + buf->Lost() + end, full.size());
      want += name + full.substr(0, head) + std::string(lineEnd) +
              "[launcher: " + std::to_string(buf->Lost()) + " bytes lost here, out of memory]" +
              std::string(lineEnd) + full.substr(full.size() - end);
    }
    EXPECT_TRUE(testing_support::SameBytes(err.Message(), want));
  }
}

// Each stream's first chunk, its room for its end, is had before the child
// starts. Where memory does not suffice for both, nothing starts: the
// outcome is a start that memory ran out for. Where it does, a stream that
// fits into that chunk is kept in full, however little memory is left once
// the child runs.
TEST(ZNCommandTest, EachStreamsFirstChunkIsHadBeforeTheStart) {
  struct Case {
    const char* name;
    std::vector<int> chunks;  // of 64 KiB, 128 KiB, ...
    bool starts;
  } cases[] = {
      {"no memory", {}, false},
      {"standard output's first chunk alone", {1}, false},
      {"both first chunks and no more", {2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string marker = tmp / "started";
    SetCaptureChunks(c.chunks);
    ZNCommand cmd = CommandContext(
        Context(), ScriptedChild(),
        {"touch", marker, "out", "0123456789", "err", "11 bytes.\\r\\n", "exit", "3"},
        BudgetedAllocate);
    Error err = cmd.Run();
    const std::string command = "Command " + cmd->String() + ". Err: ";
    EXPECT_EQ(std::filesystem::exists(U8Path(marker)), c.starts);
    if (!c.starts) {
      const std::string reason = "start " + ScriptedChild() + ": out of memory";
      EXPECT_EQ(cmd.ExitCode().Message(), reason);
      EXPECT_EQ(err.Message(), command + reason + ". Stdout: . Stderr: ");
      continue;
    }
    EXPECT_EQ(cmd.Stdout()->Lost() + cmd.Stderr()->Lost(), 0u);
    EXPECT_EQ(err.Message(), command + "exit status 3. Stdout: 0123456789. Stderr: 11 bytes.\r\n");
  }
}

// Out of memory at any allocation on the way to the start: no child in any
// case. The first allocations are the failure text's own, made before
// anything else, and their failure is thrown to the caller (whose report
// needs no memory); those of the facility (command line, environment,
// argument list) give a failure to start that says so. Each allocation in
// turn is made to fail, until the child starts.
TEST(ZNCommandTest, OutOfMemoryBeforeTheStartIsAFailureToStart) {
#ifdef THREAD_SANITIZER
  GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
#endif
  TempDir tmp;
  const std::string marker = tmp / "started";
  size_t thrown = 0, failedBeforeStart = 0;
  for (long at = 1; at < 1000; ++at) {
    SCOPED_TRACE("allocation " + std::to_string(at));
    ZNCommand c = Command(ScriptedChild(), {"touch", marker});
    const std::string description = c->String();
    failNewAt = at;
    Error err;
    bool threw = false;
    try {
      err = c.Run();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    bool missed = failNewAt.exchange(0) == 1;  // not as many allocations as that
    if (std::filesystem::exists(U8Path(marker))) {
      EXPECT_FALSE(threw);
      EXPECT_FALSE(err) << err.Message();
      break;
    }
    ASSERT_FALSE(missed) << "no child started, yet every allocation succeeded";
    if (threw) {
      EXPECT_EQ(failedBeforeStart, 0u) << "the failure text was drafted after the facility began";
      ++thrown;
      continue;
    }
    ++failedBeforeStart;
    EXPECT_EQ(c.ExitCode().Message(), "start " + ScriptedChild() + ": out of memory");
    EXPECT_EQ(err.Message(), "Command " + description + ". Err: start " + ScriptedChild() +
                                 ": out of memory. Stdout: . Stderr: ");
  }
  EXPECT_TRUE(std::filesystem::exists(U8Path(marker))) << "the child never started";
  EXPECT_GT(thrown, 0u) << "no allocation for the failure text";
  EXPECT_GT(failedBeforeStart, 0u) << "no allocation on the way to the start";
}

}  // namespace
