// End-to-end tests of the Windows launcher when the system calls that it
// makes to run the worker fail: its test build (launcher_faults, which
// carries the fault injector of faults.h) in a temporary installation, with
// the reporting worker writing more than the pipes hold to both streams. The
// counterpart of the POSIX table in launcher_hostile_test.cpp. Every run has
// a time limit, so that a launcher that hangs fails its row instead of the
// whole test, and every row checks that no worker is left running.
#include <windows.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "installation.h"
#include "testing.h"
#include "windows/console.h"
#include "windows/processes.h"
#include "windows/utf.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Entry;
using testing_support::FaultsInstallation;
using testing_support::FloodText;
using testing_support::Installation;
using testing_support::Kind;
using testing_support::Launch;
using testing_support::Lost;
using testing_support::Outcome;
using testing_support::ParseNotice;
using testing_support::ProcessRuns;
using testing_support::Quoted;
using testing_support::Report;
using testing_support::RunningProgram;
using testing_support::SameBytes;
using testing_support::StreamShown;
using testing_support::Trace;
using testing_support::TraceRun;
using testing_support::WorkerLeftRunning;
using testing_support::WorkerPath;

const std::string kWorkerPath = WorkerPath("e1");
// Per stream: more than a pipe holds (1 MiB), so that the worker is held up
// whenever the launcher does not read, and more than the log sink joins into
// one write, so that the outcome entry goes out in pieces.
constexpr size_t kFlood = 1536 * 1024;
constexpr auto kTimeLimit = 30s;

std::string FailedEntry(const std::string& reason, const std::string& out, const std::string& err) {
  return Entry("Worker failed: Command " + kWorkerPath + ". Err: " + reason + ". Stdout: " + out +
               ". Stderr: " + err);
}

std::vector<std::string> FloodingWorker(const std::string& code) {
  return {"TEST_WORKER_FLOOD=" + std::to_string(kFlood), "TEST_WORKER_EXIT=" + code};
}

// The check above sees a worker that runs, whether it has reported itself
// or never got to.
TEST(LauncherFaultsTest, WorkerLeftRunningIsSeen) {
  for (bool suspended : {true, false}) {
    SCOPED_TRACE(suspended ? "suspended before it reported" : "running after it reported");
    FaultsInstallation inst;
    SetEnvironmentVariableW(L"TEST_WORKER_PAUSE_MS", L"20000");
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring app = Widen(inst.Worker()), line = L"worker", dir = Widen(inst.Dir());
    bool made = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                               suspended ? CREATE_SUSPENDED : 0, nullptr, dir.c_str(), &si, &pi);
    SetEnvironmentVariableW(L"TEST_WORKER_PAUSE_MS", nullptr);
    ASSERT_TRUE(made);
    CloseHandle(pi.hThread);
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !suspended && !inst.WorkerReport() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(inst.WorkerReport().has_value(), !suspended);
    EXPECT_EQ(WorkerLeftRunning(inst),
              "the worker (process " + std::to_string(pi.dwProcessId) + ") runs on");
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0) << "it was not ended";
    CloseHandle(pi.hProcess);
  }
}

// Whether the report says that `call` was made to fail.
bool Fired(const std::vector<std::string>& report, const std::string& call) {
  return std::any_of(report.begin(), report.end(),
                     [&](const std::string& l) { return l.starts_with("fired " + call + " "); });
}

// Where a row counts its occurrence from.
enum class From { kRun, kStart };

// One rule of a row: `call` fails with `error` from its `at`-th occurrence
// after `from` on, for `count` occurrences (0: every one from there).
struct Fault {
  std::string call;
  int error;
  unsigned long at = 1;
  unsigned long count = 1;
  From from = From::kRun;
};

enum class Expect {
  kClean,           // the entries of a run without the fault
  kStartFailed,     // "start PATH: <step>: <message>", no output, the worker never ran
  kNotEnded,        // as kStartFailed, and the worker, which cannot be ended, is named
                    // by its process id: it runs on, suspended
  kReadFailed,      // the real status, then the failed read of `detail`
  kWaitFailed,      // "waiting for the exit failed: <message>", all the output
  kCannotContinue,  // "Unable to continue: out of memory" after "Running:"
  kOutputLost,      // the notice of lost output, then the real status with each
                    // stream's beginning and end
  kRunningLost,     // the outcome entry alone
  kOutcomeCut,      // "Running:", then a part of the outcome entry: its beginning
  kNoLog,           // no entry at all
};

struct Row {
  std::string name;
  std::vector<Fault> faults;  // the first is the one the row is about
  Expect expect;
  // kStartFailed: the step ("" for the program's own loading); kReadFailed:
  // the stream whose read fails ("stdout", "stderr"), "either" or "both".
  std::string detail = {};
  // The message expected for the first fault's error; empty: the system's.
  std::string message = {};
  std::string exitCode = "3";
  // The worker's environment; empty: FloodingWorker(exitCode).
  std::vector<std::string> worker = {};
};

std::string RulesFor(const Row& row, const Trace& t) {
  std::string rules;
  for (const Fault& f : row.faults) {
    const auto& before = f.from == From::kRun ? t.beforeRun : t.beforeStart;
    auto it = before.find(f.call);
    unsigned long first = (it == before.end() ? 0 : it->second) + f.at;
    rules += (rules.empty() ? "" : ",") + f.call + ":" + std::to_string(f.error) + ":" +
             std::to_string(first) + ":" + std::to_string(f.count);
  }
  return rules;
}

struct RowRun {
  Outcome o;
  std::vector<std::string> report;
  std::optional<Report> worker;
  std::string leftRunning;
};

// Runs `rows` a few at a time (each run mostly waits on Wine), each in an
// installation of its own.
std::vector<RowRun> RunRows(const std::vector<Row>& rows, const Trace& t) {
  std::vector<RowRun> runs(rows.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < rows.size();) {
      FaultsInstallation inst;
      const std::vector<std::string> worker =
          rows[i].worker.empty() ? FloodingWorker(rows[i].exitCode) : rows[i].worker;
      runs[i].o = inst.RunWith(RulesFor(rows[i], t), worker, kTimeLimit);
      runs[i].report = inst.FaultsReport();
      runs[i].worker = inst.WorkerReport();
      runs[i].leftRunning = WorkerLeftRunning(inst);
    }
  };
  std::vector<testing_support::Thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back(work);
  for (testing_support::Thread& th : threads) th.Join();
  return runs;
}

// Checks the failure entry `e` of a run whose read of `which` failed with
// `message` after the worker exited with `code`: the stream whose read
// failed keeps what came before the failure, a part of its beginning; the
// other stream, when its reads went through, is whole.
void ExpectReadFailed(const std::string& e, const std::string& code, const std::string& which,
                      const std::string& message) {
  const std::string head = "Worker failed: Command " + kWorkerPath + ". Err: exit status " + code;
  const std::string out = "; reading stdout failed: " + message;
  const std::string err = "; reading stderr failed: " + message;
  ASSERT_TRUE(e.starts_with(head)) << e.substr(0, 300);
  std::string_view rest = std::string_view(e).substr(head.size());
  bool outFailed = rest.starts_with(out);
  if (outFailed) rest.remove_prefix(out.size());
  bool errFailed = rest.starts_with(err);
  if (errFailed) rest.remove_prefix(err.size());
  if (which == "both") {
    EXPECT_TRUE(outFailed && errFailed) << e.substr(0, 300);
  } else if (which == "either") {
    EXPECT_TRUE(outFailed != errFailed) << e.substr(0, 300);
  } else {
    EXPECT_TRUE(which == "stdout" ? outFailed && !errFailed : errFailed && !outFailed)
        << e.substr(0, 300);
  }
  ASSERT_TRUE(rest.starts_with(". Stdout: ")) << e.substr(0, 300);
  rest.remove_prefix(10);
  size_t mark = rest.find(". Stderr: ");
  ASSERT_NE(mark, std::string_view::npos);
  ASSERT_TRUE(rest.ends_with(testing_support::kLineEnd));
  std::string keptOut(rest.substr(0, mark));
  std::string keptErr(
      rest.substr(mark + 10, rest.size() - mark - 10 - testing_support::kLineEnd.size()));
  struct Stream {
    const char* name;
    bool failed;
    const std::string& kept;
    char tag;
  };
  for (const Stream& s :
       {Stream{"stdout", outFailed, keptOut, 'O'}, Stream{"stderr", errFailed, keptErr, 'E'}}) {
    SCOPED_TRACE(s.name);
    const std::string all = FloodText(s.tag, kFlood);
    if (s.failed) {
      EXPECT_LT(s.kept.size(), kFlood);
      EXPECT_TRUE(SameBytes(s.kept, all.substr(0, s.kept.size())));
    } else {
      EXPECT_TRUE(SameBytes(s.kept, all));
    }
  }
}

