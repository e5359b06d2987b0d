// End-to-end tests of the launcher short of memory at any moment of its run:
// a test build of it (launcher_faults) whose allocation functions fail as
// its environment says. Every allocation of a whole run is made to fail in
// turn, once and from there on, and the last entry must tell the truth: a
// clear out-of-memory entry before the worker starts; after it, the worker's
// real outcome with what was kept of each stream and the notice that counts
// what was lost. Never a crash, an abort, a hang or a wrong status. Once the
// worker runs, the launcher allocates nothing but the capture's chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

#include "bytes.h"
#include "installation.h"
#include "testing.h"

#ifdef _WIN32
#include "windows/utf.h"
#endif

namespace {

using namespace std::chrono_literals;
using testing_support::Entry;
using testing_support::FloodText;
using testing_support::Installation;
using testing_support::Kind;
using testing_support::Launch;
using testing_support::Lost;
using testing_support::Outcome;
using testing_support::ParseNotice;
using testing_support::Quoted;
using testing_support::SameBytes;
using testing_support::WorkerPath;

// Per stream: more than a pipe holds, so that the capture grows while the
// worker runs.
constexpr size_t kFlood = 1536 * 1024;

// The calls made to fail, with the error each gives when memory is short:
// the C runtime's malloc (operator new takes its memory from it) and, on
// Windows, the process heap's HeapAlloc, which the capture takes its chunks
// from and the C runtime its own memory (its malloc's included).
struct Call {
  std::string name;
  int error;
};
constexpr int kNoMemory = 12;  // ENOMEM, in the C runtime of both systems
#ifdef _WIN32
const std::vector<Call> kCalls = {{"malloc", kNoMemory}, {"HeapAlloc", kNoMemory}};
// The call that the capture takes its chunks from.
const std::string kCaptureCall = "HeapAlloc";
// The calls that make a handle.
const std::vector<std::string> kHandleCalls = {"CreateFileW", "CreatePipe", "CreateJobObjectW",
                                               "CreateThread"};
#else
const std::vector<Call> kCalls = {{"malloc", kNoMemory}};
const std::string kCaptureCall = "malloc";
const std::vector<std::string> kHandleCalls = {};
#endif
// The C runtime's other allocation functions, which no run calls once main
// has begun (what the launcher and the C++ runtime allocate goes through
// malloc, and so does the C library's own allocation inside a call of the
// system's), so that failing them would prove nothing.
const std::vector<std::string> kUncalled = {"calloc", "realloc"};

// Adds the system's root to an environment of a few variables alone, which
// a program needs on Windows; nothing elsewhere.
void AddSystemRoot(std::vector<std::string>& env) {
#ifdef _WIN32
  wchar_t root[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
  if (n > 0 && n < MAX_PATH) env.push_back("SYSTEMROOT=" + Narrow(std::wstring_view(root, n)));
#else
  (void)env;
#endif
}

// An installation of the test build whose only epoch holds the reporting
// worker, and runs of it with failing calls.
class ShortOfMemory {
 public:
  ShortOfMemory() : inst_("install", "reporting_worker", "launcher_faults") {
    inst_.Add("e1", Kind::Verified);
  }

  struct Run {
    Outcome o;
    std::string report;  // the injector's
    bool fired = false;
    bool started = false;
  };

  // Runs the launcher with `faults` (TEST_FAULTS; empty: none) and a worker
  // that floods both streams and exits with `exitCode`. The environment is
  // that alone (and on Windows the system's root, which a program needs), so
  // that a run makes few allocations beside those that matter here.
  Run Launch(const std::string& faults, const std::string& exitCode,
             const std::vector<std::string>& worker = {}) {
    // A report of its own for each run: the last one's may still be held.
    const std::string reportFile = inst_.Root() / ("faults-report-" + std::to_string(++runs_));
    std::vector<std::string> env = {"TEST_FAULTS=" + faults, "TEST_FAULTS_REPORT=" + reportFile,
                                    "TEST_WORKER_FLOOD=" + std::to_string(kFlood),
                                    "TEST_WORKER_EXIT=" + exitCode};
    env.insert(env.end(), worker.begin(), worker.end());
    AddSystemRoot(env);
    Run r;
    r.o = inst_.Run(testing_support::Launch().EnvAlone(env).Limit(120s));
    r.report = testing_support::ReadFile(reportFile);
    r.fired = r.report.find("fired ") != std::string::npos;
    r.started = r.report.find("started\n") != std::string::npos;
    return r;
  }

 private:
  Installation inst_;
  unsigned runs_ = 0;
};

// The entry of a shortage before the worker started: the launcher's own
// report that memory ran out, or a stage's failure that the system gave for
// it, or a start of the worker that memory ran out for. After a single
// failed allocation (`once`) only the second: the launcher's own
// allocations are tried again with the start reserve given back, and only
// one that the C library makes inside a call of the system's (Linux:
// opendir's) is reported, as the stage's failure.
testing::AssertionResult IsOutOfMemoryEntry(const std::string& entry, bool once) {
  const std::string bin = WorkerPath("e1");
  if (!once && (entry == Entry("Unable to continue: out of memory") ||
                entry == Entry("Worker failed: Command " + bin + ". Err: start " + bin +
                               ": out of memory. Stdout: . Stderr: ")))
    return testing::AssertionSuccess();
#ifndef _WIN32
  if (entry.starts_with("Unable to ") && entry.ends_with(": " + SystemMessage(ENOMEM) + "\n"))
    return testing::AssertionSuccess();
#endif
  return testing::AssertionFailure() << (once ? "after a single failed allocation: " : "")
                                     << "not an out-of-memory entry: " << entry.substr(0, 300);
}

// Checks a run in which the worker started: its real outcome, and what was
// kept of each stream as the notice (if any) says.
void ExpectRealOutcome(const Outcome& o, const std::string& exitCode) {
  const std::string bin = WorkerPath("e1");
  ASSERT_GE(o.entries.size(), 2u) << o.log.substr(0, 1000);
  size_t running = 0;
  while (running < o.entries.size() && o.entries[running] != Entry("Running: " + bin)) ++running;
  ASSERT_LT(running, o.entries.size()) << "no Running entry: " << o.log.substr(0, 1000);
  std::optional<Lost> out, err;
  size_t outcome = running + 1;
  if (outcome + 1 < o.entries.size()) {
    ASSERT_TRUE(ParseNotice(o.entries[outcome], out, err));
    ++outcome;
  }
  ASSERT_EQ(outcome + 1, o.entries.size()) << o.log.substr(0, 1000);
  const std::string fullOut = FloodText('O', kFlood), fullErr = FloodText('E', kFlood);
  for (auto [kept, full] : {std::pair{out, &fullOut}, std::pair{err, &fullErr}})
    if (kept) {
      EXPECT_EQ(kept->head + kept->lost + kept->end, full->size());
    }
  if (exitCode == "0") {
    EXPECT_EQ(o.entries[outcome], Entry("Worker succeeded"));
    EXPECT_EQ(o.status, 0) << o.statusText;
    return;
  }
  EXPECT_TRUE(SameBytes(o.entries[outcome],
                        Entry("Worker failed: Command " + bin + ". Err: exit status " + exitCode +
                              ". Stdout: " + (out ? Quoted(fullOut, *out) : fullOut) +
                              ". Stderr: " + (err ? Quoted(fullErr, *err) : fullErr))));
  EXPECT_EQ(o.status, 1) << o.statusText;
}

// Checks one run of the sweep, whose call failed `once` or from there on;
// false once the run made no call fail, as its occurrence lies past the
// run's last call.
bool CheckRun(const ShortOfMemory::Run& r, const std::string& exitCode, bool once) {
  EXPECT_FALSE(r.o.hung) << "the launcher did not end";
  if (!r.fired) {
    // Past the last call of the run: a run like any other.
    EXPECT_TRUE(r.started) << r.o.statusText << "\n" << r.report << r.o.log.substr(0, 500);
    ExpectRealOutcome(r.o, exitCode);
    return false;
  }
  EXPECT_FALSE(r.o.entries.empty()) << "no entry at all; " << r.o.statusText << "\n"
                                    << r.o.log.substr(0, 500);
  if (r.o.entries.empty()) return true;
  if (r.started) {
    ExpectRealOutcome(r.o, exitCode);
  } else {
    EXPECT_TRUE(IsOutOfMemoryEntry(r.o.entries.back(), once));
    EXPECT_EQ(r.o.status, 1) << r.o.statusText;
  }
  return true;
}

// Runs made at the same time, each in an installation of its own.
constexpr size_t kAtOnce = 4;

// The sweep, for a worker that fails and for one that succeeds: each its
// own test, so that the program can be run in two parts.
class EveryAllocationOfARunFailing : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryAllocationOfARunFailing, LeavesATruthfulLastEntry) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "the sanitizers replace the allocation functions themselves";
  ShortOfMemory launchers[kAtOnce];
  {
    // Should one of them come to be called, it is to be failed as well.
    std::string marks;
    for (const std::string& c : kUncalled) marks += (marks.empty() ? "" : ",") + c + ":delay0:1:0";
    ShortOfMemory::Run r = launchers[0].Launch(marks, "3");
    ExpectRealOutcome(r.o, "3");
    for (const std::string& c : kUncalled)
      EXPECT_EQ(r.report.find("held " + c + " "), std::string::npos) << c << " is called:\n"
                                                                     << r.report;
  }
  {
    const char* exitCode = GetParam();
    for (const Call& call : kCalls) {
      // Once, and from there on to the end of the run.
      for (const char* count : {"1", "0"}) {
        size_t fired = 0;
        bool past = false;
        for (unsigned long n = 1; !past && n < 10000; n += kAtOnce) {
          ShortOfMemory::Run runs[kAtOnce];
          {
            std::vector<testing_support::Thread> threads;
            for (size_t k = 0; k < kAtOnce; ++k)
              threads.emplace_back([&, k] {
                runs[k] = launchers[k].Launch(call.name + ":" + std::to_string(call.error) + ":" +
                                                  std::to_string(n + k) + ":" + count,
                                              exitCode);
              });
          }
          for (size_t k = 0; k < kAtOnce && !past; ++k) {
            SCOPED_TRACE(std::string("exit code ") + exitCode + ", " + call.name + " number " +
                         std::to_string(n + k) + (count[0] == '1' ? " failing" : " on failing"));
            past = !CheckRun(runs[k], exitCode, count[0] == '1');
            fired += past ? 0 : 1;
          }
          if (HasFailure()) return;
        }
        EXPECT_TRUE(past) << "the run never ended its calls";
        EXPECT_GT(fired, 0u) << "no " << call.name << " failed: the seam is not there";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LauncherShortOfMemoryTest, EveryAllocationOfARunFailing,
                         ::testing::Values("3", "0"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string("ExitCode") + i.param;
                         });

#ifdef _WIN32
// The duplication of a handle, which a threads library needs for a thread
// that it did not make, and which can fail for want of memory: the launcher
// makes its threads and locks through the system and never duplicates a
// handle, so no shortage of it can reach the launcher. (The injector ends a
// program whose rule names a call that the program does not import.)
TEST(LauncherShortOfMemoryTest, NoHandleIsEverDuplicated) {
  Installation inst("install", "reporting_worker", "launcher_faults");
  inst.Add("e1", Kind::Verified);
  testing_support::RunResult r =
      testing_support::Run(inst.Launcher(), {inst.Launcher()}, inst.Dir(), "",
                           testing_support::Environment({"TEST_FAULTS=DuplicateHandle:8:1:0"}));
  EXPECT_EQ(r.err.Message(), "exit status 125");
  EXPECT_EQ(r.errOut, "TEST_FAULTS: a call this program does not import: DuplicateHandle:8:1:0\n");
}
#endif

// Where the start lies among the calls that the capture takes its chunks
// from, in a run of `launcher` with a worker that exits with `exitCode` and
// has `worker` in its environment: the number of such calls before it (0
// when the run did not show it).
unsigned long CaptureCallsBeforeStart(ShortOfMemory& launcher, const std::string& exitCode,
                                      const std::vector<std::string>& worker = {}) {
  const std::string captureCall = kCaptureCall + " ";
  ShortOfMemory::Run traced = launcher.Launch(kCaptureCall + ":delay0:1:0", exitCode, worker);
  std::string before = traced.report.substr(0, traced.report.find("started\n"));
  unsigned long n = 0;
  for (const std::string& line : testing_support::SplitLines(before))
    if (line.starts_with("held " + captureCall))
      n = std::stoul(line.substr(5 + captureCall.size()));
  return n;
}

// A worker that floods one stream, taking all the memory that the capture
// can have, and then writes its last line to the other: that line is kept
// whole, whatever the flood took, and the notice names the flooded stream
// alone, with counts that add up to all that it carried. The capture's
// call fails from the third after the start on, to the run's end: the
// flooded stream has then taken its chunks of growth, and the other has
// written nothing yet.
TEST(LauncherShortOfMemoryTest, AFloodOnOneStreamLeavesTheOthersLastLine) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "the sanitizers replace the allocation functions themselves";
  const std::string bin = WorkerPath("e1");
  struct Case {
    const char* flooded;
    std::string lastLine;  // the worker's setting for the other stream's line
    std::string last;      // the line
  } cases[] = {
      {"stdout", "TEST_WORKER_LAST_STDERR=fatal: the reason\\n", "fatal: the reason\n"},
      {"stderr", "TEST_WORKER_LAST_STDOUT=result: the last line\\n", "result: the last line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flooded) + " floods");
    const bool outFloods = c.flooded == std::string("stdout");
    const std::vector<std::string> worker = {std::string("TEST_WORKER_FLOOD_ONLY=") + c.flooded,
                                             c.lastLine};
    ShortOfMemory launcher;
    const unsigned long beforeStart = CaptureCallsBeforeStart(launcher, "1", worker);
    ASSERT_GT(beforeStart, 0u);
    const std::string faults = kCaptureCall + ":" + std::to_string(kNoMemory) + ":" +
                               std::to_string(beforeStart + 3) + ":0";
    ShortOfMemory::Run r = launcher.Launch(faults, "1", worker);
    SCOPED_TRACE(faults);
    ASSERT_TRUE(r.started && r.fired) << r.report;
    EXPECT_FALSE(r.o.hung) << "the launcher did not end";
    ASSERT_EQ(r.o.entries.size(), 3u) << r.o.log.substr(0, 1000);
    EXPECT_EQ(r.o.entries[0], Entry("Running: " + bin));
    std::optional<Lost> out, err;
    ASSERT_TRUE(ParseNotice(r.o.entries[1], out, err));
    const std::optional<Lost>& flooded = outFloods ? out : err;
    ASSERT_TRUE(flooded) << r.o.entries[1];
    EXPECT_FALSE(outFloods ? err : out) << "the other stream lost bytes: " << r.o.entries[1];
    const std::string full = FloodText(outFloods ? 'O' : 'E', kFlood);
    EXPECT_EQ(flooded->head + flooded->lost + flooded->end, full.size());
    EXPECT_GT(flooded->lost, 0u);
    const std::string quoted = Quoted(full, *flooded);
    const std::string& entry = r.o.entries[2];
    EXPECT_TRUE(
        SameBytes(entry, Entry("Worker failed: Command " + bin +
                               ". Err: exit status 1. Stdout: " + (outFloods ? quoted : c.last) +
                               ". Stderr: " + (outFloods ? c.last : quoted))));
    if (outFloods) {
      EXPECT_TRUE(entry.ends_with(Entry(". Stderr: " + c.last)))
          << entry.substr(entry.size() - std::min<size_t>(entry.size(), 100));
    }
    EXPECT_EQ(r.o.status, 1) << r.o.statusText;
  }
}

// From the worker's start to the outcome entry's last byte the launcher
// allocates nothing but the chunks that the capture of the output grows by,
// none of which is smaller than 64 KiB, and makes no handle (on Windows,
// where the calls that make one are counted): with memory enough, and with
// none for the capture from the start on, on either reader of the output.
// The report shows every allocation after the start, the C runtime's own
// included: a chunk that cannot be had must cost the runtime nothing.
TEST(LauncherShortOfMemoryTest, OnceTheWorkerRunsOnlyTheCaptureAllocates) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "the sanitizers replace the allocation functions themselves";
  ShortOfMemory launcher;
  const std::string captureCall = kCaptureCall + " ";
  const unsigned long beforeStart = CaptureCallsBeforeStart(launcher, "3");
  ASSERT_GT(beforeStart, 0u);
  std::string marks;
  for (const std::string& c : kHandleCalls) marks += "," + c + ":delay0:1:0";
  const std::string noCapture =
      kCaptureCall + ":" + std::to_string(kNoMemory) + ":" + std::to_string(beforeStart + 1) + ":0";
  struct Case {
    const char* name;
    std::string faults;
    const char* exitCode;
  } cases[] = {
      {"memory enough", "", "3"},
      {"memory enough", "", "0"},
      {"no memory for the capture", noCapture, "3"},
      {"no memory for the capture", noCapture, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", exit code " + c.exitCode);
    std::string faults = c.faults + marks;
    if (faults.starts_with(",")) faults.erase(0, 1);
    ShortOfMemory::Run r = launcher.Launch(faults, c.exitCode);
    ASSERT_TRUE(r.started) << r.report;
    ExpectRealOutcome(r.o, c.exitCode);
    const size_t start = r.report.find("started\n");
    std::vector<std::string> after =
        testing_support::SplitLines(r.report.substr(start + std::string("started\n").size()));
    size_t chunks = 0;
    for (const std::string& line : after) {
      if (line.starts_with("fired " + captureCall)) continue;
      size_t size = 0;
      bool chunk = line.starts_with("alloc " + captureCall) &&
                   (size = std::stoull(line.substr(6 + captureCall.size()))) >= 64 * 1024;
      EXPECT_TRUE(chunk) << "after the start, neither a chunk of the capture nor its failure: "
                         << line;
      chunks += chunk ? 1 : 0;
    }
    // Both streams' chunks: the capture was seen.
    EXPECT_GE(chunks, 2u) << r.report;
    if (!c.faults.empty()) {
      EXPECT_TRUE(r.fired) << r.report;
      EXPECT_EQ(r.o.entries.size(), 3u) << "no notice of lost output";
    }
    // The handles are all made before the start (the second reader of the
    // output included, which a run with memory enough has).
    for (const std::string& call : kHandleCalls)
      EXPECT_NE(r.report.substr(0, start).find("held " + call + " "), std::string::npos) << call;
  }
}

// The start reserve's size, as README states it.
constexpr size_t kStartReserve = 4 << 20;

// The id of a process that runs the program at `path`; 0 when none does.
unsigned long ProcessOf(const std::string& path) {
#ifdef _WIN32
  std::wstring want = Widen(path);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD found = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snapshot, &e); more && !found;
       more = Process32NextW(snapshot, &e)) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[32768];
    DWORD n = static_cast<DWORD>(std::size(image));
    if (QueryFullProcessImageNameW(p, 0, image, &n) &&
        CompareStringOrdinal(image, static_cast<int>(n), want.data(), static_cast<int>(want.size()),
                             TRUE) == CSTR_EQUAL)
      found = e.th32ProcessID;
    CloseHandle(p);
  }
  CloseHandle(snapshot);
  return found;
