// Tests of the fault injector on Windows: in this process, which links it,
// calls counted from start-up on, failed as each function fails and held;
// and in the launcher's test build, the protocol of TEST_FAULTS and of its
// report.
#include "faults.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "installation.h"
#include "testing.h"
#include "windows/utf.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Entry;
using testing_support::FaultsInstallation;
using testing_support::Installation;
using testing_support::Kind;
using testing_support::Launch;
using testing_support::Outcome;
using testing_support::WorkerPath;

// A call that nothing else in this program makes, made by a static
// initializer of this program's own that comes before any but those of the
// first priority a program may give (101): the injector, of that priority,
// is in place by then wherever the linker put the two, but counts (and
// fails) calls from the start of main only, as what comes before main, the
// runtimes' own start-up, is beyond what a program can answer for.
struct PeekAtStart {
  PeekAtStart() {
    patched = faults::Patched("PeekNamedPipe");
    DWORD pending = 0;
    PeekNamedPipe(nullptr, nullptr, 0, nullptr, &pending, nullptr);
    calls = faults::Calls("PeekNamedPipe");
  }
  bool patched;
  unsigned long calls;
};
PeekAtStart peekAtStart __attribute__((init_priority(102)));

TEST(FaultsTest, SetUpBeforeTheProgramsOwnStaticInitializersCountingFromMain) {
  EXPECT_TRUE(peekAtStart.patched);
  EXPECT_EQ(peekAtStart.calls, 0u);
  unsigned long before = faults::Calls("PeekNamedPipe");
  DWORD pending = 0;
  PeekNamedPipe(nullptr, nullptr, 0, nullptr, &pending, nullptr);
  EXPECT_EQ(faults::Calls("PeekNamedPipe"), before + 1);
}

DWORD WINAPI doNothing(void*) { return 0; }

// One call of a function as a test makes it: whether it failed as that
// function fails (its own failure value), and its error when it did.
struct Probe {
  const char* call;
  int error;  // what the rule makes it fail with
  std::function<bool(int& error)> failed;
  // The error that a failed call gives, when it is not the rule's: for a
  // function that sets none, what the probe set before the call.
  int seen = 0;
};

// The last error as a probe of a function that sets none leaves it before
// the call, which its failure must leave as it is.
constexpr int kUntouched = 0x5EED;

std::vector<Probe> Probes() {
  auto lastError = [](int& e) {
    e = static_cast<int>(GetLastError());
    return true;
  };
  return {
      {"GetCurrentDirectoryW", ERROR_NOT_ENOUGH_MEMORY,
       [=](int& e) {
         wchar_t buf[MAX_PATH];
         return GetCurrentDirectoryW(MAX_PATH, buf) == 0 && lastError(e);
       }},
      {"CreateFileW", ERROR_TOO_MANY_OPEN_FILES,
       [=](int& e) {
         HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return lastError(e);
         CloseHandle(h);
         return false;
       }},
      {"CreateThread", ERROR_NOT_ENOUGH_MEMORY,
       [=](int& e) {
         HANDLE t = CreateThread(nullptr, 0, doNothing, nullptr, 0, nullptr);
         if (t == nullptr) return lastError(e);
         WaitForSingleObject(t, INFINITE);
         CloseHandle(t);
         return false;
       }},
      {"ResumeThread", ERROR_ACCESS_DENIED,
       [=](int& e) {
         return ResumeThread(GetCurrentThread()) == static_cast<DWORD>(-1) && lastError(e);
       }},
      {"WaitForSingleObject", ERROR_INVALID_HANDLE,
       [=](int& e) {
         return WaitForSingleObject(GetCurrentProcess(), 0) == WAIT_FAILED && lastError(e);
       }},
      {"GetFileAttributesW", ERROR_ACCESS_DENIED,
       [=](int& e) {
         return GetFileAttributesW(L"C:\\") == INVALID_FILE_ATTRIBUTES && lastError(e);
       }},
      {"GetStdHandle", ERROR_INVALID_HANDLE,
       [=](int& e) {
         return GetStdHandle(STD_ERROR_HANDLE) == INVALID_HANDLE_VALUE && lastError(e);
       }},
      {"malloc", ENOMEM,
       [](int& e) {
         void* p = std::malloc(32);
         e = errno;
         std::free(p);
         return p == nullptr;
       }},
      {"calloc", ENOMEM,
       [](int& e) {
         void* p = std::calloc(4, 8);
         e = errno;
         std::free(p);
         return p == nullptr;
       }},
      {"realloc", ENOMEM,
       [](int& e) {
         void* p = std::malloc(8);
         void* q = std::realloc(p, 4096);
         e = errno;
         std::free(q ? q : p);
         return q == nullptr;
       }},
      {"HeapAlloc", ERROR_NOT_ENOUGH_MEMORY,
       [](int& e) {
         SetLastError(kUntouched);
         void* p = HeapAlloc(GetProcessHeap(), 0, 32);
         e = static_cast<int>(GetLastError());
         if (p) HeapFree(GetProcessHeap(), 0, p);
         return p == nullptr;
       },
       kUntouched},
      {"HeapReAlloc", ERROR_OUTOFMEMORY,
       [](int& e) {
         void* p = HeapAlloc(GetProcessHeap(), 0, 8);
         SetLastError(kUntouched);
         void* q = HeapReAlloc(GetProcessHeap(), 0, p, 4096);
         e = static_cast<int>(GetLastError());
         HeapFree(GetProcessHeap(), 0, q ? q : p);
         return q == nullptr;
       },
       kUntouched},
  };
}