void CheckRow(const Row& row, const RowRun& r, const std::vector<std::string>& clean) {
  const Outcome& o = r.o;
  EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
  if (row.expect != Expect::kNotEnded) {
    EXPECT_EQ(r.leftRunning, "");
  }
  for (const Fault& f : row.faults)
    EXPECT_TRUE(Fired(r.report, f.call))
        << f.call << " was not made to fail: the row proves nothing";
  // Anything but a worker that exited with 0, its output read whole and
  // its outcome told, is a failure.
  int status = row.exitCode == "0" && row.expect == Expect::kClean ? 0 : 1;
  EXPECT_EQ(o.status, status) << o.statusText;

  // A start's failure gives the message the program's path where it has a
  // place for a name.
  const bool started = row.expect == Expect::kStartFailed || row.expect == Expect::kNotEnded;
  const std::string message = row.message.empty()
                                  ? SystemMessage(row.faults[0].error, started ? kWorkerPath : "")
                                  : row.message;
  // A system message's own full stop is not the entry's.
  for (const std::string& e : o.entries) EXPECT_EQ(e.find(".. "), std::string::npos) << e;
  const std::string running = Entry("Running: " + kWorkerPath);
  const std::string all =
      FailedEntry("exit status " + row.exitCode, FloodText('O', kFlood), FloodText('E', kFlood));
  switch (row.expect) {
    case Expect::kClean: {
      ASSERT_EQ(o.entries.size(), clean.size()) << o.log.substr(0, 300);
      for (size_t i = 0; i < clean.size(); ++i) EXPECT_TRUE(SameBytes(o.entries[i], clean[i]));
      break;
    }
    case Expect::kStartFailed: {
      std::string step = row.detail.empty() ? "" : row.detail + ": ";
      EXPECT_EQ(o.entries,
                (std::vector<std::string>{
                    running, FailedEntry("start " + kWorkerPath + ": " + step + message, "", "")}));
      EXPECT_FALSE(r.worker) << "the worker ran";
      // Only its resumption comes after the child is made.
      bool made = std::find(r.report.begin(), r.report.end(), "started") != r.report.end();
      EXPECT_EQ(made, row.detail == "resume");
      break;
    }
    case Expect::kNotEnded: {
      // Found by the check for a worker left, which ends it; the entry names
      // the same process.
      const std::string prefix = "the worker (process ", suffix = ") runs on";
      ASSERT_TRUE(r.leftRunning.starts_with(prefix) && r.leftRunning.ends_with(suffix))
          << "no worker was left: [" << r.leftRunning << "]";
      const std::string pid =
          r.leftRunning.substr(prefix.size(), r.leftRunning.size() - prefix.size() - suffix.size());
      EXPECT_EQ(
          o.entries,
          (std::vector<std::string>{
              running, FailedEntry("start " + kWorkerPath + ": " + row.detail + ": " + message +
                                       "; the worker (process " + pid + ") could not be ended: " +
                                       SystemMessage(ERROR_ACCESS_DENIED),
                                   "", "")}));
      EXPECT_FALSE(r.worker) << "the worker ran";
      break;
    }
    case Expect::kReadFailed:
      ASSERT_EQ(o.entries.size(), 2u) << o.log.substr(0, 300);
      EXPECT_EQ(o.entries[0], running);
      ExpectReadFailed(o.entries[1], row.exitCode, row.detail, message);
      break;
    case Expect::kWaitFailed:
      ASSERT_EQ(o.entries.size(), 2u) << o.log.substr(0, 300);
      EXPECT_EQ(o.entries[0], running);
      EXPECT_TRUE(
          SameBytes(o.entries[1], FailedEntry("waiting for the exit failed: " + message,
                                              FloodText('O', kFlood), FloodText('E', kFlood))));
      break;
    case Expect::kCannotContinue:
      EXPECT_EQ(o.entries,
                (std::vector<std::string>{running, Entry("Unable to continue: out of memory")}));
      break;
    case Expect::kOutputLost: {
      ASSERT_EQ(o.entries.size(), 3u) << o.log.substr(0, 300);
      EXPECT_EQ(o.entries[0], running);
      std::optional<Lost> out, err;
      ASSERT_TRUE(ParseNotice(o.entries[1], out, err));
      ASSERT_TRUE(out && err) << o.entries[1];
      EXPECT_TRUE(SameBytes(o.entries[2], FailedEntry("exit status " + row.exitCode,
                                                      Quoted(FloodText('O', kFlood), *out),
                                                      Quoted(FloodText('E', kFlood), *err))));
      break;
    }
    case Expect::kRunningLost:
      ASSERT_EQ(o.entries.size(), 1u) << o.log.substr(0, 300);
      EXPECT_TRUE(SameBytes(o.entries[0], all));
      break;
    case Expect::kOutcomeCut:
      // Written up to the failed write and no further: no piece of it is
      // missing in the middle, and nothing else follows.
      ASSERT_EQ(o.entries.size(), 2u) << o.log.substr(0, 300);
      EXPECT_EQ(o.entries[0], running);
      EXPECT_LT(o.entries[1].size(), all.size());
      EXPECT_TRUE(SameBytes(o.entries[1], all.substr(0, o.entries[1].size())));
      break;
    case Expect::kNoLog: EXPECT_EQ(o.log, ""); break;
  }
}

// Realistic errors of the calls on the run path.
constexpr int kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
constexpr int kNoResources = ERROR_NO_SYSTEM_RESOURCES;
constexpr int kDenied = ERROR_ACCESS_DENIED;
constexpr int kBadHandle = ERROR_INVALID_HANDLE;
constexpr int kDevice = ERROR_IO_DEVICE;
constexpr int kTooMany = ERROR_TOO_MANY_OPEN_FILES;
constexpr int kNoQuota = ERROR_NOT_ENOUGH_QUOTA;
constexpr int kNotSupported = ERROR_NOT_SUPPORTED;
// ERROR_VIRUS_INFECTED: a program that anti-virus software keeps from running.
constexpr int kBlocked = 225;

