// Tests of the child-process facility. The children are scripted_child,
// steered by its arguments (its header lists the operations it knows).
#include "subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "path.h"
#include "testing.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "faults.h"
#include "windows/utf.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "bytes.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Bytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::U8Path;
using testing_support::WriteFile;

using testing_support::SameBytes;
using testing_support::ScriptedChild;

using Outcome = testing_support::RunResult;
using testing_support::RunCaptured;
using testing_support::SplitLines;

// Runs the helper child with the operations `ops`.
Outcome RunChild(std::vector<std::string> ops, Context ctx = {}) {
  process::Cmd cmd = process::Make(std::move(ctx), ScriptedChild(), std::move(ops));
  return RunCaptured(cmd);
}

// Cancels through `cancel` unless it is destroyed within `limit`: turns a
// hung child into a failed test instead of a stalled run.
class Watchdog {
 public:
  Watchdog(std::function<void()> cancel, std::chrono::seconds limit)
      : thread_([this, cancel = std::move(cancel), limit] {
          auto deadline = std::chrono::steady_clock::now() + limit;
          while (!done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!done_) {
            fired_ = true;
            cancel();
          }
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.Join();
  }
  bool Fired() const { return fired_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> fired_{false};
  testing_support::Thread thread_;
};

// Sets an environment variable of this process for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    old_ = get();
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
#ifdef _WIN32
  std::optional<std::string> get() const {
    std::wstring n = Widen(name_);
    DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring v(size, L'\0');
    v.resize(GetEnvironmentVariableW(n.c_str(), v.data(), size));
    return Narrow(v);
  }
  void set(const std::optional<std::string>& v) const {
    SetEnvironmentVariableW(Widen(name_).c_str(), v ? Widen(*v).c_str() : nullptr);
  }
#else
  std::optional<std::string> get() const {
    const char* v = getenv(name_.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  void set(const std::optional<std::string>& v) const {
    if (v)
      setenv(name_.c_str(), v->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
#endif
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `dir` the current directory for the life of the object.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir) : old_(CurrentDir().value) {
    EXPECT_FALSE(ChangeDir(dir));
  }
  ~ScopedCurrentDir() { EXPECT_FALSE(ChangeDir(old_)); }

 private:
  std::string old_;
};

// A copy of the helper child under another name in `dir`; returns its path.
std::string CopyChild(const std::string& dir, const std::string& fileName) {
  std::string path = JoinPath({dir, fileName});
  testing_support::CopyProgram("scripted_child", path);
  return path;
}

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
// What a child killed through its context ends with.
const char* const kKilledReason = "exit status 1";
#else
constexpr char kPathListSeparator = ':';
const char* const kKilledReason = "signal: killed";
#endif

// ---------------------------------------------------------------------------
// Exit status

TEST(ExitStatusTextTest, DecimalBelow65536AndLowerCaseHexFromThere) {
  struct Case {
    unsigned long code;
    const char* text;
  } cases[] = {
      {1, "exit status 1"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {0x10000, "exit status 0x10000"},
      {0xC0000005, "exit status 0xc0000005"},
      {0xFFFFFFFF, "exit status 0xffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(process::ExitStatusText(c.code), c.text) << c.code;
}

TEST(SubprocessExitTest, ReasonForEachExitCode) {
  struct Case {
    const char* code;
    const char* reason;  // empty for success
  } cases[] = {
      {"0", ""},
      {"1", "exit status 1"},
      {"3", "exit status 3"},
      {"255", "exit status 255"},
#ifdef _WIN32
      {"65535", "exit status 65535"},
      {"0x10000", "exit status 0x10000"},
      {"0xC0000005", "exit status 0xc0000005"},
#endif
  };
  for (const Case& c : cases) {
    Outcome o = RunChild({"exit", c.code});
    EXPECT_EQ(o.err.Message(), c.reason) << "exit code " << c.code;
    EXPECT_EQ(static_cast<bool>(o.err), *c.reason != '\0') << "exit code " << c.code;
  }
}

#ifndef _WIN32
TEST(SubprocessExitTest, PosixReasonNamesTheSignal) {
  struct Case {
    int signal;
    std::string reason;
  } cases[] = {
      {SIGTERM, "signal: terminated"},
      {SIGUSR1, "signal: user defined signal 1"},
      {SIGRTMIN + 2, "signal: signal " + std::to_string(SIGRTMIN + 2)},
  };
  for (const Case& c : cases) {
    Outcome o = RunChild({"raise", std::to_string(c.signal), "out", "survived"});
    EXPECT_EQ(o.err.Message(), c.reason) << "signal " << c.signal;
    EXPECT_EQ(o.out, "") << "signal " << c.signal;
  }
}

std::atomic<int> childSignals{0};
void CountChildSignal(int) { childSignals.fetch_add(1); }

// SIGCHLD in a state that lets the kernel reap our children itself, as the
// host program may have set it: ignored, or with SA_NOCLDWAIT beside a
// handler of its own. Run still has the child's status; the ignoring gives
// way to the default and the flag is cleared, while the host's handler
// stays and is called.
TEST(SubprocessExitTest, PosixChildSignalThatWouldReapTheChildIsMadeWaitable) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
    void (*handlerAfter)(int);
  } cases[] = {
      {"ignored", SIG_IGN, 0, SIG_DFL},
      {"a handler with SA_NOCLDWAIT", CountChildSignal, SA_NOCLDWAIT, CountChildSignal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction sa {
    }, saved, after;
    sa.sa_handler = c.handler;
    sa.sa_flags = c.flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &saved), 0);
    childSignals = 0;
    Outcome o = RunChild({"exit", "3"});
    sigaction(SIGCHLD, &saved, &after);
    EXPECT_EQ(o.err.Message(), "exit status 3");
    EXPECT_EQ(after.sa_handler, c.handlerAfter);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, 0);
    EXPECT_EQ(childSignals.load(), c.handler == CountChildSignal ? 1 : 0);
  }
}
#endif

// ---------------------------------------------------------------------------
// Output

TEST(SubprocessOutputTest, LargeInterleavedOutputOnBothStreamsArrivesWholeAndInOrder) {
  // Each stream gets several times what any pipe holds, alternating in
  // pieces, so a reader that waits on one stream while the other fills up
  // stalls the child for good.
  constexpr size_t kSize = 6 << 20;
  auto [ctx, cancel] = Context::WithCancel();
  Outcome o;
  bool hung = false;
  {
    Watchdog watchdog(cancel, 180s);
    o = RunChild({"flood", std::to_string(kSize)}, ctx);
    hung = watchdog.Fired();
  }
  ASSERT_FALSE(hung) << "the child was stalled: its output was not drained from both streams";
  EXPECT_FALSE(o.err) << o.err.Message();
  EXPECT_TRUE(SameBytes(o.out, testing_support::FloodText('o', kSize))) << "standard output";
  EXPECT_TRUE(SameBytes(o.errOut, testing_support::FloodText('e', kSize))) << "standard error";
}

TEST(SubprocessOutputTest, LineBreaksAndInvalidUtf8PassUnchanged) {
  // CR LF, a lone CR, a NUL, bytes that never occur in UTF-8, a truncated
  // sequence and an overlong encoding.
  const std::string out = Bytes(
      "a\r\nb\rc\n\x00"
      "d\xff\xfe"
      "e\xe2\x82"
      "f\xc0\xaf\n");
  const std::string err("\x80\x81\r\n\xed\xa0\x80 end\n");
  Outcome o = RunChild({"out", R"(a\r\nb\rc\n\x00d\xff\xfee\xe2\x82f\xc0\xaf\n)", "err",
                        R"(\x80\x81\r\n\xed\xa0\x80 end\n)", "exit", "3"});
  EXPECT_EQ(o.err.Message(), "exit status 3");
  EXPECT_EQ(o.out, out);
  EXPECT_EQ(o.errOut, err);
}

// The child's standard output goes neither to our own (captured in a file
// here), nor to the other stream, nor nowhere at all: the child's write
// succeeds (it exits with 90 when a write fails).
TEST(SubprocessOutputTest, NullBufferSendsTheStreamToTheNullDevice) {
  process::Cmd cmd = process::Make({}, ScriptedChild(), {"out", "to nowhere", "err", "kept"});
  cmd.Stderr = std::make_shared<ByteBuffer>();
  testing_support::StreamCapture ours(1);
  Error err = cmd.Run();
  std::string ourOutput = ours.Finish();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(cmd.Stderr->String(), "kept");
  EXPECT_EQ(ourOutput, "") << "the child wrote to our own standard output";
}

// ---------------------------------------------------------------------------
// Out of memory while capturing

// Allocation functions for capture buffers, one per stream, each with a
// budget of bytes that it hands out before it fails.
template <int Stream>
struct Budget {
  static inline size_t left = 0;
  static void* Allocate(size_t size) {
    if (size > left) return nullptr;
    left -= size;
    return std::malloc(size);
  }
};

// A buffer that can keep no more does not stop the reading: the child runs
// to its end and its own status is reported, the bytes kept are the
// beginning and the end of what it wrote, and every other byte is counted
// as lost.
TEST(SubprocessOutputTest, BufferOutOfMemoryKeepsTheBeginningAndCountsTheRest) {
  constexpr size_t kSize = 6 << 20;
  struct Case {
    const char* name;
    size_t outBudget, errBudget;
    bool oneThread;  // Windows: the drain thread cannot be started
  };
  std::vector<Case> cases = {
      {"nothing can be kept of standard output", 0, SIZE_MAX, false},
      {"some of each stream", 1 << 20, 300 << 10, false},
      {"standard error only partly", SIZE_MAX, 2 << 20, false},
#ifdef _WIN32
      {"no drain thread, nothing kept", 0, 0, true},
      {"no drain thread, some of each", 1 << 20, 300 << 10, true},
      {"no drain thread, all kept", SIZE_MAX, SIZE_MAX, true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget<1>::left = c.outBudget;
    Budget<2>::left = c.errBudget;
    auto [ctx, cancel] = Context::WithCancel();
    process::Cmd cmd =
        process::Make(ctx, ScriptedChild(), {"flood", std::to_string(kSize), "exit", "3"});
    cmd.Stdout = std::make_shared<ByteBuffer>(Budget<1>::Allocate);
    cmd.Stderr = std::make_shared<ByteBuffer>(Budget<2>::Allocate);
    Error err;
    bool hung = false;
    {
      Watchdog watchdog(cancel, 180s);
#ifdef _WIN32
      // The next thread made is the drain's: with none to be had, both
      // streams are drained on this one.
      faults::Scope scope;
      if (c.oneThread) {
        ASSERT_TRUE(faults::Fail("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1));
      }
      unsigned long threadsBefore = faults::Calls("CreateThread");
#endif
      err = cmd.Run();
      hung = watchdog.Fired();
#ifdef _WIN32
      EXPECT_EQ(faults::Calls("CreateThread") - threadsBefore, 1u);
#endif
    }
    ASSERT_FALSE(hung) << "the child was held up: a stream was not read to its end";
    EXPECT_EQ(err.Message(), "exit status 3");
    struct Stream {
      const char* name;
      const ByteBuffer& buf;
      char tag;
      size_t budget;
    };
    for (const Stream& s : {Stream{"stdout", *cmd.Stdout, 'o', c.outBudget},
                            Stream{"stderr", *cmd.Stderr, 'e', c.errBudget}}) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.buf.Size() + s.buf.Lost(), kSize);
      EXPECT_EQ(s.buf.Lost() == 0, s.budget == SIZE_MAX);
      // Within a chunk's worth of the budget: what is left of it when no
      // chunk fits any more.
      if (s.budget != SIZE_MAX) {
        EXPECT_GE(s.buf.Size() + (128 << 10), s.budget);
      }
      const std::string all = testing_support::FloodText(s.tag, kSize);
      const size_t end = s.buf.Size() - s.buf.Head();
      EXPECT_TRUE(SameBytes(s.buf.String(), all.substr(0, s.buf.Head()) + all.substr(kSize - end)))
          << "kept bytes: the beginning and the end";
    }
  }
}

// Allocation functions for capture buffers, one per stream, that count the
// chunks each stream takes.
template <int Stream>
struct Counted {
  static inline size_t chunks = 0;
  static void* Allocate(size_t size) {
    ++chunks;
    return std::malloc(size);
  }
};

// A chunk is taken for bytes that came and do not fit what the buffer
// holds, never for a read that may bring nothing or little: a few bytes
// cost one chunk, the few bytes that end a stream go into what is left of
// it, and a stream that stays empty costs none.
TEST(SubprocessOutputTest, AChunkIsTakenOnlyForBytesThatDoNotFitWhatIsHeld) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    std::string out;
    size_t outChunks;
  } cases[] = {
      {"a few bytes", {"out", "0123456789\\n"}, "0123456789\n", 1},
      {"a few bytes after a pause",
       {"out", "first\\n", "sleep", "0.3", "out", "0123456789\\n"},
       "first\n0123456789\n",
       1},
      {"nothing", {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted<1>::chunks = 0;
    Counted<2>::chunks = 0;
    process::Cmd cmd = process::Make({}, ScriptedChild(), c.ops);
    cmd.Stdout = std::make_shared<ByteBuffer>(Counted<1>::Allocate);
    cmd.Stderr = std::make_shared<ByteBuffer>(Counted<2>::Allocate);
    Error err = cmd.Run();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(SameBytes(cmd.Stdout->String(), c.out));
    EXPECT_EQ(Counted<1>::chunks, c.outChunks) << "standard output";
    EXPECT_EQ(Counted<2>::chunks, 0u) << "standard error, empty";
  }
}

#ifdef _WIN32
// A read of standard output that fails (here: the blocked ReadFile of the
// thread in Run cancelled from outside) neither ends the run early nor harms
// the child: the pipe is read on, so the child's later writes go through (it
// exits with 90 when one fails), and the reason names the failure after the
// child's own status, "exit status 0" included.
TEST(SubprocessOutputTest, WindowsFailedReadIsReportedAfterTheStatusAndTheChildWritesOn) {
  for (const char* code : {"0", "3"}) {
    SCOPED_TRACE(code);
    TempDir tmp;
    std::string marker = tmp / "wrote";
    process::Cmd cmd = process::Make({}, ScriptedChild(),
                                     {"out", "before\\n", "touch", marker, "sleep", "1.5", "out",
                                      "after\\n", "err", "last\\n", "exit", code});
    std::atomic<DWORD> runner{0};
    Outcome o;
    testing_support::Thread run([&] {
      runner = GetCurrentThreadId();
      o = RunCaptured(cmd);
    });
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !std::filesystem::exists(U8Path(marker)) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    // Time for "before" to be read and the next read to block.
    std::this_thread::sleep_for(300ms);
    HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, runner);
    ASSERT_NE(thread, nullptr);
    bool cancelled = false;
    for (int i = 0; i < 100 && !cancelled; ++i) {
      cancelled = CancelSynchronousIo(thread);
      if (!cancelled) std::this_thread::sleep_for(10ms);
    }
    CloseHandle(thread);
    run.Join();
    ASSERT_TRUE(cancelled) << "no read of the run was under way";
    EXPECT_EQ(o.err.Message(), std::string("exit status ") + code + "; reading stdout failed: " +
                                   SystemMessage(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(o.out, "before\n") << "what came after the failure is thrown away";
    EXPECT_EQ(o.errOut, "last\n");
  }
}
#endif

// ---------------------------------------------------------------------------
// Failed starts

TEST(SubprocessStartTest, MissingProgramWithDirectoryPartFailsToStart) {
  TempDir tmp;
  std::string path = tmp / ("no-such-dir/no-such-program" EXE_SUFFIX);
  process::Cmd cmd = process::Make({}, path, {"out", "x"});
  EXPECT_EQ(cmd.Path, path);
  EXPECT_FALSE(cmd.LookErr);
  Outcome o = RunCaptured(cmd);
  std::string prefix = "start " + path + ": ";
  std::string reason = o.err.Message();
  EXPECT_EQ(reason.substr(0, prefix.size()), prefix) << reason;
  EXPECT_GT(reason.size(), prefix.size()) << "no system message after the path";
  EXPECT_NE(o.err.Code(), 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.errOut, "");
}

#ifdef _WIN32
// A step of the start other than the loading of the program names itself
// after the program's path.
TEST(SubprocessStartTest, WindowsFailedStepNamesItselfAfterThePath) {
  TempDir tmp;
  process::Cmd cmd = process::Make({}, ScriptedChild(), {"out", "ran"});
  cmd.StdinFile = tmp / "no-such-input";
  Outcome o = RunCaptured(cmd);
  std::string prefix = "start " + ScriptedChild() + ": open " + cmd.StdinFile + ": ";
  std::string reason = o.err.Message();
  EXPECT_EQ(reason.substr(0, prefix.size()), prefix) << reason;
  EXPECT_GT(reason.size(), prefix.size()) << "no system message after the step";
  EXPECT_NE(o.err.Code(), 0);
  EXPECT_EQ(o.out, "");
}
#endif

#ifdef _WIN32
// The threads of this process.
size_t ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "no thread list: error " << GetLastError();
    return 0;
  }
  size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snapshot, &e); more; more = Thread32Next(snapshot, &e))
    n += e.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  CloseHandle(snapshot);
  return n;
}

// The second reader of the output is made before the start, and waits for
// the child: a run that fails at the start, or at a step of it after the
// reader was made, lets it go and waits for its end. A reader left waiting
// (or let go and not waited for) is a thread more for each such run.
TEST(SubprocessStartTest, WindowsFailedStartLeavesNoThreadBehind) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string program;
    const char* call;  // made to fail, every time; null: none
  } cases[] = {
      {"the program cannot be loaded", tmp / "no-such-program.exe", nullptr},
      {"the attribute list", ScriptedChild(), "InitializeProcThreadAttributeList"},
      {"the resumption", ScriptedChild(), "ResumeThread"},
  };
  constexpr int kRuns = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults::Scope scope;
    if (c.call) {
      ASSERT_TRUE(faults::Fail(c.call, ERROR_NOT_ENOUGH_MEMORY, 1, 0));
    }
    unsigned long made = faults::Calls("CreateThread");
    size_t before = ThreadsOfThisProcess();
    for (int i = 0; i < kRuns; ++i) {
      process::Cmd cmd = process::Make({}, c.program, {"out", "ran", "err", "ran"});
      Outcome o = RunCaptured(cmd);
      EXPECT_TRUE(o.err.Message().starts_with("start " + c.program + ": ")) << o.err.Message();
      EXPECT_EQ(o.out, "");
    }
    size_t after = ThreadsOfThisProcess();
    EXPECT_EQ(faults::Calls("CreateThread") - made, unsigned{kRuns}) << "no reader was made";
    EXPECT_EQ(after, before) << "threads left behind";
  }
}
#endif