// Each rule fails exactly its occurrences, counted from its making, with its
// error and the function's own failure value; the calls around them go
// through, and once the rules are cleared every call does.
// The rule of TEST_FAULTS_MAX_PATH refuses a path as Windows does where
// long paths are not enabled: one of MAX_PATH characters or more as given,
// or a relative one whose full form has as many; never one in "\\?\" form,
// nor GetFullPathNameW, with which the extended-length form is made. Each
// function is given an existing file (made by its "\\?\" form), so that a
// call the rule lets through succeeds.
TEST(FaultsTest, LongPathRuleRefusesWhatWindowsRefusesWithoutLongPaths) {
  testing_support::TempDir base;
  const std::wstring root = Widen(base.Path());
  // A file whose full path has `length` characters, in directories of its
  // own, each short enough to be made.
  auto fileOfLength = [&](size_t length) {
    std::wstring dir = root + L"\\d" + std::to_wstring(length);
    CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr);
    while (length - dir.size() > 110) {
      dir += L"\\" + std::wstring(100, L'y');
      CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr);
    }
    std::wstring file = dir + L"\\" + std::wstring(length - dir.size() - 1, L'f');
    HANDLE h = CreateFileW((L"\\\\?\\" + file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the file of " << length << " characters was not made";
    CloseHandle(h);
    return file;
  };
  struct Function {
    const char* name;
    std::function<bool(const std::wstring&)> call;  // whether it went through
  } functions[] = {
      {"CreateFileW",
       [](const std::wstring& p) {
         HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {"GetFileAttributesW",
       [](const std::wstring& p) {
         return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
       }},
      {"GetFileAttributesExW",
       [](const std::wstring& p) {
         WIN32_FILE_ATTRIBUTE_DATA d;
         return GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d) != 0;
       }},
      {"FindFirstFileExW",
       [](const std::wstring& p) {
         WIN32_FIND_DATAW fd;
         HANDLE h =
             FindFirstFileExW(p.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
         return h != INVALID_HANDLE_VALUE && FindClose(h);
       }},
  };
  const std::wstring shortest = fileOfLength(MAX_PATH - 1), longest = fileOfLength(MAX_PATH);
  ASSERT_EQ(shortest.size(), size_t{MAX_PATH - 1});
  ASSERT_EQ(longest.size(), size_t{MAX_PATH});
  // The longer file, relative to a directory that leaves it a short name.
  const std::wstring longestDir = longest.substr(0, longest.rfind(L'\\'));
  const std::wstring relative = longest.substr(longestDir.size() + 1);
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryW(longestDir.c_str()));
  for (unsigned long error : {ERROR_PATH_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE}) {
    SCOPED_TRACE(error);
    for (const Function& f : functions) {
      SCOPED_TRACE(f.name);
      struct Case {
        const char* form;
        std::wstring path;
        bool refused;
      } cases[] = {
          {"absolute, MAX_PATH - 1", shortest, false},
          {"absolute, MAX_PATH", longest, true},
          {"extended-length, MAX_PATH", L"\\\\?\\" + longest, false},
          {"relative, its full form MAX_PATH", relative, true},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        faults::RefuseLongPaths(error);
        bool through = f.call(c.path);
        DWORD seen = GetLastError();
        faults::RefuseLongPaths(0);
        EXPECT_EQ(through, !c.refused);
        if (c.refused) {
          EXPECT_EQ(seen, error);
        }
        EXPECT_TRUE(f.call(c.path)) << "the call fails without the rule: the case shows nothing";
      }
    }
    faults::RefuseLongPaths(error);
    wchar_t full[2 * MAX_PATH];
    DWORD n =
        GetFullPathNameW(relative.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    faults::RefuseLongPaths(0);
    EXPECT_EQ(n, DWORD{MAX_PATH}) << "GetFullPathNameW is not the rule's";
  }
  SetCurrentDirectoryW(before);
}

TEST(FaultsTest, RulesFailTheirOccurrencesWithTheFunctionsFailureValueAndError) {
  struct Case {
    unsigned long from, count;
    const char* pattern;  // six calls in a row: F failed, . went through
  } cases[] = {
      {1, 1, "F....."},
      {2, 3, ".FFF.."},
      {4, 0, "...FFF"},
  };
  for (const Probe& p : Probes()) {
    SCOPED_TRACE(p.call);
    ASSERT_TRUE(faults::Patched(p.call));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pattern);
      std::string seen;
      int errors[6] = {};
      {
        faults::Scope scope;
        ASSERT_TRUE(faults::Fail(p.call, p.error, c.from, c.count));
        // Nothing but the probe between the rule and the last call: the
        // pattern is kept in storage of its own.
        char pattern[7] = {};
        for (int i = 0; i < 6; ++i) pattern[i] = p.failed(errors[i]) ? 'F' : '.';
        seen = pattern;
      }
      EXPECT_EQ(seen, c.pattern);
      for (int i = 0; i < 6; ++i) {
        if (seen[i] != 'F') continue;
        EXPECT_EQ(errors[i], p.seen ? p.seen : p.error) << "call " << i + 1;
      }
    }
    int unused = 0;
    EXPECT_FALSE(p.failed(unused)) << "a call failed after the rules were cleared";
  }
}