// Every call of the run path, from the start of the worker to the outcome
// in the log, failing at its first occurrence, at a later one and at every
// one: never a false success, the real outcome named with the failure, a
// failed step of the start named, no hang, no worker left behind.
TEST(LauncherFaultsTest, EveryCallOnTheRunPathCanFailAndIsNeverHidden) {
  // On a console of its own, as a launcher of a service usually is: the
  // launcher then waits for the worker to join it.
  testing_support::UseOwnConsole();
  const Fault noSecondThread{"CreateThread", kNoMemory, 1, 0};
  const Fault noConsoleList{"GetConsoleProcessList", kNoMemory, 1, 0};
  // Nor the console's screen buffer, asked when the list cannot be had: then
  // there is taken to be no console. The files that the run opens after the
  // first, NUL.
  const Fault noConsoleScreen{"CreateFileW", kDenied, 2, 0};
  const std::vector<Row> rows = {
      // The start: each step names itself.
      {"open NUL, first", {{"CreateFileW", kTooMany}}, Expect::kStartFailed, "open NUL"},
      {"open NUL, every", {{"CreateFileW", kDenied, 1, 0}}, Expect::kStartFailed, "open NUL"},
      {"pipe, first", {{"CreatePipe", kNoResources}}, Expect::kStartFailed, "pipe"},
      {"pipe, second", {{"CreatePipe", kNoQuota, 2}}, Expect::kStartFailed, "pipe"},
      {"pipe, every", {{"CreatePipe", kNoMemory, 1, 0}}, Expect::kStartFailed, "pipe"},
      {"pipe end inheritable, first",
       {{"SetHandleInformation", kDenied}},
       Expect::kStartFailed,
       "pipe"},
      {"pipe end inheritable, second",
       {{"SetHandleInformation", kBadHandle, 2}},
       Expect::kStartFailed,
       "pipe"},
      {"pipe end inheritable, every",
       {{"SetHandleInformation", kNoResources, 1, 0}},
       Expect::kStartFailed,
       "pipe"},
      {"job, first", {{"CreateJobObjectW", kNoMemory}}, Expect::kStartFailed, "job"},
      {"job, every", {{"CreateJobObjectW", kDenied, 1, 0}}, Expect::kStartFailed, "job"},
      {"job limits, first", {{"SetInformationJobObject", kDenied}}, Expect::kStartFailed, "job"},
      {"job limits, every",
       {{"SetInformationJobObject", kNoResources, 1, 0}},
       Expect::kStartFailed,
       "job"},
      {"attribute list size, first",
       {{"InitializeProcThreadAttributeList", kNoMemory}},
       Expect::kStartFailed,
       "attribute list"},
      {"attribute list, second",
       {{"InitializeProcThreadAttributeList", kNoMemory, 2}},
       Expect::kStartFailed,
       "attribute list"},
      {"attribute list, every",
       {{"InitializeProcThreadAttributeList", kNoResources, 1, 0}},
       Expect::kStartFailed,
       "attribute list"},
      {"handle list, first",
       {{"UpdateProcThreadAttribute", kNoMemory}},
       Expect::kStartFailed,
       "attribute list"},
      // The job is the launcher's own addition and never costs the run.
      // Where the system refuses the job list (before Windows 10) or the
      // start with it fails for any reason (no page names the error of a
      // job that cannot be applied), the launcher goes into the job itself
      // and the worker is born in it; where the launcher cannot, the
      // suspended worker is put into it; where the job cannot be made to
      // hold the worker, or to let the worker's children go, or neither
      // assignment is had (inside a job that takes no job of ours), the
      // worker runs without it. A start that fails without the list as
      // well is the program's own failure.
      {"job list refused", {{"UpdateProcThreadAttribute", kNotSupported, 2}}, Expect::kClean},
      {"job list, second",
       {{"UpdateProcThreadAttribute", ERROR_INVALID_PARAMETER, 2}},
       Expect::kClean},
      {"job list refused, and the launcher's own assignment",
       {{"AssignProcessToJobObject", kDenied}, {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kClean},
      {"job list refused, and every assignment",
       {{"AssignProcessToJobObject", kDenied, 1, 0},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kClean},
      {"job list refused, and the job's hold on the worker",
       {{"SetInformationJobObject", kNoResources, 2},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kClean},
      {"job list refused, and letting the worker's children go",
       {{"SetInformationJobObject", kNoResources, 3},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kClean},
      // The start's own error is the first start's; the second's, where it
      // differs, is named after it.
      {"start with the job list blocked, then the program not found",
       {{"CreateProcessW", kBlocked}, {"CreateProcessW", ERROR_FILE_NOT_FOUND, 2}},
       Expect::kStartFailed,
       "",
       SystemMessage(kBlocked, kWorkerPath) + "; started again without the job list: " +
           SystemMessage(ERROR_FILE_NOT_FOUND, kWorkerPath)},
      {"start with the job list and without: not found",
       {{"CreateProcessW", ERROR_FILE_NOT_FOUND, 1, 2}},
       Expect::kStartFailed,
       ""},
      {"start with the job list denied, then an invalid parameter",
       {{"CreateProcessW", kDenied}, {"CreateProcessW", ERROR_INVALID_PARAMETER, 2}},
       Expect::kStartFailed,
       "",
       SystemMessage(kDenied, kWorkerPath) + "; started again without the job list: " +
           SystemMessage(ERROR_INVALID_PARAMETER, kWorkerPath)},
      // A message with a place for the program's name.
      {"create the process: not a program, every",
       {{"CreateProcessW", ERROR_BAD_EXE_FORMAT, 1, 0}},
       Expect::kStartFailed,
       ""},
      {"start with the job list denied", {{"CreateProcessW", kDenied}}, Expect::kClean},
      {"start with the job list: invalid parameter",
       {{"CreateProcessW", ERROR_INVALID_PARAMETER}},
       Expect::kClean},
      {"start with the job list: not supported",
       {{"CreateProcessW", kNotSupported}},
       Expect::kClean},
      // As Wine fails a start now and then.
      {"start with the job list: internal error",
       {{"CreateProcessW", ERROR_INTERNAL_ERROR}},
       Expect::kClean},
      {"start with the job list: no memory", {{"CreateProcessW", kNoMemory}}, Expect::kClean},
      {"start with the job list denied, and the assignment",
       {{"AssignProcessToJobObject", kDenied}, {"CreateProcessW", kDenied}},
       Expect::kClean},
      {"start with the job list and without, denied",
       {{"CreateProcessW", kDenied, 1, 2}},
       Expect::kStartFailed,
       ""},
      {"start with the job list and without, internal error",
       {{"CreateProcessW", ERROR_INTERNAL_ERROR, 1, 2}},
       Expect::kStartFailed,
       ""},
      {"attributes, every",
       {{"UpdateProcThreadAttribute", kNoMemory, 1, 0}},
       Expect::kStartFailed,
       "attribute list"},
      {"environment, first",
       {{"GetEnvironmentStringsW", kNoMemory}},
       Expect::kStartFailed,
       "environment"},
      {"environment, every",
       {{"GetEnvironmentStringsW", kNoResources, 1, 0}},
       Expect::kStartFailed,
       "environment"},
      {"current directory, first",
       {{"GetCurrentDirectoryW", kNoMemory}},
       Expect::kStartFailed,
       "current directory"},
      {"current directory, second",
       {{"GetCurrentDirectoryW", kDenied, 2}},
       Expect::kStartFailed,
       "current directory"},
      {"current directory, every",
       {{"GetCurrentDirectoryW", kNoResources, 1, 0}},
       Expect::kStartFailed,
       "current directory"},
      {"create the process, every",
       {{"CreateProcessW", kNoResources, 1, 0}},
       Expect::kStartFailed,
       ""},
      {"resume, first", {{"ResumeThread", kDenied}}, Expect::kStartFailed, "resume"},
      // A child that cannot be terminated is ended by closing its job; in
      // a job that holds the launcher too, which is never closed, it is
      // left to the launcher's end.
      {"resume, and the child cannot be terminated",
       {{"ResumeThread", kNoResources}, {"TerminateProcess", kDenied, 1, 0}},
       Expect::kStartFailed,
       "resume"},
      {"resume, the child cannot be terminated, and the launcher is in its job",
       {{"ResumeThread", kNoResources},
        {"TerminateProcess", kDenied, 1, 0},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kStartFailed,
       "resume"},
      // The job that holds the launcher cannot be set to let the worker's
      // children go again: the worker stays in it, and is left to the
      // launcher's end like any other there.
      {"resume and terminate, the launcher in its job, which cannot let children go",
       {{"ResumeThread", kNoResources},
        {"TerminateProcess", kDenied, 1, 0},
        {"SetInformationJobObject", kNoResources, 3},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kStartFailed,
       "resume"},
      // Nor be set to hold the worker at its birth: the worker is put into it.
      {"resume and terminate, the launcher in its job, which cannot hold the worker",
       {{"ResumeThread", kNoResources},
        {"TerminateProcess", kDenied, 1, 0},
        {"SetInformationJobObject", kNoResources, 2},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kStartFailed,
       "resume"},
      // The launcher kept out of its job: the worker is put into it, which
      // is closed.
      {"resume and terminate, the launcher kept out of its job",
       {{"ResumeThread", kNoResources},
        {"TerminateProcess", kDenied, 1, 0},
        {"AssignProcessToJobObject", kDenied},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kStartFailed,
       "resume"},
      // In no job of the launcher's, a worker that cannot be terminated is
      // beyond its reach: the entry names it.
      {"resume and terminate, every assignment refused",
       {{"ResumeThread", kNoResources},
        {"TerminateProcess", kDenied, 1, 0},
        {"AssignProcessToJobObject", kDenied, 1, 0},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kNotEnded,
       "resume"},
      {"resume and terminate, the launcher in its job, which can neither hold nor take the worker",
       {{"ResumeThread", kNoResources},
        {"TerminateProcess", kDenied, 1, 0},
        {"SetInformationJobObject", kNoResources, 2},
        {"AssignProcessToJobObject", kDenied, 2},
        {"UpdateProcThreadAttribute", kNotSupported, 2}},
       Expect::kNotEnded,
       "resume"},
      {"resume and terminate, the start with the job list denied, every assignment refused",
       {{"ResumeThread", kDenied},
        {"TerminateProcess", kDenied, 1, 0},
        {"AssignProcessToJobObject", kDenied, 1, 0},
        {"CreateProcessW", kDenied}},
       Expect::kNotEnded,
       "resume"},
      // Memory for the start: the reserve given back once saves a failed
      // allocation; twice, the first allocations being those of the
      // failure text drafted before the start, or always, the launcher
      // cannot go on.
      {"allocation for the start, once", {{"malloc", ENOMEM}}, Expect::kClean},
      {"allocation for the start, twice", {{"malloc", ENOMEM, 1, 2}}, Expect::kCannotContinue},
      {"allocation for the start, every", {{"malloc", ENOMEM, 1, 0}}, Expect::kCannotContinue},

      // Whether there is a console to start the worker on: a console list
      // that cannot be had is asked again of the console, whose screen
      // buffer opens, and the worker starts on ours (the wait for it to join
      // then goes on).
      {"console list, the start's", {{"GetConsoleProcessList", kNoMemory}}, Expect::kClean},
      // With no screen buffer either, there is taken to be none: the worker
      // gets a console of its own without a window.
      {"console list and screen buffer", {noConsoleList, noConsoleScreen}, Expect::kClean},
      // Waiting for the worker to join the console.
      {"console list, the wait's first", {{"GetConsoleProcessList", kNoMemory, 2}}, Expect::kClean},
      {"console list, every", {noConsoleList}, Expect::kClean},

      // Draining the output.
      {"drain thread, first", {{"CreateThread", kNoMemory}}, Expect::kClean},
      {"drain thread, every", {noSecondThread}, Expect::kClean},
      {"read, first", {{"ReadFile", kDevice}}, Expect::kReadFailed, "either"},
      {"read, later", {{"ReadFile", kNoResources, 40}}, Expect::kReadFailed, "either"},
      {"read, every", {{"ReadFile", kDevice, 1, 0}}, Expect::kReadFailed, "both"},
      {"read, every from a later one",
       {{"ReadFile", kBadHandle, 40, 0}},
       Expect::kReadFailed,
       "both"},
      {"read, every, worker exits 0",
       {{"ReadFile", kDevice, 1, 0}},
       Expect::kReadFailed,
       "both",
       "",
       "0"},
      {"one thread: read, first",
       {{"ReadFile", kDevice}, noSecondThread},
       Expect::kReadFailed,
       "either"},
      {"one thread: read, every",
       {{"ReadFile", kNoResources, 1, 0}, noSecondThread},
       Expect::kReadFailed,
       "both"},
      {"one thread: peek, first",
       {{"PeekNamedPipe", kDevice}, noSecondThread},
       Expect::kReadFailed,
       "stdout"},
      {"one thread: peek, every",
       {{"PeekNamedPipe", kNoResources, 1, 0}, noSecondThread},
       Expect::kReadFailed,
       "both"},
      {"capture allocation, once", {{"HeapAlloc", ENOMEM, 1, 1, From::kStart}}, Expect::kClean},
      // Nothing but the capture asks for memory once the worker runs: with
      // none to be had, each stream keeps its beginning and end, and the
      // worker's real outcome is told.
      {"capture allocation, every",
       {{"HeapAlloc", ENOMEM, 1, 0, From::kStart}},
       Expect::kOutputLost},

      // Waiting for the end: with no console the waits are the drain
      // thread's end, then the worker's.
      {"wait for the drain thread",
       {{"WaitForSingleObject", kBadHandle}, noConsoleList, noConsoleScreen},
       Expect::kClean},
      {"wait for the exit",
       {{"WaitForSingleObject", kBadHandle, 2}, noConsoleList, noConsoleScreen},
       Expect::kWaitFailed},
      {"every wait", {{"WaitForSingleObject", kDenied, 1, 0}}, Expect::kWaitFailed},
      {"exit code, first", {{"GetExitCodeProcess", kDenied}}, Expect::kWaitFailed},
      {"exit code, every, worker exits 0",
       {{"GetExitCodeProcess", kBadHandle, 1, 0}},
       Expect::kWaitFailed,
       "",
       "",
       "0"},

      // The message of a failure that the system cannot word.
      {"message of a failed read",
       {{"FormatMessageW", ERROR_MR_MID_NOT_FOUND, 1, 0}, {"ReadFile", kDevice}},
       Expect::kReadFailed,
       "either",
       "system error " + std::to_string(kDevice)},

      // The log.
      {"log write, first", {{"WriteFile", kNoResources}}, Expect::kRunningLost},
      {"log write, later", {{"WriteFile", kDevice, 5}}, Expect::kOutcomeCut},
      {"log write, every", {{"WriteFile", kBadHandle, 1, 0}}, Expect::kNoLog},
  };

  std::set<std::string> calls = {"WriteFile"};
  for (const Row& row : rows)
    for (const Fault& f : row.faults) calls.insert(f.call);
  Trace t = TraceRun(calls, FloodingWorker("3"));

  FaultsInstallation reference;
  Outcome clean = reference.RunWith("", FloodingWorker("3"), kTimeLimit);
  ASSERT_EQ(clean.status, 1);
  ASSERT_EQ(clean.entries.size(), 2u);
  ASSERT_TRUE(SameBytes(clean.entries[1], FailedEntry("exit status 3", FloodText('O', kFlood),
                                                      FloodText('E', kFlood))));

  std::vector<RowRun> runs = RunRows(rows, t);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + " (" + RulesFor(rows[i], t) + ")");
    CheckRow(rows[i], runs[i], clean.entries);
  }
}

// A worker.exe that is not a program fails both starts alike: the entry
// names the system's error once, with the program's path where the message
// has a place for a name, and without the message's own full stop.
TEST(LauncherFaultsTest, AWorkerThatIsNotAProgramIsNamedInTheSystemsMessage) {
  FaultsInstallation inst;
  testing_support::WriteFile(inst.Worker(), "echo this is no program\r\n");
  // What the system answers a start of the file.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring app = Widen(inst.Worker()), line = L"worker";
  bool made = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &si, &pi);
  const int code = static_cast<int>(GetLastError());
  if (made) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  ASSERT_FALSE(made) << "the system started the file";
  Outcome o = inst.RunWith("", {}, kTimeLimit);
  EXPECT_FALSE(o.hung);
  EXPECT_EQ(o.status, 1) << o.statusText;
  const std::string message = SystemMessage(code, kWorkerPath);
  EXPECT_EQ(o.entries, (std::vector<std::string>{
                           Entry("Running: " + kWorkerPath),
                           FailedEntry("start " + kWorkerPath + ": " + message, "", "")}))
      << "error " << code;
  EXPECT_EQ(message.find("%1"), std::string::npos) << message;
  for (const std::string& e : o.entries) EXPECT_EQ(e.find(".. "), std::string::npos) << e;
  EXPECT_EQ(WorkerLeftRunning(inst), "");
}

// With no second thread to be had, both streams are drained by turns on one.
// A pipe is given up only after 100 failures in a row: failures that peeks
// which find nothing, or reads that go through, break up leave it open
// however many there are in all, so the worker, which here ends at once
// with 90 when a write fails, writes on to its end.
TEST(LauncherFaultsTest, OneThreadDrainGivesAPipeUpOnlyAfterAHundredFailuresInARow) {
  testing_support::UseOwnConsole();
  const std::string failed = SystemMessage(kDevice);
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::vector<std::string> worker;
    std::string reason;
  } cases[] = {
      // The peeks alternate between the streams: 60 failures of each, one
      // peek each that finds nothing (the worker is quiet for a while), 60
      // more failures.
      {"peeks that find nothing between failed ones",
       {{"PeekNamedPipe", kDevice, 1, 120}, {"PeekNamedPipe", kDevice, 123, 120}},
       {"TEST_WORKER_PAUSE_MS=3000", "TEST_WORKER_STDOUT=late", "TEST_WORKER_STDERR=late"},
       "exit status 3; reading stdout failed: " + failed + "; reading stderr failed: " + failed},
      // Only standard output carries bytes, so every read is its: 60
      // failures, one read that goes through, 60, one, 60.
      {"reads that go through between failed ones",
       {{"ReadFile", kDevice, 1, 60},
        {"ReadFile", kDevice, 62, 60},
        {"ReadFile", kDevice, 123, 60}},
       {"TEST_WORKER_FLOOD=" + std::to_string(2 << 20), "TEST_WORKER_FLOOD_ONLY=stdout"},
       "exit status 3; reading stdout failed: " + failed},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.faults.push_back({"CreateThread", kNoMemory, 1, 0});
    c.worker.insert(c.worker.end(), {"TEST_WORKER_EXIT=3", "TEST_WORKER_WRITE_FAILED=90"});
    std::set<std::string> calls = {"WriteFile"};
    for (const Fault& f : c.faults) calls.insert(f.call);
    Row row{c.name, c.faults, Expect::kReadFailed};
    std::string rules = RulesFor(row, TraceRun(calls, c.worker));
    FaultsInstallation inst;
    Outcome o = inst.RunWith(rules, c.worker, kTimeLimit);
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.status, 1);
    for (const Fault& f : c.faults) EXPECT_TRUE(Fired(inst.FaultsReport(), f.call)) << f.call;
    EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + kWorkerPath),
                                                   FailedEntry(c.reason, "", "")}))
        << rules;
    EXPECT_EQ(WorkerLeftRunning(inst), "");
  }
}

// A run of failed reads of a pipe is named by its first failure, whatever
// the later ones are, and the pipe is given up at the 100th failure in a
// row, neither before nor after: with 99 it is read on to its end, and the
// worker's writes all go through; with 100 it is closed while the worker
// still writes to it (the worker then ends with 90). On both drains: a
// thread per stream, and both streams by turns on one thread, where a look
// at a pipe may fail as well. The worker floods standard output alone, and
// waits a moment first, so that each reader has made its first read, which
// waits for bytes, by then (reads 1 and 2); the looks by turns alternate
// between the pipes, standard output's first.
TEST(LauncherFaultsTest, ARunOfFailedReadsIsNamedByItsFirstAndGivenUpAtTheHundredth) {
  testing_support::UseOwnConsole();
  const Fault noSecondThread{"CreateThread", kNoMemory, 1, 0};
  const std::vector<std::string> worker = {
      "TEST_WORKER_FLOOD=" + std::to_string(4 << 20), "TEST_WORKER_FLOOD_ONLY=stdout",
      "TEST_WORKER_PAUSE_MS=1000", "TEST_WORKER_EXIT=3", "TEST_WORKER_WRITE_FAILED=90"};
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::string exitCode;
    bool stderrFailed = false;
  } cases[] = {
      {"a thread per stream, 99 failed reads",
       {{"ReadFile", kDevice, 10}, {"ReadFile", kNoResources, 11, 98}},
       "3"},
      {"a thread per stream, 100 failed reads",
       {{"ReadFile", kDevice, 10}, {"ReadFile", kNoResources, 11, 99}},
       "90"},
      {"one thread, 99 failed reads",
       {{"ReadFile", kDevice, 10}, {"ReadFile", kNoResources, 11, 98}, noSecondThread},
       "3"},
      {"one thread, 100 failed reads",
       {{"ReadFile", kDevice, 10}, {"ReadFile", kNoResources, 11, 99}, noSecondThread},
       "90"},
      {"one thread, 99 failed looks at each pipe",
       {{"PeekNamedPipe", kDevice, 21, 2},
        {"PeekNamedPipe", kNoResources, 23, 196},
        noSecondThread},
       "3",
       true},
      {"one thread, 100 failed looks at each pipe",
       {{"PeekNamedPipe", kDevice, 21, 2},
        {"PeekNamedPipe", kNoResources, 23, 198},
        noSecondThread},
       "90",
       true},
  };
  std::vector<Row> rows;
  for (const Case& c : cases) {
    Row row{c.name, c.faults, Expect::kReadFailed};
    row.worker = worker;
    rows.push_back(row);
  }
  Trace t = TraceRun({"WriteFile", "ReadFile", "PeekNamedPipe"}, worker);
  std::vector<RowRun> runs = RunRows(rows, t);
  const std::string failed = SystemMessage(kDevice);
  auto check = [&](const Case& c, const RowRun& r) {
    const Outcome& o = r.o;
    EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
    EXPECT_EQ(r.leftRunning, "");
    for (const Fault& f : c.faults)
      EXPECT_TRUE(Fired(r.report, f.call)) << f.call << " was not made to fail";
    EXPECT_EQ(o.status, 1) << o.statusText;
    ASSERT_EQ(o.entries.size(), 2u) << o.log.substr(0, 300);
    EXPECT_EQ(o.entries[0], Entry("Running: " + kWorkerPath));
    const std::string& e = o.entries[1];
    const std::string head = "Worker failed: Command " + kWorkerPath + ". Err: exit status " +
                             c.exitCode + "; reading stdout failed: " + failed +
                             (c.stderrFailed ? "; reading stderr failed: " + failed : "") +
                             ". Stdout: ";
    const std::string tail = ". Stderr: " + testing_support::kLineEnd;
    ASSERT_TRUE(e.starts_with(head) && e.ends_with(tail)) << e.substr(0, 300);
    const std::string kept = e.substr(head.size(), e.size() - head.size() - tail.size());
    EXPECT_TRUE(SameBytes(kept, FloodText('O', kept.size())))
        << "standard output is not what came before the failure";
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + " (" + RulesFor(rows[i], t) + ")");
    check(cases[i], runs[i]);
  }
}

