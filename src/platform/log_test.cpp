// Tests of the log sink: the entry format, the line feed rule, pieces in
// order (many of them, and very large ones), fatal reports, and a reader of
// standard error that went away.
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "faults.h"
#include "windows/console.h"
#include "windows/utf.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "testing.h"

namespace {

using testing_support::TempDir;

// Sends standard error to a file while it lives; Finish() restores it and
// gives what was written.
struct StderrCapture : testing_support::StreamCapture {
  StderrCapture() : StreamCapture(2) {}
};

constexpr size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

// Checks that `entry` starts with a timestamp of local time between `before`
// and `after` and returns the rest.
std::string checkStamp(const std::string& entry, time_t before, time_t after) {
  EXPECT_GE(entry.size(), kStampSize) << entry;
  if (entry.size() < kStampSize) return "";
  std::string stamp = entry.substr(0, kStampSize);
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] == shape[i];
    EXPECT_TRUE(ok) << "timestamp [" << stamp << "] at " << i;
    if (!ok) return "";
  }
  std::tm t{};
  t.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(stamp.substr(8, 2));
  t.tm_hour = std::stoi(stamp.substr(11, 2));
  t.tm_min = std::stoi(stamp.substr(14, 2));
  t.tm_sec = std::stoi(stamp.substr(17, 2));
  t.tm_isdst = -1;
  time_t when = std::mktime(&t);
  // One second of slack on each side for rounding between the clocks.
  EXPECT_GE(when, before - 1) << "timestamp [" << stamp << "] is not the local time";
  EXPECT_LE(when, after + 1) << "timestamp [" << stamp << "] is not the local time";
  return entry.substr(kStampSize);
}

// The bytes of the large entry that log_writer writes.
char patternByte(size_t i) { return static_cast<char>('a' + ((i * 2654435761u) >> 7) % 26); }

// Checks that `log` is the whole entry of "log_writer big `size`".
void expectBigEntry(const std::string& log, size_t size) {
  ASSERT_EQ(log.size(), kStampSize + 4 + size + 4 + 1);
  std::string_view body = std::string_view(log).substr(kStampSize);
  EXPECT_EQ(body.substr(0, 4), "big:");
  EXPECT_EQ(body.substr(4 + size), ":end\n");
  size_t firstBad = std::string::npos;
  for (size_t i = 0; i < size && firstBad == std::string::npos; ++i)
    if (body[4 + i] != patternByte(i)) firstBad = i;
  EXPECT_EQ(firstBad, std::string::npos) << "payload differs from byte " << firstBad;
}

TEST(Log, EntryFormatAndLineFeedRule) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::string want;  // the entry after its timestamp
  };
  const Case cases[] = {
      {{"hello"}, "hello\n"},
      {{"hello\n"}, "hello\n"},
      {{"line\r\n"}, "line\r\n"},
      {{"a", "b", "c"}, "abc\n"},
      {{"Unable to list bins directory: ", "open bins: no such thing", "\r\n"},
       "Unable to list bins directory: open bins: no such thing\r\n"},
      {{"x\n", ""}, "x\n"},
      {{"x\n", "", ""}, "x\n"},
      {{"\n", "x"}, "\nx\n"},
      {{"first\nsecond"}, "first\nsecond\n"},
      {{""}, "\n"},
      {{}, "\n"},
      {{"\xC3\xA9\xFF\xFE"}, "\xC3\xA9\xFF\xFE\n"},
  };
  for (const Case& c : cases) {
    time_t before = std::time(nullptr);
    StderrCapture capture;
    LogPieces(c.pieces);
    std::string out = capture.Finish();
    time_t after = std::time(nullptr);
    EXPECT_EQ(checkStamp(out, before, after), c.want);
  }
}

TEST(Log, EachCallIsOneEntry) {
  StderrCapture capture;
  Log({"one"});
  Log({"two", "\r\n"});
  Log({"three\n"});
  std::string out = capture.Finish();
  ASSERT_EQ(out.size(), 3 * kStampSize + 4 + 5 + 6) << out;
  EXPECT_EQ(out.substr(kStampSize, 4), "one\n");
  EXPECT_EQ(out.substr(2 * kStampSize + 4, 5), "two\r\n");
  EXPECT_EQ(out.substr(3 * kStampSize + 9), "three\n");
}

