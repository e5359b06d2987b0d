// End-to-end tests of the Windows launcher's stop relay where Wine hides what
// real Windows does: its test build (launcher_faults) in a temporary
// installation, with the fault injector giving the system's clock Windows'
// tick (TEST_FAULTS_CLOCK) and standing in for the console, which it does by
// calling the launcher's console handler on a thread of its own at a chosen
// moment (TEST_FAULTS_EVENT), as the console does for an event it sends.
// Each run is on our console, as a launcher of a service is on one; each has
// a time limit, and is checked for the worker that it leaves running.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "installation.h"
#include "testing.h"
#include "windows/console.h"
#include "windows/processes.h"
#include "windows/utf.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Entry;
using testing_support::FaultsInstallation;
using testing_support::Outcome;
using testing_support::Trace;
using testing_support::TraceRun;
using testing_support::WorkerPath;

const std::string kWorkerPath = WorkerPath("e1");
constexpr auto kTimeLimit = 30s;

std::string FailedEntry(const std::string& reason, const std::string& out, const std::string& err) {
  return Entry("Worker failed: Command " + kWorkerPath + ". Err: " + reason + ". Stdout: " + out +
               ". Stderr: " + err);
}

// The entry of a worker ended as it started, for a request it missed.
std::string StoppedBeforeTheStart() {
  return FailedEntry("start " + kWorkerPath + ": a stop request came before the start", "", "");
}

// How long a worker may take to end after the launcher: with the launcher's
// job, or by itself.
constexpr auto kWorkerEnds = 5s;

bool HasLine(const std::vector<std::string>& report, const std::string& line) {
  return std::find(report.begin(), report.end(), line) != report.end();
}

// The `n`-th occurrence of `call` after the point `before` of a trace.
std::string After(const std::map<std::string, unsigned long>& before, const std::string& call,
                  unsigned long n = 1) {
  auto it = before.find(call);
  return std::to_string((it == before.end() ? 0 : it->second) + n);
}

// The worker of the relay's cases: it waits a while before it writes
// "ran" and exits with 3, so that a stop request that ends it shows.
const std::vector<std::string> kSlowWorker = {"TEST_WORKER_PAUSE_MS=1000", "TEST_WORKER_STDOUT=ran",
                                              "TEST_WORKER_EXIT=3"};

// The look-up of the system's precise clock, failed as on Windows 7.
std::string NoPreciseClock(const Trace& plain) {
  // The launcher's look-up is the last before its run begins.
  return "GetProcAddress:127:" + After(plain.beforeRun, "GetProcAddress", 0);
}