// A read of a stream that fails while the worker floods it, and memory that
// runs short, for that stream before the failure or for the other after it.
// A stream that memory ran short for keeps its end, and what comes after
// the failed read goes through that end like any other byte: the end kept
// is the stream's own and the notice's counts add up to all of it. One that
// had the memory keeps what came before the failure, and what comes after
// is read and dropped, as without a shortage. Reads that keep failing are
// given up: the end kept is where the reading stopped, and the counts add
// up to what was read. The reads are those of the failing stream's pipe
// (stdout's is the launcher's first, stderr's its second), counted on their
// own, whichever thread makes them. Each reader is held at its first read
// until both have come there; only then does the worker, given its go,
// flood one stream and then the other, so that the chunks are taken in that
// order.
TEST(LauncherFaultsTest, AFailedReadOfAStreamShortOfMemoryKeepsItsEndAndCountsWhatFollows) {
  testing_support::UseOwnConsole();
  constexpr size_t kSize = 2 << 20;
  struct Case {
    const char* name;
    // The failing stream's reads (from its second), and the allocations.
    unsigned long failedRead, failedReads;
    std::optional<unsigned long> shortFrom;
    StreamShown failing, other;
  } cases[] = {
      {"memory to spare", 2, 1, std::nullopt, {true}, {}},
      // The first stream's second chunk cannot be had, nor anything after
      // it (the first chunks of both were had before the start): each
      // stream keeps its first chunk's two halves.
      {"memory short before the failure", 39, 1, 1, {true, true}, {false, true}},
      // The other stream's second chunk cannot be had: it keeps the first.
      {"memory short after the failure", 2, 1, 1, {true}, {false, true}},
      {"memory short before reads that fail until they are given up",
       39,
       100,
       1,
       {true, true, false},
       {false, true}},
  };
  struct Ordered {
    Row row;
    StreamShown out, err;
  };
  std::vector<Ordered> rows;
  for (const char* first : {"stdout", "stderr"}) {
    const bool outFirst = first == std::string("stdout");
    for (const Case& c : cases) {
      std::vector<Fault> faults = {{std::string("ReadFile@") + (outFirst ? "1" : "2"), kDevice,
                                    c.failedRead, c.failedReads}};
      if (c.shortFrom) faults.push_back({"HeapAlloc", ENOMEM, *c.shortFrom, 0, From::kStart});
      Row row{std::string(c.name) + ", " + first + " first", faults, Expect::kReadFailed};
      row.worker = {
          "TEST_WORKER_FLOOD=" + std::to_string(kSize),
          std::string("TEST_WORKER_FLOOD_ONLY=") + (outFirst ? "stdout,stderr" : "stderr,stdout"),
          "TEST_WORKER_EXIT=3"};
      rows.push_back({row, outFirst ? c.failing : c.other, outFirst ? c.other : c.failing});
    }
  }
  // Traced with a go that is there from the start: the launcher's
  // allocations before the start depend on how many variables its
  // environment has.
  std::vector<std::string> traced = rows[0].row.worker;
  traced.push_back("TEST_WORKER_GO=" + testing_support::BuiltProgram("reporting_worker"));
  Trace t = TraceRun({"WriteFile", "ReadFile", "HeapAlloc"}, traced);
  for (const Ordered& r : rows) {
    SCOPED_TRACE(r.row.name + " (" + RulesFor(r.row, t) + ")");
    FaultsInstallation inst;
    const testing_support::Holds holds = inst.FaultHolds();
    const std::string go = inst.Path("worker-go.txt");
    std::vector<std::string> worker = r.row.worker;
    worker.push_back("TEST_WORKER_GO=" + go);
    Outcome o;
    testing_support::Thread run([&] {
      o = inst.RunWith("ReadFile@1:hold:1,ReadFile@2:hold:1," + RulesFor(r.row, t), worker,
                       kTimeLimit);
    });
    EXPECT_TRUE(holds.Await("ReadFile@1", 1, "stdout's reader at its first read"));
    EXPECT_TRUE(holds.Await("ReadFile@2", 1, "stderr's reader at its first read"));
    holds.Release("ReadFile@1", 1);
    holds.Release("ReadFile@2", 1);
    testing_support::WriteFile(go, "");
    run.Join();
    const std::vector<std::string> report = inst.FaultsReport();
    EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
    EXPECT_EQ(WorkerLeftRunning(inst), "");
    for (const Fault& f : r.row.faults)
      EXPECT_TRUE(Fired(report, f.call)) << f.call << " was not made to fail";
    EXPECT_EQ(o.status, 1) << o.statusText;
    testing_support::ExpectStreamsShown(o.entries, "3", SystemMessage(kDevice),
                                        FloodText('O', kSize), FloodText('E', kSize), r.out, r.err);
  }
}