#ifndef _WIN32
TEST(SubprocessStartTest, PosixFileThatCannotBeExecutedFailsToStartRatherThanExit127) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
    int code;  // what the exec fails with
  } cases[] = {
      {"not-executable", ReadFile(ScriptedChild()), 0644, EACCES},
      {"not-a-program", std::string("\x01\x02\x03 no format known\n"), 0755, ENOEXEC},
  };
  // The exec's own failure names no step: "start PATH: <system message>".
  for (const Case& c : cases) {
    std::string path = tmp / c.name;
    WriteFile(path, c.contents);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    process::Cmd cmd = process::Make({}, path, {});
    Outcome o = RunCaptured(cmd);
    EXPECT_EQ(o.err.Message(), "start " + path + ": " + strerror(c.code));
    EXPECT_EQ(o.err.Code(), c.code) << c.name;
  }
  // A directory is no program either.
  process::Cmd cmd = process::Make({}, tmp.Path(), {});
  Outcome o = RunCaptured(cmd);
  EXPECT_EQ(o.err.Message(), "start " + tmp.Path() + ": " + strerror(EACCES));
}

// A step of the child's set-up names itself: here its change of directory,
// which fails before the program is loaded, so nothing of it runs.
TEST(SubprocessStartTest, PosixDirectoryThatCannotBeEnteredFailsToStartNamingTheStep) {
  TempDir tmp;
  WriteFile(tmp / "file", "not a directory");
  struct Case {
    const char* name;
    std::string dir;
    int code;
  } cases[] = {
      {"missing", tmp / "missing", ENOENT},
      {"a file", tmp / "file", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = tmp / (std::string(c.name) + " ran");
    process::Cmd cmd = process::Make({}, ScriptedChild(), {"touch", marker});
    cmd.Dir = c.dir;
    Outcome o = RunCaptured(cmd);
    EXPECT_EQ(o.err.Message(),
              "start " + ScriptedChild() + ": change directory: " + strerror(c.code));
    EXPECT_EQ(o.err.Code(), c.code);
    EXPECT_FALSE(std::filesystem::exists(U8Path(marker)));
  }
}

// ---------------------------------------------------------------------------
// The stop relay

// A relay serves one run after another; a request that comes between two
// runs goes nowhere, and one during a run reaches that run's child.
TEST(SubprocessRelayTest, ServesOneRunAfterAnother) {
  TempDir tmp;
  process::StopRelay relay;
  auto run = [&](std::vector<std::string> ops) {
    process::Cmd cmd = process::Make({}, ScriptedChild(), std::move(ops));
    cmd.Relay = &relay;
    return RunCaptured(cmd);
  };
  Outcome first = run({"out", "first"});
  EXPECT_FALSE(first.err) << first.err.Message();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  Outcome second = run({"sleep", "0.5", "out", "second"});
  EXPECT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(second.out, "second");
  std::string started = tmp / "started";
  testing_support::Thread sender =
      testing_support::CancelOnceExists(started, [] { kill(getpid(), SIGTERM); });
  Outcome third = run({"touch", started, "sleep", "30", "out", "not reached"});
  sender.Join();
  EXPECT_EQ(third.err.Message(), "signal: terminated");
}
#endif

// ---------------------------------------------------------------------------
// Cancellation

TEST(SubprocessCancelTest, CancelWhileRunningKillsTheChild) {
  TempDir tmp;
  std::string started = tmp / "started";
  auto [ctx, cancel] = Context::WithCancel();
  // Cancel once the child shows that it runs, so the kill hits a live child.
  testing_support::Thread canceller = testing_support::CancelOnceExists(started, cancel);
  auto begin = std::chrono::steady_clock::now();
  Outcome o = RunChild({"touch", started, "sleep", "120", "out", "not reached"}, ctx);
  auto took = std::chrono::steady_clock::now() - begin;
  canceller.Join();
  EXPECT_EQ(o.err.Message(), kKilledReason);
  EXPECT_EQ(o.out, "");
  EXPECT_LT(took, 60s) << "Run returned only after the child's own end";
}

TEST(SubprocessCancelTest, AlreadyCancelledContextStartsNothing) {
  TempDir tmp;
  std::string marker = tmp / "started";
  auto [ctx, cancel] = Context::WithCancel();
  cancel();
  Outcome o = RunChild({"touch", marker, "out", "ran"}, ctx);
  EXPECT_EQ(o.err.Message(), "context canceled");
  EXPECT_EQ(o.out, "");
  std::this_thread::sleep_for(200ms);  // a child started by mistake would have made it by now
  EXPECT_FALSE(std::filesystem::exists(U8Path(marker)));
}

// ---------------------------------------------------------------------------
// Arguments

TEST(SubprocessArgsTest, ArgumentsRoundTripThroughTheChildsOwnParser) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", ""},
      {" "},
      {"  "},
      {"\t"},
      {"a b", "c"},
      {"a\tb"},
      {"\""},
      {"\"\""},
      {"say \"hi\""},
      {R"(a\"b)"},
      {R"(a\\"b)"},
      {R"(\")"},
      {R"(a\)"},
      {R"(a\\)"},
      {R"(a b\)"},
      {R"(a b\\)"},
      {R"(\)"},
      {R"(\\)"},
      {R"(a\b\c)"},
      {R"(\\server\share)"},
      {"line\nbreak"},
      {"h\xc3\xa9llo w\xc3\xb6rld", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x98\x80"},
      {"", R"(C:\Program Files\)", R"(x "y" \)", R"(\\")", "\xc3\xa9 \"\\", "end"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> ops = {"args"};
    ops.insert(ops.end(), args.begin(), args.end());
    Outcome o = RunChild(ops);
    ASSERT_FALSE(o.err) << o.err.Message();
    std::vector<std::string> got;
    for (const std::string& line : SplitLines(o.out)) got.push_back(testing_support::Unhex(line));
    ASSERT_GE(got.size(), 2u) << o.out;
    EXPECT_EQ(got[1], "args");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), args)
        << "command line: " << process::WindowsCommandLine(ops);
  }
}