// A Ctrl+C whose thread the console made at a moment around the one at which
// the launcher saw the worker join its console, and which reaches the handler
// once the worker has been let run: the worker, which missed the event,
// is ended only when the event may have been sent before it joined. A tie
// (the thread made in the tick of the sight, by a clock of one tick) counts
// as missed. Under Windows' clock (a tick of 15.625 ms) and a creation time
// per tick or fine, with the precise clock and without it (Windows 7, where
// the sight is taken as the end of its tick, so that a thread made in the
// next tick ties with it): more than two ticks after the sight, a request is
// the worker's own whatever the clocks, and those cases run several times,
// as where the tie reaches depends on where in its tick the sight falls.
TEST(LauncherRelayTest, RequestAroundTheJoinEndsTheWorkerOnlyIfItMayHaveMissedIt) {
  testing_support::UseOwnConsole();
  enum When {
    kBeforeTheSight,  // the thread made as the launcher reads the clock for the sight
    kJustAfter,       // made once the worker has been let run
    kTicksAfter,      // the same, 40 ms later: more than two ticks after the sight
  };
  struct Case {
    const char* name;
    const char* clock;  // TEST_FAULTS_CLOCK
    bool precise;       // the system has the precise clock
    When when;
    bool ended;
    int runs = 1;
  } cases[] = {
      {"before, creation fine", "fine", true, kBeforeTheSight, true},
      {"before, creation per tick", "tick", true, kBeforeTheSight, true},
      {"before, creation fine, no precise clock", "fine", false, kBeforeTheSight, true},
      {"before, creation per tick, no precise clock", "tick", false, kBeforeTheSight, true},
      {"just after, creation fine", "fine", true, kJustAfter, false},
      // A tick of 10 s, so that the thread is made in the sight's tick.
      {"just after, creation per tick: a tie", "tick:100000000", true, kJustAfter, true},
      {"ticks after, creation fine", "fine", true, kTicksAfter, false},
      {"ticks after, creation per tick", "tick", true, kTicksAfter, false},
      {"ticks after, creation fine, no precise clock", "fine", false, kTicksAfter, false, 3},
      {"ticks after, creation per tick, no precise clock", "tick", false, kTicksAfter, false, 3},
  };
  const std::set<std::string> calls = {"WriteFile", "ReadFile", "GetProcAddress",
                                       "GetSystemTimeAsFileTime", "GetSystemTimePreciseAsFileTime"};
  const Trace plain = TraceRun(calls, kSlowWorker);
  const Trace windows7 = TraceRun(calls, kSlowWorker, NoPreciseClock(plain));
  ASSERT_EQ(windows7.beforeStart.count("GetSystemTimePreciseAsFileTime"), 0u)
      << "the launcher looked the precise clock up again, or elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace& t = c.precise ? plain : windows7;
    const std::string sight =
        c.precise ? "GetSystemTimePreciseAsFileTime" : "GetSystemTimeAsFileTime";
    const std::string firstRead = After(t.beforeStart, "ReadFile");
    std::string event = "0:", rules = c.precise ? "" : NoPreciseClock(plain);
    if (c.when == kBeforeTheSight)
      event += sight + ":" + After(t.beforeStart, sight) + ":ReadFile:" + firstRead;
    else
      event += "ReadFile:" + firstRead;
    if (c.when == kTicksAfter)
      rules += std::string(rules.empty() ? "" : ",") + "ReadFile:delay40:" + firstRead;
    for (int run = 1; run <= c.runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      std::vector<std::string> env = kSlowWorker;
      env.insert(env.end(),
                 {"TEST_FAULTS_CLOCK=" + std::string(c.clock), "TEST_FAULTS_EVENT=" + event});
      FaultsInstallation inst;
      Outcome o = inst.RunWith(rules, env, kTimeLimit);
      EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
      std::vector<std::string> report = inst.FaultsReport();
      EXPECT_TRUE(HasLine(report, "event 0 1")) << "the handler was not called, or did not take it";
      if (!c.precise) {
        EXPECT_TRUE(
            HasLine(report, "fired GetProcAddress " + After(plain.beforeRun, "GetProcAddress", 0)));
      }
      // One that was ended as it joined never got to its report.
      if (!c.ended) {
        EXPECT_TRUE(inst.WorkerReport()) << "the worker did not run";
      }
      EXPECT_EQ(o.status, 1) << o.statusText;
      EXPECT_EQ(o.entries,
                (std::vector<std::string>{
                    Entry("Running: " + kWorkerPath),
                    c.ended ? StoppedBeforeTheStart() : FailedEntry("exit status 3", "ran", "")}));
      EXPECT_EQ(WorkerLeftRunning(inst, kWorkerEnds), "");
    }
  }
}

// A worker that ended by itself just as a request that it may have missed
// came keeps its own outcome: here the request reaches the handler while the
// launcher, which has seen the worker end, is held before it reads the exit
// code.
TEST(LauncherRelayTest, WorkerThatEndedByItselfAsAMissedRequestCameKeepsItsOutcome) {
  testing_support::UseOwnConsole();
  const std::vector<std::string> worker = {"TEST_WORKER_STDOUT=ran", "TEST_WORKER_EXIT=0"};
  const Trace t =
      TraceRun({"WriteFile", "GetSystemTimePreciseAsFileTime", "GetExitCodeProcess"}, worker);
  const std::string exitCode = After(t.beforeStart, "GetExitCodeProcess");
  std::vector<std::string> env = worker;
  env.insert(env.end(),
             {"TEST_FAULTS_CLOCK=fine", "TEST_FAULTS_EVENT=0:GetSystemTimePreciseAsFileTime:" +
                                            After(t.beforeStart, "GetSystemTimePreciseAsFileTime") +
                                            ":GetExitCodeProcess:" + exitCode});
  FaultsInstallation inst;
  Outcome o = inst.RunWith("GetExitCodeProcess:delay300:" + exitCode, env, kTimeLimit);
  EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
  EXPECT_TRUE(HasLine(inst.FaultsReport(), "event 0 1"))
      << "the handler was not called, or did not take it";
  EXPECT_EQ(o.status, 0) << o.statusText;
  EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + kWorkerPath),
                                                 Entry("Worker succeeded")}));
}