// A launcher started by hand on our console, its log read from a pipe.
struct Started {
  HANDLE process = nullptr;
  HANDLE log = nullptr;  // the read end of its standard error; null: not a pipe
};

// Starts the launcher of `inst` in its directory on our console, with `env`
// added to our environment and standard error on `stderrHandle`, or on a
// pipe of its own when that is null; with a `job`, inside it before its
// first instruction.
Started StartOnConsole(const FaultsInstallation& inst, const std::vector<std::string>& env,
                       HANDLE stderrHandle = nullptr, HANDLE job = nullptr) {
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    SetEnvironmentVariableW(Widen(e.substr(0, eq)).c_str(), Widen(e.substr(eq + 1)).c_str());
  }
  Started s;
  HANDLE write = stderrHandle;
  if (!stderrHandle) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Room for all that it writes here, so that it never waits for us.
    EXPECT_TRUE(CreatePipe(&s.log, &write, &sa, 1 << 20));
    SetHandleInformation(s.log, HANDLE_FLAG_INHERIT, 0);
  }
  s.process = testing_support::StartWithStderr(inst.Launcher(), "\"" + inst.Launcher() + "\"",
                                               write, inst.Dir(), 0, job);
  EXPECT_NE(s.process, nullptr) << "the launcher did not start: error " << GetLastError();
  for (const std::string& e : env)
    SetEnvironmentVariableW(Widen(e.substr(0, e.find('='))).c_str(), nullptr);
  if (!stderrHandle) CloseHandle(write);
  return s;
}