#ifdef _WIN32
// An entry of several pieces reaches a file or a pipe in a single write, the
// second and every later entry as much as the first: the buffer that joins
// the pieces is free again once an entry is out.
TEST(Log, WindowsEveryEntryIsOneWrite) {
  ASSERT_TRUE(faults::Patched("WriteFile"));
  const Error err = Error::FromPieces({OwnedPiece("exit status "), OwnedPiece("3")});
  std::vector<std::string> want;
  StderrCapture capture;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    unsigned long before = faults::Calls("WriteFile");
    if (i % 2 == 0) {
      Log({"entry ", n, "\r\n"});
      want.push_back("entry " + n + "\r\n");
    } else {
      LogError("entry " + n + ": ", err, "\r\n");
      want.push_back("entry " + n + ": exit status 3\r\n");
    }
    EXPECT_EQ(faults::Calls("WriteFile") - before, 1u) << "writes of entry " << i;
  }
  std::string out = capture.Finish();
  size_t at = 0;
  for (const std::string& w : want) {
    ASSERT_LE(at + kStampSize + w.size(), out.size()) << out;
    EXPECT_EQ(out.substr(at + kStampSize, w.size()), w);
    at += kStampSize + w.size();
  }
  EXPECT_EQ(at, out.size()) << out;
}
#endif

// Entries of a dozen to a score of pieces, beside the timestamp and the line
// end that the sink adds: every piece arrives once and in order, with the
// line end added only where the last piece lacks one.
TEST(Log, PiecesAroundTheCountGatheredOnTheStack) {
  for (size_t n = 12; n <= 20; ++n) {
    for (bool endsWithLineFeed : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (endsWithLineFeed ? " pieces, the last a line" : " pieces"));
      std::vector<std::string> texts;
      std::string want;
      for (size_t i = 0; i < n; ++i) {
        texts.push_back('<' + std::to_string(i) + '>');
        if (endsWithLineFeed && i + 1 == n) texts.back() += "\n";
        want += texts.back();
      }
      if (!endsWithLineFeed) want += "\n";
      std::vector<std::string_view> pieces(texts.begin(), texts.end());
      StderrCapture capture;
      LogPieces(pieces);
      std::string out = capture.Finish();
      ASSERT_GE(out.size(), kStampSize);
      EXPECT_EQ(out.substr(kStampSize), want);
    }
  }
}