// The C runtime's own calls of the heap are counted and fail as the rules
// say, as the program's are: its malloc takes memory with HeapAlloc, and
// fails when that fails. (Memory that the runtime takes for itself, such as
// a thread's own data, is counted the same way.)
TEST(FaultsTest, TheCRuntimesOwnHeapCallsAreCountedAndFailed) {
  unsigned long before = faults::Calls("HeapAlloc");
  void* volatile counted = std::malloc(100);
  unsigned long after = faults::Calls("HeapAlloc");
  std::free(counted);
  void* failed = nullptr;
  {
    faults::Scope scope;
    ASSERT_TRUE(faults::Fail("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, 0));
    failed = std::malloc(100);
  }
  EXPECT_GT(after, before) << "malloc went to the heap unseen";
  EXPECT_EQ(failed, nullptr) << "malloc had memory that the heap refused";
  std::free(failed);
}

TEST(FaultsTest, UnknownCallsAreNotPatchedAndTakeNoRule) {
  EXPECT_FALSE(faults::Patched("NoSuchFunction"));
  EXPECT_FALSE(faults::Fail("NoSuchFunction", 5, 1));
  EXPECT_FALSE(faults::Hold("NoSuchFunction", 10, 1));
  EXPECT_EQ(faults::Calls("NoSuchFunction"), 0u);
}

// Calls from several threads at once are each counted once, and a rule
// fails exactly the occurrences it names whichever thread makes them.
TEST(FaultsTest, CallsFromSeveralThreadsAreCountedExactly) {
  constexpr int kThreads = 4, kEach = 3000;
  constexpr unsigned long kFrom = 2001;
  faults::Scope scope;
  std::vector<testing_support::Thread> threads;
  std::atomic<int> failed{0}, denied{0};
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go) Sleep(0);
      for (int i = 0; i < kEach; ++i)
        if (GetFileAttributesW(L"C:\\") == INVALID_FILE_ATTRIBUTES) {
          ++failed;
          if (GetLastError() == ERROR_ACCESS_DENIED) ++denied;
        }
    });
  unsigned long before = faults::Calls("GetFileAttributesW");
  ASSERT_TRUE(faults::Fail("GetFileAttributesW", ERROR_ACCESS_DENIED, kFrom, 0));
  go = true;
  for (testing_support::Thread& t : threads) t.Join();
  EXPECT_EQ(faults::Calls("GetFileAttributesW") - before, unsigned{kThreads * kEach});
  EXPECT_EQ(failed.load(), kThreads * kEach - static_cast<int>(kFrom) + 1);
  EXPECT_EQ(denied.load(), failed.load());
}