// The handler's ending of a worker that may have missed a request is tried
// again when it fails; where every try fails, the request is not dropped
// without a word: the worker runs to its end, and the outcome entry says
// that the stop could not be carried out.
TEST(LauncherRelayTest, StopThatCannotBeCarriedOutIsTriedAgainAndThenReported) {
  testing_support::UseOwnConsole();
  struct Case {
    const char* name;
    unsigned long failures;  // of TerminateProcess from the start on; 0: every one
    bool ended;
  } cases[] = {
      {"the first try fails", 1, true},
      {"the first two tries fail", 2, true},
      {"every try fails", 0, false},
  };
  const Trace t = TraceRun(
      {"WriteFile", "ReadFile", "GetSystemTimePreciseAsFileTime", "TerminateProcess"}, kSlowWorker);
  const std::string denied = SystemMessage(ERROR_ACCESS_DENIED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = kSlowWorker;
    env.insert(env.end(), {"TEST_FAULTS_CLOCK=fine",
                           "TEST_FAULTS_EVENT=0:GetSystemTimePreciseAsFileTime:" +
                               After(t.beforeStart, "GetSystemTimePreciseAsFileTime") +
                               ":ReadFile:" + After(t.beforeStart, "ReadFile")});
    FaultsInstallation inst;
    Outcome o = inst.RunWith("TerminateProcess:" + std::to_string(ERROR_ACCESS_DENIED) + ":" +
                                 After(t.beforeStart, "TerminateProcess") + ":" +
                                 std::to_string(c.failures),
                             env, kTimeLimit);
    EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
    std::vector<std::string> report = inst.FaultsReport();
    EXPECT_TRUE(HasLine(report, "event 0 1")) << "the handler was not called, or did not take it";
    EXPECT_TRUE(
        HasLine(report, "fired TerminateProcess " + After(t.beforeStart, "TerminateProcess")))
        << "the ending was not made to fail: the case proves nothing";
    EXPECT_EQ(o.status, 1) << o.statusText;
    EXPECT_EQ(o.entries,
              (std::vector<std::string>{
                  Entry("Running: " + kWorkerPath),
                  c.ended ? StoppedBeforeTheStart()
                          : FailedEntry("exit status 3; the stop request could not be carried "
                                        "out: " +
                                            denied,
                                        "ran", "")}));
    EXPECT_EQ(WorkerLeftRunning(inst, kWorkerEnds), "");
  }
}

// A log-off, sent to the console processes of services whenever any user
// logs off, is no stop request: the handler answers it with FALSE at once,
// before the start and while the worker runs, and the run goes on to the
// worker's own outcome.
TEST(LauncherRelayTest, LogOffIsAnsweredFalseAndTheRunGoesOn) {
  testing_support::UseOwnConsole();
  const Trace t = TraceRun({"WriteFile", "CreateProcessW", "ReadFile"}, kSlowWorker);
  struct Case {
    const char* name;
    std::string event;
  } cases[] = {
      {"before the start", "CreateProcessW:" + After(t.beforeRun, "CreateProcessW")},
      {"while the worker runs", "ReadFile:" + After(t.beforeStart, "ReadFile")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = kSlowWorker;
    env.push_back("TEST_FAULTS_EVENT=" + std::to_string(CTRL_LOGOFF_EVENT) + ":" + c.event);
    FaultsInstallation inst;
    Outcome o = inst.RunWith("", env, kTimeLimit);
    EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
    EXPECT_TRUE(HasLine(inst.FaultsReport(), "event 5 0"))
        << "the handler was not called, or did not answer FALSE";
    EXPECT_EQ(o.status, 1) << o.statusText;
    EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + kWorkerPath),
                                                   FailedEntry("exit status 3", "ran", "")}));
    EXPECT_EQ(WorkerLeftRunning(inst, kWorkerEnds), "");
  }
}