TEST(Log, LargeAndManyPiecesAreWrittenCompletelyInOrder) {
  // Several MiB in one piece, beside small ones.
  std::string big(6 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = patternByte(i);
  {
    StderrCapture capture;
    Log({"head:", big, ":tail"});
    std::string out = capture.Finish();
    ASSERT_EQ(out.size(), kStampSize + 5 + big.size() + 5 + 1);
    EXPECT_TRUE(out.substr(kStampSize) == "head:" + big + ":tail\n") << "the large entry differs";
  }

  // More pieces than one gathered write takes.
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(std::to_string(i) + ",");
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string want;
  for (const std::string& t : texts) want += t;
  {
    StderrCapture capture;
    LogPieces(pieces);
    std::string out = capture.Finish();
    ASSERT_GE(out.size(), kStampSize);
    EXPECT_EQ(out.substr(kStampSize), want + "\n");
  }
}

// An error's text is written where it lies: plain pieces, and pieces that
// are runs of a buffer's views; the line feed rule looks at the last byte of
// the whole entry, wherever it lies.
TEST(Log, ErrorEntryWritesTheErrorsPiecesInOrder) {
  auto captured = std::make_shared<std::string>("worker output\npart two");
  const std::string_view views[] = {std::string_view(*captured).substr(0, 14),
                                    std::string_view(*captured).substr(14)};
  const Error withRun = Error::FromPieces(
      {OwnedPiece("exit status 2; "), TextPiece{captured, {}, views}, TextPiece{captured, {}, {}}});
  const Error endingInLineFeed = Error::FromPieces({TextPiece{captured, {}, {views, 1}}});
  struct Case {
    std::string prefix;
    const Error& err;
    std::string suffix;
    std::string want;
  } cases[] = {
      {"Worker failed: ", withRun, "\r\n",
       "Worker failed: exit status 2; worker output\npart two\r\n"},
      {"Worker failed: ", withRun, "", "Worker failed: exit status 2; worker output\npart two\n"},
      {"x: ", endingInLineFeed, "", "x: worker output\n"},
      {"", Error(), "", "\n"},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    LogError(c.prefix, c.err, c.suffix);
    std::string out = capture.Finish();
    ASSERT_GE(out.size(), kStampSize);
    EXPECT_EQ(out.substr(kStampSize), c.want);
  }
}

// Through a pipe, as when a supervisor reads the launcher's standard error.
TEST(Log, LargeEntryThroughPipe) {
  const size_t size = 5 * 1024 * 1024 + 3;
  testing_support::RunResult r = testing_support::Run(testing_support::BuiltProgram("log_writer"),
                                                      {"log_writer", "big", std::to_string(size)});
  ASSERT_FALSE(r.err) << r.err.Message();
  expectBigEntry(r.errOut, size);
}

TEST(Log, FatalWritesEntryAndExitsWithStatusOne) {
  time_t before = std::time(nullptr);
  testing_support::RunResult r =
      testing_support::Run(testing_support::BuiltProgram("log_writer"), {"log_writer", "fatal"});
  time_t after = std::time(nullptr);
  ASSERT_TRUE(r.err) << "the fatal report exited with status 0";
  EXPECT_EQ(r.err.Message(), "exit status 1");
  EXPECT_EQ(checkStamp(r.errOut, before, after), "fatal entry\n");
  EXPECT_EQ(r.out, "");
}

#ifndef _WIN32
// Starts log_writer with `mode` and `status`, its standard error a pipe whose
// read end is already closed, and SIGPIPE at its default action; gives the
// wait status.
int runWithClosedStderr(const std::string& mode, int status) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  close(fds[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  // An ignored SIGPIPE would be inherited and hide the fault under test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::string program = testing_support::BuiltProgram("log_writer");
  std::string statusText = std::to_string(status);
  std::vector<char*> argv = {const_cast<char*>("log_writer"), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(statusText.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  EXPECT_EQ(rc, 0) << program;
  if (rc != 0) return -1;
  int ws = 0;
  EXPECT_EQ(waitpid(pid, &ws, 0), pid);
  return ws;
}

TEST(Log, ClosedPipeDoesNotKillTheProcess) {
  // Without the sink, the same writes end the process by SIGPIPE: the setup
  // does show the fault.
  int ws = runWithClosedStderr("raw", 0);
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  ASSERT_EQ(WTERMSIG(ws), SIGPIPE);

  ws = runWithClosedStderr("log", 42);
  ASSERT_TRUE(WIFEXITED(ws)) << "killed by signal " << (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
  EXPECT_EQ(WEXITSTATUS(ws), 42);
}
#endif

#ifdef _WIN32
// Standard error as a pipe that does not wait (PIPE_NOWAIT, as a parent that
// reads it with an event loop may leave it) and a reader that comes late and
// reads slowly: every write that finds the pipe full takes part or none of
// the entry, and the rest must still follow, whole and in order. One entry
// small enough to be joined into a single write, one written piece by piece;
// each through the pipe's end as it was made, and through a duplicate of it
// with the right to write data and no other, which may not ask the pipe for
// its state (a parent may hand its child such a handle).
TEST(Log, WindowsPipeThatDoesNotWaitGetsTheWholeEntryFromASlowReader) {
  for (bool writeOnly : {false, true}) {
    for (size_t size : {size_t{300} << 10, size_t{3} << 20}) {
      SCOPED_TRACE(std::to_string(size) + (writeOnly ? " bytes, write-only handle" : " bytes"));
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE r = nullptr, w = nullptr;
      ASSERT_TRUE(CreatePipe(&r, &w, &sa, 4096));
      SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
      DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
      ASSERT_TRUE(SetNamedPipeHandleState(w, &mode, nullptr, nullptr));
      if (writeOnly) {
        HANDLE d = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), w, GetCurrentProcess(), &d,
                                    FILE_WRITE_DATA, TRUE, 0));
        CloseHandle(w);
        w = d;
        DWORD state = 0;
        EXPECT_FALSE(GetNamedPipeHandleState(w, &state, nullptr, nullptr, nullptr, nullptr, 0))
            << "the write-only handle may ask the pipe for its state";
      }
      std::string line = "log_writer big ";
      line += std::to_string(size);
      HANDLE process =
          testing_support::StartWithStderr(testing_support::BuiltProgram("log_writer"), line, w);
      ASSERT_NE(process, nullptr);
      CloseHandle(w);

      Sleep(500);  // the pipe fills up before anyone reads
      std::string log;
      char buf[4096];
      DWORD n = 0;
      for (int reads = 0; ::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0; ++reads) {
        log.append(buf, n);
        if (reads % 64 == 0) Sleep(1);
      }
      CloseHandle(r);
      WaitForSingleObject(process, INFINITE);
      DWORD code = 1;
      GetExitCodeProcess(process, &code);
      CloseHandle(process);
      EXPECT_EQ(code, 0u);
      expectBigEntry(log, size);
    }
  }
}
#endif

#ifdef _WIN32
// On a console, an entry whose bytes end inside a UTF-8 sequence, which the
// conversion holds back for a piece that would finish it, shows that
// sequence as converting the whole text shows it (U+FFFD) rather than drop
// it. The screen of a console of the test's own is read back.
TEST(Log, WindowsConsoleShowsTheUnfinishedSequenceThatEndsAnEntry) {
  if (!testing_support::PseudoConsole::Available())
    GTEST_SKIP() << testing_support::PseudoConsole::kMissing;
  testing_support::PseudoConsole console;
  ASSERT_TRUE(console.Joined());
  const std::vector<std::vector<std::string_view>> cases = {
      {"cut \xe6\x97"},
      {"split ", "\xf0\x9f", "\x98"},
      {"\xc3"},
      {"whole \xc3\xa9"},
  };
  HANDLE screen = console.Screen();
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  for (const std::vector<std::string_view>& pieces : cases) {
    std::string text;
    for (std::string_view p : pieces) text += p;
    SCOPED_TRACE(testing::PrintToString(text));
    const std::wstring want = Widen(text);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
    SetStdHandle(STD_ERROR_HANDLE, screen);
    WriteStderr(EntryPieces{{}, pieces, nullptr, {}, {}});
    SetStdHandle(STD_ERROR_HANDLE, saved);
    // What the entry shows, and the blank after it.
    std::wstring shown(want.size() + 1, L'?');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()),
                                            info.dwCursorPosition, &read));
    EXPECT_EQ(shown, want + L" ") << Narrow(shown);
    DWORD written = 0;
    WriteConsoleW(screen, L"\r\n", 2, &written, nullptr);
  }
  CloseHandle(screen);
}