TEST(FaultsTest, HoldDelaysItsOccurrencesAndThenMakesTheRealCall) {
  faults::Scope scope;
  ASSERT_TRUE(faults::Hold("GetFileAttributesW", 400, 2));
  std::chrono::milliseconds took[3];
  DWORD attrs[3];
  for (int i = 0; i < 3; ++i) {
    auto begin = std::chrono::steady_clock::now();
    attrs[i] = GetFileAttributesW(L"C:\\");
    took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
  }
  EXPECT_LT(took[0], 200ms);
  EXPECT_GE(took[1], 400ms);
  EXPECT_LT(took[2], 200ms);
  for (DWORD a : attrs) EXPECT_NE(a, INVALID_FILE_ATTRIBUTES) << "a held call must go through";
}

// A nothing rule: a write of more than its size goes through with nothing
// taken, a smaller one is made; only WriteFile takes the rule.
TEST(FaultsTest, NothingTakesNoneOfAWriteAboveItsSizeAndMakesTheOthers) {
  faults::Scope scope;
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  ASSERT_TRUE(faults::Nothing("WriteFile", 4, 1, 3));
  EXPECT_FALSE(faults::Nothing("ReadFile", 4, 1));
  struct Write {
    std::string bytes;
    DWORD taken;
  } writes[] = {{"12345", 0}, {"abcd", 4}, {std::string(1 << 12, 'x'), 0}, {"after", 5}};
  for (const Write& w : writes) {
    SCOPED_TRACE(w.bytes.size());
    DWORD written = 99;
    EXPECT_TRUE(
        WriteFile(writeEnd, w.bytes.data(), static_cast<DWORD>(w.bytes.size()), &written, nullptr));
    EXPECT_EQ(written, w.taken);
  }
  CloseHandle(writeEnd);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(readEnd);
  EXPECT_EQ(got, "abcdafter");
}

// A hold until release keeps the call from being made, on its own thread,
// until the test lets it go, and makes the real call then.
TEST(FaultsTest, HoldUntilReleasedMakesTheRealCallOnlyOnceReleased) {
  faults::Scope scope;
  const unsigned long before = faults::Calls("GetFileAttributesW");
  ASSERT_TRUE(faults::HoldUntilReleased("GetFileAttributesW", 1));
  std::atomic<bool> done{false};
  DWORD attrs = INVALID_FILE_ATTRIBUTES;
  testing_support::Thread t([&] {
    attrs = GetFileAttributesW(L"C:\\");
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (faults::LastHeld("GetFileAttributesW") == 0 && std::chrono::steady_clock::now() < deadline)
    Sleep(5);
  const unsigned long held = faults::LastHeld("GetFileAttributesW");
  ASSERT_EQ(held, before + 1) << "the call was not held within 10 s";
  Sleep(300);
  EXPECT_FALSE(done) << "the call was made before its release";
  ASSERT_TRUE(faults::Release("GetFileAttributesW", held));
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) Sleep(5);
  ASSERT_TRUE(done) << "the released call was not made within 10 s";
  t.Join();
  EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES) << "a released call must go through";
}