struct Ended {
  bool hung = false;
  DWORD status = 0;
  std::vector<std::string> entries;
};

// Waits for the launcher's end, killing it past the time limit.
Ended Finish(const Started& s) {
  Ended e;
  e.hung = WaitForSingleObject(s.process, static_cast<DWORD>(kTimeLimit.count() * 1000)) !=
           WAIT_OBJECT_0;
  if (e.hung) TerminateProcess(s.process, 9);
  WaitForSingleObject(s.process, INFINITE);
  GetExitCodeProcess(s.process, &e.status);
  CloseHandle(s.process);
  if (s.log) {
    std::string log;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(s.log, buf, sizeof buf, &n, nullptr) && n > 0) log.append(buf, n);
    CloseHandle(s.log);
    EXPECT_TRUE(testing_support::SplitEntries(log, e.entries));
  }
  return e;
}

// A stop request (Ctrl+C on the console) that comes while the start is
// under way, here while the child's creation is held, is honoured: the
// child is ended before its first instruction, also when it cannot be
// terminated (its job is closed then), and the launcher says so. Any
// console list that the launcher reads is held as well, so that a child let
// run by mistake has the time to leave its report.
TEST(LauncherFaultsTest, StopRequestDuringTheStartEndsTheChildBeforeItRuns) {
  testing_support::UseOwnConsole();
  struct Case {
    const char* name;
    std::vector<Fault> more;
  } cases[] = {
      {"the child is terminated", {}},
      {"the child cannot be terminated", {{"TerminateProcess", kDenied, 1, 0}}},
  };
  const std::vector<std::string> worker = {"TEST_WORKER_STDOUT=ran", "TEST_WORKER_EXIT=0"};
  Trace t = TraceRun({"WriteFile", "CreateProcessW", "GetConsoleProcessList", "TerminateProcess"},
                     worker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultsInstallation inst;
    std::string rules =
        "CreateProcessW:delay3000:" + std::to_string(t.beforeRun["CreateProcessW"] + 1) +
        ",GetConsoleProcessList:delay1500:1:0";
    if (!c.more.empty()) rules += "," + RulesFor(Row{c.name, c.more, Expect::kStartFailed}, t);
    std::vector<std::string> env = worker;
    env.insert(env.end(), {"TEST_FAULTS=" + rules, "TEST_FAULTS_REPORT=" + inst.ReportPath()});
    Started s = StartOnConsole(inst, env);
    bool held = false;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !held && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      std::vector<std::string> report = inst.FaultsReport();
      held = std::find(report.begin(), report.end(),
                       "held CreateProcessW " +
                           std::to_string(t.beforeRun["CreateProcessW"] + 1)) != report.end();
    }
    EXPECT_TRUE(held) << "the launcher did not get to the child's creation";
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    Ended e = Finish(s);
    EXPECT_FALSE(e.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
    EXPECT_EQ(e.status, 1u);
    EXPECT_EQ(e.entries,
              (std::vector<std::string>{
                  Entry("Running: " + kWorkerPath),
                  FailedEntry("start " + kWorkerPath + ": a stop request came before the start", "",
                              "")}));
    std::vector<std::string> report = inst.FaultsReport();
    EXPECT_NE(std::find(report.begin(), report.end(), "started"), report.end())
        << "the child was not made";
    for (const Fault& f : c.more)
      EXPECT_TRUE(Fired(report, f.call)) << f.call << " was not made to fail";
    EXPECT_FALSE(inst.WorkerReport()) << "the worker ran";
    EXPECT_EQ(WorkerLeftRunning(inst), "");
  }
}