TEST(WindowsCommandLineTest, QuotesByTheStandardRules) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{""}, R"("")"},
      {{"a"}, "a"},
      {{" "}, R"(" ")"},
      {{"\t"}, "\"\t\""},
      {{"a b"}, R"("a b")"},
      {{"\""}, R"(\")"},
      {{"\"\""}, R"(\"\")"},
      {{R"(\)"}, R"(\)"},
      {{R"(\\)"}, R"(\\)"},
      {{R"(a\)"}, R"(a\)"},
      {{R"(\")"}, R"(\\\")"},
      {{R"(a\\"b)"}, R"(a\\\\\"b)"},
      {{R"(a b\)"}, R"("a b\\")"},
      {{R"(a b\\)"}, R"("a b\\\\")"},
      {{R"(a"b c)"}, R"("a\"b c")"},
      {{R"(C:\Program Files\)"}, R"("C:\Program Files\\")"},
      {{R"(\\server\share\)"}, R"(\\server\share\)"},
      {{R"(say "hi" \)"}, R"("say \"hi\" \\")"},
      {{"a\nb"}, "a\nb"},
      {{"h\xc3\xa9llo w\xc3\xb6rld"}, "\"h\xc3\xa9llo w\xc3\xb6rld\""},
      {{"", "x", ""}, R"("" x "")"},
      // The examples of the Microsoft C runtime's documentation, read backwards.
      {{"a b c", "d", "e"}, R"("a b c" d e)"},
      {{R"(ab"c)", R"(\)", "d"}, R"(ab\"c \ d)"},
      {{R"(a\\\b)", "de fg", "h"}, R"(a\\\b "de fg" h)"},
      {{R"(a\"b)", "c", "d"}, R"(a\\\"b c d)"},
      {{R"(a\\b c)", "d", "e"}, R"("a\\b c" d e)"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(process::WindowsCommandLine(c.args), c.line) << "arguments " << joined;
  }
}

// ---------------------------------------------------------------------------
// Description

TEST(SubprocessDescriptionTest, PathThenArgumentsAfterSingleBlanksWithoutQuoting) {
  process::Cmd cmd = process::Make({}, ScriptedChild(), {"out", "a b", "", "\"q\""});
  EXPECT_EQ(cmd.String(), ScriptedChild() + " out a b  \"q\"");
}

TEST(SubprocessDescriptionTest, FailedLookupShowsTheArgumentListAndRunReportsIt) {
  process::Cmd cmd = process::Make({}, "no-such-program-xyz", {"a b", "c"});
  ASSERT_TRUE(cmd.LookErr);
  EXPECT_EQ(cmd.String(), "no-such-program-xyz a b c");
  Outcome o = RunCaptured(cmd);
  EXPECT_EQ(o.err.Message(), cmd.LookErr.Message());
  EXPECT_NE(o.err.Message().find("no-such-program-xyz"), std::string::npos) << o.err.Message();
  EXPECT_EQ(o.out, "");
}

// ---------------------------------------------------------------------------
// Program lookup

TEST(SubprocessLookPathTest, BareNameIsFoundOnPath) {
  TempDir tmp, empty;
  std::string copy = CopyChild(tmp.Path(), "proc-path-child" EXE_SUFFIX);
  ScopedEnv path("PATH", empty.Path() + kPathListSeparator + tmp.Path());
  // On Windows the name needs no extension: PATHEXT supplies it.
  process::Cmd cmd = process::Make({}, "proc-path-child", {"out", "found"});
  EXPECT_FALSE(cmd.LookErr) << cmd.LookErr.Message();
  EXPECT_EQ(cmd.Path, copy);
  EXPECT_EQ(cmd.String(), copy + " out found");
  Outcome o = RunCaptured(cmd);
  EXPECT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out, "found");
#ifdef _WIN32
  EXPECT_EQ(process::LookPath("proc-path-child.exe").value, copy);
  EXPECT_FALSE(process::LookPath("PROC-PATH-CHILD").err);
  // A PATH entry may be enclosed in double quotes.
  ScopedEnv quoted("PATH", "\"" + tmp.Path() + "\"");
  EXPECT_EQ(process::LookPath("proc-path-child").value, copy);
#endif
}

TEST(SubprocessLookPathTest, CurrentDirectoryIsNotSearched) {
  TempDir tmp;
  CopyChild(tmp.Path(), "proc-cwd-child" EXE_SUFFIX);
  std::string marker = tmp / "ran";
  ScopedCurrentDir cwd(tmp.Path());
  // Not even through entries that name the current directory relatively.
  std::string relative = std::string(".") + kPathListSeparator + kPathListSeparator + "sub";
  ScopedEnv path("PATH", relative);
  process::Cmd cmd = process::Make({}, "proc-cwd-child", {"touch", marker});
  EXPECT_TRUE(cmd.LookErr);
  EXPECT_EQ(cmd.Path, "proc-cwd-child");
  Outcome o = RunCaptured(cmd);
  EXPECT_TRUE(o.err);
  EXPECT_NE(o.err.Message().find("proc-cwd-child"), std::string::npos) << o.err.Message();
  EXPECT_FALSE(std::filesystem::exists(U8Path(marker)));
}

#ifdef _WIN32
TEST(SubprocessLookPathTest, WindowsExtensionFoundAtStartDoesNotShowInTheDescription) {
  TempDir tmp;
  CopyChild(tmp.Path(), "proc-noext.exe");
  std::string named = tmp / "proc-noext";
  process::Cmd cmd = process::Make({}, named, {"out", "ran"});
  EXPECT_EQ(cmd.Path, named);
  EXPECT_EQ(cmd.String(), named + " out ran");
  Outcome o = RunCaptured(cmd);
  EXPECT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out, "ran");
}
#endif