#else
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == path) return std::stoul(name);
  }
  return 0;
#endif
}

// The memory of process `pid`'s own that is as large as the start reserve or
// larger, one line for each piece: on Windows each allocation with that
// much committed to private read-write pages, which is what counts against
// the commit limit; on Linux each private anonymous read-write mapping of
// that size, which is what counts against an address-space limit.
std::vector<std::string> ReserveSizedMemory(unsigned long pid) {
  std::vector<std::string> found;
#ifdef _WIN32
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!p) {
    ADD_FAILURE() << "OpenProcess " << pid << ": error " << GetLastError();
    return found;
  }
  std::map<void*, size_t> committed;  // by allocation
  MEMORY_BASIC_INFORMATION m{};
  for (char* at = nullptr; VirtualQueryEx(p, at, &m, sizeof m) == sizeof m;
       at = static_cast<char*>(m.BaseAddress) + m.RegionSize)
    if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE && m.Protect == PAGE_READWRITE)
      committed[m.AllocationBase] += m.RegionSize;
  CloseHandle(p);
  for (auto [base, size] : committed)
    if (size >= kStartReserve) {
      std::ostringstream line;
      line << base << ": " << size << " bytes committed";
      found.push_back(line.str());
    }
#else
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_TRUE(maps) << "no memory map of process " << pid;
  for (std::string line; std::getline(maps, line);) {
    // start-end perms offset device inode [path]
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    size_t size = std::stoull(range.substr(dash + 1), nullptr, 16) -
                  std::stoull(range.substr(0, dash), nullptr, 16);
    if (perms == "rw-p" && inode == "0" && path.empty() && size >= kStartReserve)
      found.push_back(line);
  }