// Killed outright, the launcher takes the worker with it wherever the worker
// could be put into the launcher's job: by the job list, or, where the
// system refuses the job list (before Windows 10) or the start with it
// fails, by the launcher going into the job itself, so that the worker is
// born in it, or, where the launcher cannot (inside a job before Windows 8,
// or one that cannot be nested) or cannot make that job hold the worker at
// its birth, by assigning the suspended worker to it. Where that is refused
// as well, the worker runs without the job and outlives the launcher: the
// one thing lost.
TEST(LauncherFaultsTest, KilledLauncherTakesTheWorkerAlongWhereverItsJobCouldBeHad) {
  testing_support::UseOwnConsole();
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool inJob;
  } cases[] = {
      {"the job list", {}, true},
      {"the job list refused", {{"UpdateProcThreadAttribute", kNotSupported, 2}}, true},
      {"the start with the job list denied", {{"CreateProcessW", kDenied}}, true},
      {"the job list refused, and the launcher's own assignment",
       {{"UpdateProcThreadAttribute", kNotSupported, 2}, {"AssignProcessToJobObject", kDenied}},
       true},
      {"the job list refused, and the job's hold on the worker at its birth",
       {{"UpdateProcThreadAttribute", kNotSupported, 2},
        {"SetInformationJobObject", kNoResources, 2}},
       true},
      {"the job list refused, and letting the worker's children go",
       {{"UpdateProcThreadAttribute", kNotSupported, 2},
        {"SetInformationJobObject", kNoResources, 3}},
       true},
      {"the job list refused, and every assignment",
       {{"UpdateProcThreadAttribute", kNotSupported, 2},
        {"AssignProcessToJobObject", kDenied, 1, 0}},
       false},
      {"the start with the job list denied, and every assignment",
       {{"CreateProcessW", kDenied}, {"AssignProcessToJobObject", kDenied, 1, 0}},
       false},
  };
  Trace t = TraceRun({"WriteFile", "UpdateProcThreadAttribute", "CreateProcessW",
                      "AssignProcessToJobObject", "SetInformationJobObject"},
                     {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultsInstallation inst;
    std::string rules = RulesFor(Row{c.name, c.faults, Expect::kClean}, t);
    // The worker waits long after its report, for the launcher to be killed.
    std::vector<std::string> env = {"TEST_WORKER_PAUSE_MS=60000",
                                    "TEST_FAULTS_REPORT=" + inst.ReportPath()};
    if (!rules.empty()) env.push_back("TEST_FAULTS=" + rules);
    Started s = StartOnConsole(inst, env);
    std::optional<Report> worker;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !worker && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
      worker = inst.WorkerReport();
    std::vector<std::string> report = inst.FaultsReport();
    for (const Fault& f : c.faults)
      EXPECT_TRUE(Fired(report, f.call)) << f.call << " was not made to fail";
    EXPECT_TRUE(TerminateProcess(s.process, 9));
    Finish(s);
    if (!worker) {
      ADD_FAILURE() << "the worker did not run";
      WorkerLeftRunning(inst);
      continue;
    }
    HANDLE w = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, worker->pid);
    bool ended = !w || WaitForSingleObject(w, 2000) == WAIT_OBJECT_0;
    if (w && !ended) TerminateProcess(w, 9);
    if (w) CloseHandle(w);
    EXPECT_EQ(ended, c.inJob) << (c.inJob
                                      ? "the worker outlived the launcher"
                                      : "the worker, in no job of the launcher's, ended with it");
  }
}

// Starts the launcher of `inst` as StartOnConsole does, inside `job` before
// its first instruction, as a starter that keeps what it starts in a job
// does. Its log goes to NUL.
HANDLE StartInJob(const FaultsInstallation& inst, const std::vector<std::string>& env, HANDLE job) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  HANDLE launcher = StartOnConsole(inst, env, null, job).process;
  CloseHandle(null);
  return launcher;
}

// A job that the launcher's starter put it in, and that lets a process
// leave it only when the process asks (JOB_OBJECT_LIMIT_BREAKAWAY_OK, not
// the silent form), keeps the worker, whichever way the worker gets into
// the launcher's own job, and where the launcher's job cannot be set up as
// it wants: a worker that asked to leave the launcher's job would leave the
// starter's as well.
TEST(LauncherFaultsTest, WorkerStaysInTheJobThatTheStarterPutTheLauncherIn) {
  testing_support::UseOwnConsole();
  const Fault listRefused{"UpdateProcThreadAttribute", kNotSupported, 2};
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  } cases[] = {
      {"the job list", {}},
      {"the job list refused", {listRefused}},
      {"the job list refused, and the job's hold on the worker at its birth",
       {listRefused, {"SetInformationJobObject", kNoResources, 2}}},
      {"the job list refused, and letting the worker's children go",
       {listRefused, {"SetInformationJobObject", kNoResources, 3}}},
  };
  Trace t = TraceRun({"WriteFile", "UpdateProcThreadAttribute", "SetInformationJobObject"}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultsInstallation inst;
    // Closing it ends what is still in it: the launcher, and a worker that
    // stayed.
    HANDLE starter = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(starter, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(
        SetInformationJobObject(starter, JobObjectExtendedLimitInformation, &info, sizeof info));
    std::string rules = RulesFor(Row{c.name, c.faults, Expect::kClean}, t);
    std::vector<std::string> env = {"TEST_WORKER_PAUSE_MS=60000",
                                    "TEST_FAULTS_REPORT=" + inst.ReportPath()};
    if (!rules.empty()) env.push_back("TEST_FAULTS=" + rules);
    HANDLE launcher = StartInJob(inst, env, starter);
    std::optional<Report> worker;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         launcher && !worker && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      worker = inst.WorkerReport();
    std::vector<std::string> report = inst.FaultsReport();
    for (const Fault& f : c.faults)
      EXPECT_TRUE(Fired(report, f.call)) << f.call << " was not made to fail";
    if (!worker) {
      ADD_FAILURE() << "the worker did not run";
    } else {
      HANDLE w = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, worker->pid);
      EXPECT_NE(w, nullptr) << "the worker (process " << worker->pid << ") cannot be opened: error "
                            << GetLastError();
      BOOL in = FALSE;
      EXPECT_TRUE(w && IsProcessInJob(w, starter, &in)) << "error " << GetLastError();
      EXPECT_TRUE(in) << "the worker left the job that the starter put the launcher in";
      if (w) CloseHandle(w);
    }
    if (launcher) {
      TerminateProcess(launcher, 9);
      WaitForSingleObject(launcher, 5000);
      CloseHandle(launcher);
    }
    CloseHandle(starter);
    WorkerLeftRunning(inst);
  }
}