// ---------------------------------------------------------------------------
// Environment

std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env) {
  process::Cmd cmd = process::Make({}, ScriptedChild(), {"env"});
  cmd.Env = env;
  Outcome o = RunCaptured(cmd);
  EXPECT_FALSE(o.err) << o.err.Message();
  return SplitLines(o.out);
}

bool Has(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

#ifdef _WIN32
using testing_support::RunningUnderWine;

// The entries whose name is `name`, compared without letter case.
std::vector<std::string> Named(const std::vector<std::string>& entries, std::string name) {
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::string> found;
  for (const std::string& e : entries)
    if (upper(e.substr(0, e.find('=', 1))) == upper(name)) found.push_back(e);
  return found;
}

std::string SystemRoot() {
  wchar_t root[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
  return n > 0 && n < MAX_PATH ? Narrow(std::wstring_view(root, n)) : std::string();
}
#endif

TEST(SubprocessEnvTest, ChildInheritsTheCallersEnvironment) {
  ScopedEnv var("PROC_TEST_INHERITED", "from the parent \xe2\x9c\x93");
  EXPECT_TRUE(
      Has(ChildEnvironment(std::nullopt), "PROC_TEST_INHERITED=from the parent \xe2\x9c\x93"));
}

// The caller's own variables are marked by names of the test's that the
// block leaves out. On Windows the system adds names of its own to every
// new process (the system root, and under Wine the loader's, which differ
// between Wine's versions), so there a name in neither the block nor the
// markers is taken as the system's; elsewhere nothing may be added.
TEST(SubprocessEnvTest, ExplicitEnvironmentReplacesTheCallersOne) {
  const std::vector<std::string> markers = {"PROC_TEST_INHERITED", "PROC_TEST_ALSO_INHERITED"};
  ScopedEnv first(markers[0], "from the parent");
  ScopedEnv second(markers[1], "from the parent too");
  const std::vector<std::vector<std::string>> cases = {
      {"PROC_ONLY=1", "B=two words", "C="},
      {},
  };
  for (const std::vector<std::string>& given : cases) {
    SCOPED_TRACE(given.empty() ? std::string("an empty block") : given.front());
    std::vector<std::string> got = ChildEnvironment(given);
#ifdef _WIN32
    for (const std::string& e : given)
      EXPECT_EQ(Named(got, e.substr(0, e.find('='))), std::vector<std::string>{e});
    for (const std::string& m : markers) EXPECT_EQ(Named(got, m), std::vector<std::string>{});
#else
    std::vector<std::string> want = given;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
#endif
  }
}

#ifdef _WIN32
TEST(SubprocessEnvTest, WindowsNameGivenTwiceReachesTheChildOnceWithItsLastValue) {
  std::vector<std::string> env =
      ChildEnvironment(std::vector<std::string>{"FOO=1", "BAR=x", "foo=2", "Bar=y", "bar=z"});
  std::vector<std::string> foo = Named(env, "FOO");
  ASSERT_EQ(foo.size(), 1u);
  EXPECT_EQ(foo[0].substr(4), "2");
  std::vector<std::string> bar = Named(env, "BAR");
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(bar[0].substr(4), "z");
}

// The hidden per-drive entries ("=C:=C:\\dir", one per drive) are named by
// the "=" and the drive together: each reaches the child, none takes
// another's place.
TEST(SubprocessEnvTest, WindowsEveryDrivesCurrentDirectoryEntryReachesTheChild) {
  const std::vector<std::string> drives = {"=C:=C:\\one", "=D:=D:\\two", "=E:=E:\\"};
  std::vector<std::string> given = drives;
  given.push_back("PROC_ONLY=1");
  std::vector<std::string> env = ChildEnvironment(given);
  for (const std::string& d : drives) EXPECT_TRUE(Has(env, d)) << d;
  EXPECT_TRUE(Has(env, "PROC_ONLY=1"));
}

TEST(SubprocessEnvTest, WindowsSystemRootIsAddedWhenTheEnvironmentLacksIt) {
  if (RunningUnderWine())
    GTEST_SKIP() << "Wine's loader replaces SystemRoot in every new process with its own, so "
                    "the child cannot show whether it was passed";
  ASSERT_NE(SystemRoot(), "") << "this process has no SYSTEMROOT";
  std::vector<std::string> env = ChildEnvironment(std::vector<std::string>{"PROC_ONLY=1"});
  std::vector<std::string> found = Named(env, "SYSTEMROOT");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].substr(11), SystemRoot());
  EXPECT_TRUE(Has(env, "PROC_ONLY=1"));

  // One given in any letter case is kept as it is, and not added again.
  env = ChildEnvironment(std::vector<std::string>{"SystemRoot=" + SystemRoot(), "PROC_ONLY=1"});
  EXPECT_EQ(Named(env, "SYSTEMROOT"), std::vector<std::string>{"SystemRoot=" + SystemRoot()});
}
#endif