// A function that the program looks up at run time is answered with the
// injector's wrapper, so that its calls are counted as an imported one's;
// the look-up itself fails as on a system without the function. The clocks,
// which return nothing, can be held but not failed.
TEST(FaultsTest, FunctionLookedUpAtRunTimeIsCountedAndItsLookUpCanFail) {
  using Clock = void(WINAPI*)(LPFILETIME);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto lookUp = [&] {
    return reinterpret_cast<Clock>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime")));
  };
  Clock precise = lookUp();
  ASSERT_NE(precise, nullptr);
  unsigned long before = faults::Calls("GetSystemTimePreciseAsFileTime");
  FILETIME now{};
  precise(&now);
  EXPECT_EQ(faults::Calls("GetSystemTimePreciseAsFileTime"), before + 1);
  EXPECT_NE(now.dwHighDateTime, 0u) << "the real clock was not read";
  {
    faults::Scope scope;
    ASSERT_TRUE(faults::Fail("GetProcAddress", ERROR_PROC_NOT_FOUND, 1));
    EXPECT_EQ(lookUp(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(lookUp(), precise) << "only the occurrence named fails";
  }
  GetSystemTimeAsFileTime(&now);
  EXPECT_FALSE(faults::Fail("GetSystemTimeAsFileTime", ERROR_INVALID_PARAMETER, 1));
  EXPECT_FALSE(faults::Fail("GetSystemTimePreciseAsFileTime", ERROR_INVALID_PARAMETER, 1));
  faults::Scope scope;
  EXPECT_TRUE(faults::Hold("GetSystemTimeAsFileTime", 0, 1));
}

// ---------------------------------------------------------------------------
// The protocol, in the launcher's test build

const std::string kWorkerPath = WorkerPath("e1");

// Without TEST_FAULTS the test build writes what the launcher writes.
TEST(FaultsProtocolTest, WithoutRulesTheTestBuildBehavesAsTheLauncher) {
  for (const char* code : {"0", "3"}) {
    SCOPED_TRACE(code);
    std::vector<std::string> env = {"TEST_WORKER_STDOUT=out", "TEST_WORKER_STDERR=err",
                                    std::string("TEST_WORKER_EXIT=") + code};
    Installation shipped;
    shipped.Add("e1", Kind::Unverified);
    FaultsInstallation test;
    Outcome want = shipped.Run(Launch().Env(env).Limit(60s));
    Outcome got = test.Run(Launch().Env(env).Limit(60s));
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.entries, want.entries);
    EXPECT_EQ(got.entries.size(), 2u);
  }
}

// A rule that cannot be followed ends the program before it does anything,
// rather than let a test believe that a call failed.
TEST(FaultsProtocolTest, RuleThatCannotBeFollowedEndsTheProgramAtOnce) {
  const char* rules[] = {
      "ReadFile",
      "ReadFile:5",
      "ReadFile:x:1",
      "ReadFile:5:0",
      "NoSuch:5:1",
      "ReadFile:5:1:x",
      "ReadFile:5:1:1:1",
      "ReadFile:delayx:1",
      "ReadFile:5:1,",
      "ReadFile:5:1,CreateThread:8",
      // Only WriteFile takes nothing<size>, and the size is a number.
      "ReadFile:nothing5:1",
      "WriteFile:nothing:1",
      "WriteFile:nothingx:1",
      "ReadFile:hold5:1",
      "ReadFile:holds:1",
      // The clocks return nothing: they cannot fail.
      "GetSystemTimePreciseAsFileTime:5:1",
      "ReadFile@0:5:1",
      "ReadFile@9:5:1",
      "ReadFile@x:5:1",
      "GetStdHandle@1:5:1",
  };
  for (const char* r : rules) {
    SCOPED_TRACE(r);
    FaultsInstallation inst;
    // Its one line is no log entry: run without the fixture's check of the log.
    testing_support::RunResult o =
        testing_support::Run(inst.Launcher(), {inst.Launcher()}, inst.Dir(), "",
                             testing_support::Environment({std::string("TEST_FAULTS=") + r}));
    EXPECT_EQ(o.err.Message(), "exit status 125");
    EXPECT_TRUE(o.errOut.starts_with("TEST_FAULTS: ")) << o.errOut;
    EXPECT_FALSE(inst.WorkerReport()) << "the worker ran";
  }
  // The same of the clock's and the console event's settings.
  const char* settings[] = {
      "TEST_FAULTS_CLOCK=coarse",
      "TEST_FAULTS_CLOCK=tick:0",
      "TEST_FAULTS_CLOCK=fine:x",
      "TEST_FAULTS_EVENT=0",
      "TEST_FAULTS_EVENT=0:NoSuch:1",
      "TEST_FAULTS_EVENT=0:ReadFile:0",
      "TEST_FAULTS_EVENT=0:ReadFile:1:ReadFile",
  };
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    FaultsInstallation inst;
    testing_support::RunResult o =
        testing_support::Run(inst.Launcher(), {inst.Launcher()}, inst.Dir(), "",
                             testing_support::Environment({setting}));
    EXPECT_EQ(o.err.Message(), "exit status 125");
    std::string name(setting, std::string_view(setting).find('='));
    EXPECT_TRUE(o.errOut.starts_with(name + ": ")) << o.errOut;
    EXPECT_FALSE(inst.WorkerReport()) << "the worker ran";
  }
}