#endif
  return found;
}

// Polls `done` every few milliseconds for up to 30 seconds; whether it held.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return false;
}

// The memory held back for the way to the start is given back once the
// worker has started: while the worker runs, it is memory that the capture
// may need. Seen in the launcher's own memory, held at its first allocation
// (where the reserve must show, or the check would prove nothing) and while
// the worker pauses before it writes.
TEST(LauncherShortOfMemoryTest, TheStartReserveIsGivenBackOnceTheWorkerRuns) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "the sanitizers map memory of their own, as large as the reserve and larger";
  Installation inst("install", "reporting_worker", "launcher_faults");
  inst.Add("e1", Kind::Verified);
  const std::string report = inst.Root() / "faults-report";
  std::vector<std::string> env = {"TEST_FAULTS=malloc:delay3000:1", "TEST_FAULTS_REPORT=" + report,
                                  "TEST_WORKER_PAUSE_MS=3000", "TEST_WORKER_STDOUT=out",
                                  "TEST_WORKER_EXIT=0"};
  AddSystemRoot(env);
  Outcome o;
  std::vector<std::string> held, running;
  {
    testing_support::Thread run(
        [&] { o = inst.Run(testing_support::Launch().EnvAlone(env).Limit(60s)); });
    unsigned long pid = 0;
    ASSERT_TRUE(Eventually([&] {
      return testing_support::ReadFile(report).find("held malloc 1\n") != std::string::npos &&
             (pid = ProcessOf(inst.Launcher())) != 0;
    })) << "the launcher was not held at its first allocation";
    held = ReserveSizedMemory(pid);
    ASSERT_TRUE(Eventually([&] { return inst.WorkerReport().has_value(); }))
        << "the worker did not run";
    running = ReserveSizedMemory(pid);
  }
  EXPECT_EQ(held.size(), 1u) << "the reserve is not seen before the start: "
                             << testing::PrintToString(held);
  EXPECT_EQ(running, std::vector<std::string>{}) << "still held while the worker runs";
  EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + WorkerPath("e1")),
                                                 Entry("Worker succeeded")}))
      << o.log;
}