// A console list that cannot be read while the launcher waits for the worker
// to join its console is asked again of the console, and the wait goes on:
// a request whose thread was made before the worker was let run, and which
// reaches the handler during the wait, ends the worker as it starts. Taken
// for no console, the list's failure would end the wait at once, and the
// request, come long after, would be taken for one that the worker had.
TEST(LauncherRelayTest, ConsoleListThatCannotBeReadInTheWaitForTheJoinIsAskedAgain) {
  testing_support::UseOwnConsole();
  const Trace t = TraceRun(
      {"WriteFile", "ResumeThread", "WaitForSingleObject", "GetConsoleProcessList"}, kSlowWorker);
  const std::string list = After(t.beforeStart, "GetConsoleProcessList");
  std::vector<std::string> env = kSlowWorker;
  env.push_back("TEST_FAULTS_EVENT=0:ResumeThread:" + After(t.beforeStart, "ResumeThread") +
                ":WaitForSingleObject:" + After(t.beforeStart, "WaitForSingleObject"));
  FaultsInstallation inst;
  Outcome o =
      inst.RunWith("GetConsoleProcessList:" + std::to_string(ERROR_NOT_ENOUGH_MEMORY) + ":" + list,
                   env, kTimeLimit);
  EXPECT_FALSE(o.hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
  std::vector<std::string> report = inst.FaultsReport();
  EXPECT_TRUE(HasLine(report, "fired GetConsoleProcessList " + list))
      << "the wait's console list was not made to fail: the test proves nothing";
  EXPECT_TRUE(HasLine(report, "event 0 1")) << "the handler was not called, or did not take it";
  EXPECT_EQ(o.status, 1) << o.statusText;
  EXPECT_EQ(o.entries,
            (std::vector<std::string>{Entry("Running: " + kWorkerPath), StoppedBeforeTheStart()}));
  EXPECT_EQ(WorkerLeftRunning(inst, kWorkerEnds), "");
}

// A console list that cannot be read at the start is asked again of the
// console itself: the worker is started on our console, not on one of its
// own, and a Ctrl+C sent on ours once it runs reaches it there (it has no
// handler: the system's ends it).
TEST(LauncherRelayTest, ConsoleListThatCannotBeReadAtTheStartStillStartsTheWorkerOnOurConsole) {
  testing_support::UseOwnConsole();
  const std::vector<std::string> worker = {"TEST_WORKER_PAUSE_MS=5000", "TEST_WORKER_EXIT=3"};
  const Trace t = TraceRun({"WriteFile", "GetConsoleProcessList"}, worker);
  FaultsInstallation inst;
  const std::string rule = "GetConsoleProcessList:" + std::to_string(ERROR_NOT_ENOUGH_MEMORY) +
                           ":" + After(t.beforeRun, "GetConsoleProcessList");
  for (const std::string& e : worker) {
    size_t eq = e.find('=');
    SetEnvironmentVariableW(Widen(e.substr(0, eq)).c_str(), Widen(e.substr(eq + 1)).c_str());
  }
  SetEnvironmentVariableW(L"TEST_FAULTS", Widen(rule).c_str());
  SetEnvironmentVariableW(L"TEST_FAULTS_REPORT", Widen(inst.ReportPath()).c_str());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE log = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&log, &write, &sa, 1 << 20));
  SetHandleInformation(log, HANDLE_FLAG_INHERIT, 0);
  HANDLE launcher = testing_support::StartWithStderr(inst.Launcher(), "\"" + inst.Launcher() + "\"",
                                                     write, inst.Dir());
  for (const char* name :
       {"TEST_WORKER_PAUSE_MS", "TEST_WORKER_EXIT", "TEST_FAULTS", "TEST_FAULTS_REPORT"})
    SetEnvironmentVariableW(Widen(name).c_str(), nullptr);
  CloseHandle(write);
  ASSERT_NE(launcher, nullptr);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !inst.WorkerReport() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(inst.WorkerReport()) << "the worker did not start within 20 s";
  // The launcher sees the worker join within milliseconds: let it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  bool hung =
      WaitForSingleObject(launcher, static_cast<DWORD>(kTimeLimit.count() * 1000)) != WAIT_OBJECT_0;
  if (hung) TerminateProcess(launcher, 9);
  WaitForSingleObject(launcher, INFINITE);
  CloseHandle(launcher);
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(log, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(log);
  EXPECT_FALSE(hung) << "the launcher did not end within " << kTimeLimit.count() << " s";
  EXPECT_TRUE(HasLine(inst.FaultsReport(),
                      "fired GetConsoleProcessList " + After(t.beforeRun, "GetConsoleProcessList")))
      << "the start's console list was not made to fail: the test proves nothing";
  std::vector<std::string> entries;
  EXPECT_TRUE(testing_support::SplitEntries(text, entries));
  // Ended by Ctrl+C: with 0xc000013a on Windows, with 0 under Wine.
  std::vector<std::vector<std::string>> fine = {
      {Entry("Running: " + kWorkerPath), FailedEntry("exit status 0xc000013a", "", "")}};
  if (testing_support::RunningUnderWine())
    fine.push_back({Entry("Running: " + kWorkerPath), Entry("Worker succeeded")});
  EXPECT_NE(std::find(fine.begin(), fine.end(), entries), fine.end()) << text;
  EXPECT_EQ(WorkerLeftRunning(inst, kWorkerEnds), "");
}

}  // namespace