// A hold rule holds its call, says so in the report, and makes the call once
// the file that releases it is there; one never released ends the program
// at the hold's limit, naming it, rather than leave the test to wait.
TEST(FaultsProtocolTest, HoldRuleLastsUntilReleasedAndEndsTheProgramAtItsLimit) {
  {
    FaultsInstallation inst;
    testing_support::Holds holds = inst.FaultHolds();
    Outcome o;
    testing_support::Thread run(
        [&] { o = inst.RunWith("CreateProcessW:hold:1", {"TEST_WORKER_EXIT=0"}, 60s); });
    ASSERT_TRUE(holds.Await("CreateProcessW", 1, "the start held"));
    Sleep(500);
    EXPECT_FALSE(inst.WorkerReport()) << "the worker started before its start was released";
    holds.Release("CreateProcessW", 1);
    run.Join();
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_TRUE(inst.WorkerReport()) << "the released start did not run the worker";
    EXPECT_EQ(inst.FaultsReport().front(), "held CreateProcessW 1");
  }
  {
    FaultsInstallation inst;
    const auto begin = std::chrono::steady_clock::now();
    testing_support::RunResult o = testing_support::Run(
        inst.Launcher(), {inst.Launcher()}, inst.Dir(), "",
        testing_support::Environment({"TEST_FAULTS=CreateProcessW:hold:1",
                                      "TEST_FAULTS_RELEASE=" + inst.ReleaseDir(),
                                      "TEST_FAULTS_HOLD_LIMIT=300"}));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_EQ(o.err.Message(), "exit status 124");
    // The launcher's "Running:" comes before its start, the hold's line last.
    EXPECT_TRUE(o.errOut.ends_with("\nfaults: hold of CreateProcessW 1 never released\n"))
        << o.errOut;
    EXPECT_FALSE(inst.WorkerReport()) << "the worker ran";
  }
  {
    FaultsInstallation inst;
    testing_support::RunResult o =
        testing_support::Run(inst.Launcher(), {inst.Launcher()}, inst.Dir(), "",
                             testing_support::Environment({"TEST_FAULTS_HOLD_LIMIT=x"}));
    EXPECT_EQ(o.err.Message(), "exit status 125");
    EXPECT_TRUE(o.errOut.starts_with("TEST_FAULTS: ")) << o.errOut;
  }
}