#ifndef _WIN32
// Memory that stays short from the launcher's first allocation on, with a
// command line large enough that the way to the start cannot do without
// more (it holds the arguments four times over: as the launcher's, as the
// worker's, in the command's description and in the failure text drafted
// before the start): the start reserve, given back at the first failure,
// is what the rest of the run has, and it suffices. The shortage is an
// address-space limit on the launcher's data (RLIMIT_DATA) at what it uses
// then, set while its first allocation is held; it reaches the worker as
// well, whose use is smaller.
TEST(LauncherShortOfMemoryTest, MemoryShortFromTheFirstAllocationOnLeavesACleanRun) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "the sanitizers replace the allocation functions themselves";
  Installation inst("install", "mode_worker", "launcher_faults");
  inst.Add("e1", Kind::Verified);
  const std::string report = inst.Root() / "faults-report";
  // Held long enough to set the limit; every later allocation is marked.
  const std::vector<std::string> env = {"TEST_FAULTS=malloc:delay2000:1,malloc:delay0:2:0",
                                        "TEST_FAULTS_REPORT=" + report};
  std::vector<std::string> args = {"ok"};
  for (char c : {'a', 'b', 'c', 'd'}) args.push_back(std::string(64 * 1024, c));
  Outcome o;
  {
    testing_support::Thread run(
        [&] { o = inst.Run(testing_support::Launch().Args(args).EnvAlone(env).Limit(60s)); });
    unsigned long pid = 0;
    ASSERT_TRUE(Eventually([&] {
      return testing_support::ReadFile(report) == "held malloc 1\n" &&
             (pid = ProcessOf(inst.Launcher())) != 0;
    })) << "the launcher was not held at its first allocation";
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    unsigned long long dataKiB = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmData:")) dataKiB = std::stoull(line.substr(7));
    ASSERT_GT(dataKiB, 0u);
    rlimit limit{dataKiB * 1024, dataKiB * 1024};
    ASSERT_EQ(prlimit(static_cast<pid_t>(pid), RLIMIT_DATA, &limit, nullptr), 0) << errno;
    // Set while the launcher was still held: its next allocation is not made yet.
    ASSERT_EQ(testing_support::ReadFile(report), "held malloc 1\n");
  }
  EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + WorkerPath("e1")),
                                                 Entry("Worker succeeded")}))
      << o.log.substr(0, 500);
}
#endif

}  // namespace