// ---------------------------------------------------------------------------
// Stream ends

TEST(SubprocessGrandchildTest, RunWaitsUntilAGrandchildHoldingTheStreamsClosesThem) {
  constexpr auto kHold = 2s;
  auto begin = std::chrono::steady_clock::now();
  Outcome o = RunChild({"spawn-grandchild", "2", "out", "child exiting\n"});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out, "child exiting\ngrandchild done\n");
  EXPECT_EQ(o.errOut, "grandchild done\n");
  EXPECT_GE(took, kHold - 500ms);
}

// ---------------------------------------------------------------------------
// Inheritance of handles and descriptors

#ifdef _WIN32
// What arrives on a pipe whose inheritable write end is handed, by value, to
// the child that `start` runs; the pipe is read once every writer is gone.
std::string WrittenThroughInheritableHandle(const std::function<void(const std::string&)>& start) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  EXPECT_TRUE(CreatePipe(&r, &w, &sa, 0));
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  start(std::to_string(reinterpret_cast<uintptr_t>(w)));
  CloseHandle(w);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(r);
  return got;
}

// Only the three standard handles are handed down (Wine honours the handle
// list as well: without it, the child below writes to the pipe).
TEST(SubprocessHandlesTest, WindowsChildCannotUseAnInheritableHandleOfTheParent) {
  // The check itself: a child started with every inheritable handle reaches the pipe.
  std::string control = WrittenThroughInheritableHandle([](const std::string& value) {
    std::wstring line = L"child handles " + Widen(value);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(Widen(ScriptedChild()).c_str(), line.data(), nullptr, nullptr, TRUE,
                               0, nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  });
  ASSERT_EQ(control, "leaked");

  Outcome o;
  std::string leaked = WrittenThroughInheritableHandle([&](const std::string& value) {
    o = RunChild({"handles", value});
  });
  EXPECT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out, "handle unusable\n");
  EXPECT_EQ(leaked, "");
}
#else
TEST(SubprocessHandlesTest, PosixChildGetsNoDescriptorBeyondTheStandardThree) {
  // Opened without close-on-exec, as a careless library might.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);

  // The check itself: a child spawned without care lists the descriptor.
  TempDir tmp;
  std::string report = tmp / "report";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string child = ScriptedChild();
  std::vector<char*> argv = {child.data(), const_cast<char*>("handles"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(ReadFile(report).find(" " + std::to_string(fd)), std::string::npos) << ReadFile(report);

  Outcome o = RunChild({"handles"});
  close(fd);
  EXPECT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.out, "extra fds:\n");
}
#endif

}  // namespace