// A rule that names a pipe counts the calls on that pipe's read end alone:
// each of the two readers' first reads is the first on its pipe, and the
// failure of stderr's second read fails no read of stdout.
TEST(FaultsProtocolTest, RuleForAPipeCountsTheCallsOnItsReadEndAlone) {
  FaultsInstallation inst;
  Outcome o =
      inst.RunWith("ReadFile@1:delay0:1,ReadFile@2:delay0:1,ReadFile@2:31:2:0",
                   {"TEST_WORKER_STDOUT=out", "TEST_WORKER_STDERR=err", "TEST_WORKER_EXIT=0"}, 60s);
  std::vector<std::string> lines = inst.FaultsReport();
  for (const char* line : {"held ReadFile@1 1", "held ReadFile@2 1", "fired ReadFile@2 2"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("fired ReadFile@1"); }),
            0);
  ASSERT_EQ(o.entries.size(), 2u) << o.log;
  EXPECT_TRUE(o.entries[1].find("reading stderr failed") != std::string::npos) << o.entries[1];
  EXPECT_TRUE(o.entries[1].find("reading stdout failed") == std::string::npos) << o.entries[1];
}

// The report: created at set-up even when nothing fires; "fired" with the
// occurrence counted from the start for each failed call; "held" for each
// held one; "started" once, right after the child's creation; "alloc" for
// each allocation after that and for none before.
TEST(FaultsProtocolTest, ReportNamesEachFiredCallTheStartAndTheAllocationsAfterIt) {
  {
    FaultsInstallation inst;
    Outcome o = inst.RunWith("", {"TEST_WORKER_EXIT=0"}, 60s);
    EXPECT_EQ(o.status, 0) << o.log;
    std::vector<std::string> lines = inst.FaultsReport();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "started");
    for (size_t i = 1; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with("alloc HeapAlloc ") ||
                  lines[i].starts_with("alloc HeapReAlloc ") ||
                  lines[i].starts_with("alloc malloc ") || lines[i].starts_with("alloc calloc ") ||
                  lines[i].starts_with("alloc realloc "))
          << lines[i];
  }
  {
    // A step of the start fails: no child, so no "started" and no "alloc".
    FaultsInstallation inst;
    Outcome o = inst.RunWith("CreateJobObjectW:1450:1", {}, 60s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(inst.FaultsReport(), std::vector<std::string>{"fired CreateJobObjectW 1"});
    ASSERT_EQ(o.entries.size(), 2u) << o.log;
    EXPECT_EQ(o.entries[1],
              Entry("Worker failed: Command " + kWorkerPath + ". Err: start " + kWorkerPath +
                    ": job: " + SystemMessage(1450) + ". Stdout: . Stderr: "));
  }
  {
    // The child is made, then its resumption fails; the rules apply in
    // turn, the second only from its own occurrence on.
    FaultsInstallation inst;
    Outcome o = inst.RunWith("CreateProcessW:delay0:1,ResumeThread:5:1,CreatePipe:8:3", {}, 60s);
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> lines = inst.FaultsReport();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "held CreateProcessW 1");
    EXPECT_EQ(lines[1], "started");
    EXPECT_EQ(lines[2], "fired ResumeThread 1");
    ASSERT_EQ(o.entries.size(), 2u) << o.log;
    EXPECT_TRUE(o.entries[1].starts_with("Worker failed: Command " + kWorkerPath + ". Err: start " +
                                         kWorkerPath + ": resume: "))
        << o.entries[1];
  }
}