// Killed at any moment of the start, held at each call of it in turn, the
// launcher leaves no worker behind wherever its job could be had: none that
// runs, and none left suspended, which would hold its program's file open
// for good. The one moment left is where the launcher cannot go into its
// job and puts the suspended worker into it: killed before that, it leaves
// the worker behind. Where the job cannot let the worker's own children go,
// the worker stays in it.
TEST(LauncherFaultsTest, LauncherKilledAtEachCallOfTheStartLeavesNoWorkerWhereItsJobCouldBeHad) {
  testing_support::UseOwnConsole();
  const Fault listRefused{"UpdateProcThreadAttribute", kNotSupported, 2};
  const Fault listStartFailed{"CreateProcessW", ERROR_INTERNAL_ERROR};
  const Fault selfRefused{"AssignProcessToJobObject", kDenied};
  const Fault childrenNotLetGo{"SetInformationJobObject", kNoResources, 3};
  struct Case {
    const char* way;
    std::vector<Fault> faults;
    const char* held;
    unsigned long at;  // the occurrence held, from the run's first
    bool left;         // whether a worker is left behind
  } cases[] = {
      {"the job list", {}, "CreateJobObjectW", 1, false},
      {"the job list", {}, "SetInformationJobObject", 1, false},
      {"the job list", {}, "UpdateProcThreadAttribute", 2, false},
      {"the job list", {}, "CreateProcessW", 1, false},
      {"the job list", {}, "ResumeThread", 1, false},
      {"the list refused, the launcher in the job",
       {listRefused},
       "AssignProcessToJobObject",
       1,
       false},
      {"the list refused, the launcher in the job",
       {listRefused},
       "SetInformationJobObject",
       2,
       false},
      {"the list refused, the launcher in the job", {listRefused}, "CreateProcessW", 1, false},
      {"the list refused, the launcher in the job",
       {listRefused},
       "SetInformationJobObject",
       3,
       false},
      {"the list refused, the launcher in the job", {listRefused}, "ResumeThread", 1, false},
      {"the start with the list failed", {listStartFailed}, "AssignProcessToJobObject", 1, false},
      {"the start with the list failed", {listStartFailed}, "CreateProcessW", 2, false},
      {"the start with the list failed", {listStartFailed}, "SetInformationJobObject", 3, false},
      {"the start with the list failed", {listStartFailed}, "ResumeThread", 1, false},
      {"the launcher kept out of the job",
       {listRefused, selfRefused},
       "AssignProcessToJobObject",
       2,
       true},
      {"the launcher kept out of the job", {listRefused, selfRefused}, "ResumeThread", 1, false},
      {"the job cannot let the children go",
       {listRefused, childrenNotLetGo},
       "ResumeThread",
       1,
       false},
  };
  Trace t = TraceRun(
      {"WriteFile", "CreateJobObjectW", "SetInformationJobObject", "UpdateProcThreadAttribute",
       "AssignProcessToJobObject", "CreateProcessW", "ResumeThread"},
      {});
  for (const Case& c : cases) {
    unsigned long at = t.beforeRun[c.held] + c.at;
    SCOPED_TRACE(std::string(c.way) + ", held at " + c.held + " " + std::to_string(at));
    FaultsInstallation inst;
    testing_support::Holds holds(inst.ReportPath(), inst.Path("release"));
    std::string rules = RulesFor(Row{c.way, c.faults, Expect::kClean}, t);
    rules += (rules.empty() ? "" : ",") + std::string(c.held) + ":hold:" + std::to_string(at);
    std::vector<std::string> env = holds.Env();
    env.insert(env.end(), {"TEST_WORKER_PAUSE_MS=60000", "TEST_FAULTS=" + rules});
    Started s = StartOnConsole(inst, env);
    bool held = holds.Await(c.held, at, "the launcher's start");
    EXPECT_TRUE(held);
    EXPECT_TRUE(TerminateProcess(s.process, 9));
    Finish(s);
    std::vector<std::string> report = inst.FaultsReport();
    for (const Fault& f : c.faults)
      EXPECT_TRUE(Fired(report, f.call)) << f.call << " was not made to fail";
    std::string left = WorkerLeftRunning(inst);
    if (c.left)
      EXPECT_NE(left, "") << "the worker was to be left behind: the case shows nothing";
    else
      EXPECT_EQ(left, "");
  }
}

// The log on a console, where entries are shown through WriteConsoleW, a
// piece at a time: a write that fails costs the rest of its entry and
// nothing else, and a console whose mode cannot be read is written to as a
// file is.
TEST(LauncherFaultsTest, LogOnAConsoleLosesAtMostTheEntryWhoseWriteFailed) {
  if (!testing_support::PseudoConsole::Available())
    GTEST_SKIP() << testing_support::PseudoConsole::kMissing;
  const std::wstring running = Widen("Running: " + kWorkerPath);
  const std::wstring outcome =
      Widen("Worker failed: Command " + kWorkerPath + ". Err: exit status 3. Stdout: out");
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool runningShown, outcomeShown;
  } cases[] = {
      {"the first write fails", {{"WriteConsoleW", kNoMemory}}, false, true},
      {"the second write fails", {{"WriteConsoleW", kDevice, 2}}, false, true},
      {"every write fails", {{"WriteConsoleW", kBadHandle, 1, 0}}, false, false},
      {"the mode cannot be read", {{"GetConsoleMode", kBadHandle, 1, 0}}, true, true},
  };
  const std::vector<std::string> worker = {"TEST_WORKER_STDOUT=out", "TEST_WORKER_STDERR=err",
                                           "TEST_WORKER_EXIT=3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A console of its own for each case, so that its screen shows that
    // case's entries alone.
    testing_support::PseudoConsole console;
    ASSERT_TRUE(console.Joined());
    HANDLE screen = console.Screen();
    FaultsInstallation inst;
    // Counted from the start: the log's first entry is the run's.
    std::string rules = RulesFor(Row{c.name, c.faults, Expect::kClean}, Trace{});
    std::vector<std::string> env = worker;
    env.insert(env.end(), {"TEST_FAULTS=" + rules, "TEST_FAULTS_REPORT=" + inst.ReportPath()});
    Ended e = Finish(StartOnConsole(inst, env, screen));
    CloseHandle(screen);
    std::wstring text = console.Text();
    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 1u);
    // Shown without the blanks that fill the screen's rows.
    std::wstring shown = text.substr(0, text.find_last_not_of(L' ') + 1);
    EXPECT_EQ(text.find(running) != std::wstring::npos, c.runningShown) << Narrow(shown);
    EXPECT_EQ(text.find(outcome) != std::wstring::npos, c.outcomeShown) << Narrow(shown);
    std::vector<std::string> report = inst.FaultsReport();
    for (const Fault& f : c.faults)
      EXPECT_TRUE(Fired(report, f.call)) << f.call << " was not made to fail";
    EXPECT_EQ(WorkerLeftRunning(inst), "");
  }
}

// A pipe that does not wait (PIPE_NOWAIT) takes a write whole or not at
// all: one larger than its free room goes through with nothing taken. The
// log then writes the entry in smaller pieces until they fit, and larger
// ones again once they do; the same size again would never fit. Wine's pipe
// takes part of such a write instead, so the injector plays the pipe: each
// write of more than 4 KiB takes nothing. Both ways an entry is written:
// joined into one write, and piece by piece (more than the log joins).
TEST(LauncherFaultsTest, AnEntryLargerThanTheRoomOfAPipeThatDoesNotWaitGoesOutInSmallerPieces) {
  constexpr size_t kRoom = 4096;
  const std::string rules = "WriteFile:nothing" + std::to_string(kRoom) + ":1:0";
  for (size_t size : {size_t{16} << 10, kFlood}) {
    SCOPED_TRACE("each stream " + std::to_string(size) + " bytes");
    FaultsInstallation inst;
    Outcome o = inst.RunWith(
        rules, {"TEST_WORKER_FLOOD=" + std::to_string(size), "TEST_WORKER_EXIT=3"}, kTimeLimit);
    ASSERT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count()
                         << " s: it tried a write that the pipe has no room for again and again";
    EXPECT_EQ(o.status, 1) << o.statusText;
    ASSERT_EQ(o.entries.size(), 2u) << o.statusText << "\n" << o.log.substr(0, 500);
    EXPECT_EQ(o.entries[0], Entry("Running: " + kWorkerPath));
    EXPECT_TRUE(SameBytes(
        o.entries[1], FailedEntry("exit status 3", FloodText('O', size), FloodText('E', size))));
    EXPECT_TRUE(Fired(inst.FaultsReport(), "WriteFile")) << "no write was refused";
    EXPECT_EQ(WorkerLeftRunning(inst), "");
  }
}

}  // namespace