// The console's conversion, a bounded part at a time: whatever the cuts
// between pieces and parts, the UTF-16 is what converting the whole text
// gives, so a sequence split between two pieces is one character and not
// two U+FFFD, and bytes that are not UTF-8 are U+FFFD all the same.
std::wstring widenInParts(const std::vector<std::string_view>& pieces) {
  std::wstring wide;
  WidenInParts w;
  for (std::string_view p : pieces)
    while (!p.empty()) wide += w.Next(p);
  wide += w.Finish();
  return wide;
}

TEST(Log, ConsoleTextConvertedInPartsAsIfWhole) {
  // Sequences of every length, and every kind of invalid input: stray and
  // excess continuation bytes, truncated sequences (at the very end too),
  // overlong forms, encoded surrogates, code points above U+10FFFF, bytes
  // that never occur.
  const std::string samples[] = {
      "plain ASCII",
      "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80!",
      "\x80\xbf lone \xc3\xa9\x80\x80\x80\x80\x80 excess",
      "cut \xc3 \xe6\x97 \xf0\x9f\x98 x",
      "overlong \xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf, surrogate \xed\xa0\x80\xed\xbf\xbf",
      "above \xf4\x90\x80\x80 \xf5\x80 \xfe\xff",
      "ends cut \xf0\x9f\x98",
      "ends cut \xe6",
  };
  for (const std::string& text : samples) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::wstring whole = Widen(text);
    ASSERT_EQ(widenInParts({text}), whole);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      std::string_view v(text);
      EXPECT_EQ(widenInParts({v.substr(0, cut), v.substr(cut)}), whole) << "cut at " << cut;
    }
    // One byte per piece.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    EXPECT_EQ(widenInParts(bytes), whole) << "byte by byte";
  }

  // Parts cut by the bound itself: a long text shifted by 0 to 3 bytes, so
  // the bound falls at every place within the sequences.
  std::string mixed;
  while (mixed.size() < 3 * WidenInParts::kPart)
    mixed += "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\x80\xc3 \xe6\x97";
  for (size_t shift = 0; shift < 4; ++shift) {
    std::string text = std::string(shift, '.') + mixed;
    EXPECT_EQ(widenInParts({text}), Widen(text)) << "shift " << shift;
  }
}
#endif

}  // namespace