// What tells of a worker that Wine itself failed to start: the whole entry
// of a start that failed in the program's own loading with
// ERROR_INTERNAL_ERROR, and nothing else that gives the same error.
TEST(FaultsProtocolTest, OnlyTheUnnamedStartFailureIsWinesFailedStart) {
  const std::string internal = SystemMessage(ERROR_INTERNAL_ERROR);
  const std::string other = SystemMessage(ERROR_FILE_NOT_FOUND);
  auto failed = [](const std::string& command, const std::string& err, const std::string& out) {
    return Entry("Worker failed: Command " + command + ". Err: " + err + ". Stdout: " + out +
                 ". Stderr: ");
  };
  const std::string running = Entry("Running: " + kWorkerPath);
  struct Case {
    const char* name;
    std::string last;
    bool wines;
  } cases[] = {
      {"the program's loading", failed(kWorkerPath, "start " + kWorkerPath + ": " + internal, ""),
       true},
      {"the program's loading, with arguments",
       failed(kWorkerPath + " a b", "start " + kWorkerPath + ": " + internal, ""), true},
      {"another error", failed(kWorkerPath, "start " + kWorkerPath + ": " + other, ""), false},
      {"a named step", failed(kWorkerPath, "start " + kWorkerPath + ": resume: " + internal, ""),
       false},
      {"a failed read",
       failed(kWorkerPath, "exit status 3; reading stdout failed: " + internal, ""), false},
      {"output after it", failed(kWorkerPath, "start " + kWorkerPath + ": " + internal, "out"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing_support::WineFailedAStart({running, c.last}), c.wines);
  }
  EXPECT_FALSE(testing_support::WineFailedAStart({}));
}

// A run is made again only when Wine failed its worker's start, and then
// with the injector's report afresh: a failed read and a named step of the
// start that give the same error are run once, and the report of a start
// made three times is that of the last. The launcher makes a start that
// failed with the job list again without it, so Wine fails the worker's
// start only where it fails both.
TEST(FaultsProtocolTest, OnlyAStartThatWineFailedIsMadeAgainWithTheReportAfresh) {
  struct Case {
    const char* call;
    unsigned long count;
  } cases[] = {{"ReadFile", 1}, {"ResumeThread", 1}, {"CreateProcessW", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    FaultsInstallation inst;
    Outcome o = inst.RunWith(std::string(c.call) + ":1359:1:" + std::to_string(c.count), {}, 60s);
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> fired, expected;
    for (const std::string& line : inst.FaultsReport())
      if (line.starts_with("fired ")) fired.push_back(line);
    for (unsigned long n = 1; n <= c.count; ++n)
      expected.push_back("fired " + std::string(c.call) + " " + std::to_string(n));
    EXPECT_EQ(fired, expected);
  }
}

// Our own start of the launcher, which Wine fails now and then as it fails
// any process's start, is made again when it failed so (here: this
// process's CreateProcessW, failed by the injector), up to twice; a start
// that failed otherwise is not. Each start of ours is itself two calls when
// the first fails: with the job list and without it.
TEST(FaultsProtocolTest, ALauncherThatWineFailedToStartIsStartedAgain) {
  struct Case {
    int error;
    unsigned long failures;
    unsigned long starts;
    bool ran;
  } cases[] = {
      {ERROR_INTERNAL_ERROR, 1, 2, true}, {ERROR_INTERNAL_ERROR, 2, 3, true},
      {ERROR_INTERNAL_ERROR, 4, 5, true}, {ERROR_INTERNAL_ERROR, 6, 6, false},
      {ERROR_FILE_NOT_FOUND, 1, 2, true}, {ERROR_FILE_NOT_FOUND, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " " + std::to_string(c.failures) + " times");
    FaultsInstallation inst;
    unsigned long starts = 0;
    Outcome o;
    {
      faults::Scope scope;
      unsigned long before = faults::Calls("CreateProcessW");
      ASSERT_TRUE(faults::Fail("CreateProcessW", c.error, 1, c.failures));
      o = inst.RunWith("", {"TEST_WORKER_EXIT=0"}, 60s);
      starts = faults::Calls("CreateProcessW") - before;
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(o.status == 0, c.ran) << o.statusText;
    if (!c.ran) {
      EXPECT_EQ(o.statusText, "start " + inst.Launcher() + ": " + SystemMessage(c.error));
    }
  }
}

// Both readers of the output mark their reads in the report at once: every
// line arrives, none lost where two appends met.
TEST(FaultsProtocolTest, ReportKeepsEveryLineOfTwoThreadsWritingAtOnce) {
  FaultsInstallation inst;
  Outcome o =
      inst.RunWith("ReadFile:delay0:1:0",
                   {"TEST_WORKER_FLOOD=" + std::to_string(4 << 20), "TEST_WORKER_EXIT=3"}, 60s);
  EXPECT_EQ(o.status, 1);
  std::vector<unsigned long> held;
  for (const std::string& line : inst.FaultsReport())
    if (line.starts_with("held ReadFile ")) held.push_back(std::stoul(line.substr(14)));
  std::sort(held.begin(), held.end());
  ASSERT_GT(held.size(), 100u) << "too few reads to meet";
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i] != i + 1) {
      ADD_FAILURE() << "lost from the report: the line of read " << i + 1;
      break;
    }
}

}  // namespace
