// End-to-end tests of the launcher when the world interferes: stop requests
// sent to it or through its terminal or console, and the launcher killed
// outright. The worker is the stop request worker, which reports the requests
// it got; most tests start the launcher themselves, with real signals and
// consoles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "testing.h"

#ifdef _WIN32
#include <windows.h>

#include "windows/console.h"
#include "windows/utf.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Entry;
using testing_support::Installation;
using testing_support::Kind;
using testing_support::Launch;
using testing_support::Outcome;
using testing_support::ReadFile;
using testing_support::SplitEntries;
using testing_support::U8Path;
using testing_support::WorkerPath;

const std::string kWorkerPath = WorkerPath("e1");

// The messages of the log's entries.
std::vector<std::string> Entries(const std::string& log) {
  std::vector<std::string> entries;
  EXPECT_TRUE(SplitEntries(log, entries));
  return entries;
}

// The failure entry of the worker with reason `reason` after it wrote `out`
// and `err`.
std::string WorkerFailed(const std::string& reason, const std::string& out,
                         const std::string& err) {
  return Entry("Worker failed: Command " + kWorkerPath + ". Err: " + reason + ". Stdout: " + out +
               ". Stderr: " + err);
}

// The log of a run whose worker got exactly the one stop request `name`.
std::vector<std::string> OneRequestReported(const std::string& name) {
  return {Entry("Running: " + kWorkerPath),
          WorkerFailed("exit status 3", "requests: " + name + "\n", "last words\n")};
}

// An installation whose only epoch, "e1", holds the stop request worker.
class StopInstallation : public Installation {
 public:
  // `launcher`: the built program to install as the launcher.
  explicit StopInstallation(std::string_view launcher = "launcher")
      : Installation("install", "stop_request_worker", launcher) {
    Add("e1", Kind::Unverified);
  }

  // The worker's process id once it has its handlers in place; 0 when it
  // has not got that far within `limit`.
  unsigned long WaitForWorker(std::chrono::milliseconds limit = 20s) const {
    return WaitForPid("worker-pid.txt", limit);
  }

  // The process id that the worker wrote to the file `rel`; 0 when it is not
  // there within `limit`.
  unsigned long WaitForPid(std::string_view rel, std::chrono::milliseconds limit) const {
    std::string pidFile = Path(rel);
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      // Under Wine a file that has just been renamed into place now and then
      // reads empty for a moment: read again until it reads whole.
      std::string pid = fs::exists(U8Path(pidFile)) ? ReadFile(pidFile) : "";
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
        return std::stoul(pid);
    }
    return 0;
  }

  // Whether the file `rel` appears within `limit`.
  bool Appears(std::string_view rel, std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
      if (fs::exists(U8Path(Path(rel)))) return true;
    return false;
  }
};

#ifndef _WIN32

// ---------------------------------------------------------------------------
// POSIX: the launcher started by hand, its log read from a pipe

struct Launched {
  pid_t pid = -1;
  int log = -1;  // read end of its standard error
};

// Starts the launcher of `inst` in its directory with `env` added to ours,
// standard input and output on the null device; `inChild` runs in the new
// process once they are, before the exec.
Launched Start(const StopInstallation& inst, const std::vector<std::string>& env,
               void (*inChild)(int) = nullptr, int childArg = -1) {
  std::vector<std::string> entries = testing_support::Environment(env);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string launcher = inst.Launcher();
  char* argv[] = {launcher.data(), nullptr};
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Launched l;
  l.pid = fork();
  if (l.pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    if (inChild) inChild(childArg);
    dup2(fds[1], 2);
    if (chdir(inst.Dir().c_str()) != 0) _exit(126);
    execve(launcher.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  l.log = fds[0];
  return l;
}

struct Ended {
  std::string log;
  int status = -1;  // exit status; -1 when it did not exit
};

// Reads the launcher's log to its end and waits for it.
Ended Finish(const Launched& l) {
  Ended e;
  char buf[4096];
  ssize_t n;
  while ((n = read(l.log, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) e.log.append(buf, static_cast<size_t>(n));
  close(l.log);
  int status;
  while (waitpid(l.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
}

// The launcher's log up to and including the first `text`, read byte by
// byte so that nothing after it is taken from the pipe.
std::string ReadLogUntil(const Launched& l, std::string_view text) {
  std::string seen;
  char ch;
  while (seen.find(text) == std::string::npos && read(l.log, &ch, 1) == 1) seen += ch;
  return seen;
}

TEST(LauncherStopTest, SignalToTheLauncherAloneReachesTheWorkerOnceAndItsReportIsKept) {
  // Requests sent by a program, in turn; each reaches the worker once, in
  // order. sigqueue marks its signals otherwise than kill does.
  auto byKill = [](pid_t pid, int sig) { return kill(pid, sig); };
  auto byQueue = [](pid_t pid, int sig) { return sigqueue(pid, sig, sigval{7}); };
  struct Case {
    std::vector<int> sigs;
    int (*send)(pid_t, int);
    const char* names;
  } cases[] = {
      {{SIGTERM}, byKill, "TERM"},
      {{SIGHUP}, byKill, "HUP"},
      {{SIGINT}, byKill, "INT"},
      {{SIGQUIT}, byKill, "QUIT"},
      {{SIGTERM}, byQueue, "TERM"},
      {{SIGINT, SIGTERM}, byKill, "INT TERM"},
      {{SIGHUP, SIGQUIT}, byQueue, "HUP QUIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.names) + (c.send == +byQueue ? " by sigqueue" : " by kill"));
    StopInstallation inst;
    Launched l = Start(inst, {});
    ASSERT_NE(inst.WaitForWorker(), 0u) << "the worker did not start";
    for (int sig : c.sigs) {
      ASSERT_EQ(c.send(l.pid, sig), 0);
      // Passed on before the next comes, so that the order is known.
      std::this_thread::sleep_for(100ms);
    }
    Ended e = Finish(l);
    EXPECT_EQ(e.status, 1) << e.log;
    EXPECT_EQ(Entries(e.log), OneRequestReported(c.names)) << e.log;
  }
}

// What whoever started the launcher may have done with a stop signal: a
// supervisor that waits for signals itself (sigwait, signalfd) and does not
// clear its mask before the exec leaves them blocked; nohup or a shell's
// background job leaves them ignored. Each runs in the new process.
void Block(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
void Ignore(int sig) { signal(sig, SIG_IGN); }
void IgnoreAndBlock(int sig) {
  Ignore(sig);
  Block(sig);
}

// A blocked stop signal is still passed on, once; an ignored one stays
// ignored and never reaches the worker through the launcher (the worker,
// which handles all four itself, would count it). Each case sends `sig` to
// the launcher alone and then `then`, which the starter left alone: the
// worker reports every request that reached it, in order.
TEST(LauncherStopTest, SignalTheStarterBlockedIsPassedOnAndOneItIgnoredIsNot) {
  struct Case {
    const char* name;
    int sig;
    void (*leave)(int);
    int then;
    const char* names;  // what the worker must report
  } cases[] = {
      {"INT blocked", SIGINT, Block, SIGTERM, "INT TERM"},
      {"TERM blocked", SIGTERM, Block, SIGHUP, "TERM HUP"},
      {"HUP blocked", SIGHUP, Block, SIGTERM, "HUP TERM"},
      {"QUIT blocked", SIGQUIT, Block, SIGTERM, "QUIT TERM"},
      {"INT ignored", SIGINT, Ignore, SIGTERM, "TERM"},
      {"TERM ignored", SIGTERM, Ignore, SIGHUP, "HUP"},
      {"HUP ignored", SIGHUP, Ignore, SIGTERM, "TERM"},
      {"QUIT ignored", SIGQUIT, Ignore, SIGTERM, "TERM"},
      {"INT ignored and blocked", SIGINT, IgnoreAndBlock, SIGTERM, "TERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopInstallation inst;
    Launched l = Start(inst, {}, c.leave, c.sig);
    ASSERT_NE(inst.WaitForWorker(), 0u) << "the worker did not start";
    ASSERT_EQ(kill(l.pid, c.sig), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(l.pid, c.then), 0);
    Ended e = Finish(l);
    EXPECT_EQ(e.status, 1) << e.log;
    EXPECT_EQ(Entries(e.log), OneRequestReported(c.names)) << e.log;
  }
}

// Makes the calling (new) process a session leader whose controlling
// terminal is the pseudo-terminal `slave`, on its standard input and output.
void OnTerminal(int slave) {
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  dup2(slave, 0);
  dup2(slave, 1);
}

// A new pseudo-terminal: our end (`master`, close-on-exec) and the end that
// the launcher gets as its controlling terminal.
void OpenTerminal(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
}

TEST(LauncherStopTest, KeyFromTheTerminalReachesTheWorkerOnce) {
  struct Case {
    char key;
    const char* name;
  } cases[] = {{'\x03', "INT"}, {'\x1c', "QUIT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master, slave;
    ASSERT_NO_FATAL_FAILURE(OpenTerminal(master, slave));
    StopInstallation inst;
    Launched l = Start(inst, {}, OnTerminal, slave);
    close(slave);
    ASSERT_NE(inst.WaitForWorker(), 0u) << "the worker did not start";
    // The launcher and the worker are the terminal's foreground group: the
    // key sends the signal to both.
    ASSERT_EQ(write(master, &c.key, 1), 1);
    Ended e = Finish(l);
    close(master);
    EXPECT_EQ(e.status, 1) << e.log;
    EXPECT_EQ(Entries(e.log), OneRequestReported(c.name)) << e.log;
  }
}

// A launcher that leads its session on a terminal (as under "ssh -t") gets
// the terminal's hang-up alone: the worker must get it from the launcher.
TEST(LauncherStopTest, HangUpOfTheSessionsTerminalReachesTheWorker) {
  int master, slave;
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(master, slave));
  StopInstallation inst;
  Launched l = Start(inst, {"STOP_WORKER_WAIT_S=5"}, OnTerminal, slave);
  close(slave);
  ASSERT_NE(inst.WaitForWorker(), 0u) << "the worker did not start";
  close(master);
  Ended e = Finish(l);
  EXPECT_EQ(e.status, 1) << e.log;
  EXPECT_EQ(Entries(e.log), OneRequestReported("HUP")) << e.log;
}

// The new child takes a key from the terminal itself while it is still the
// launcher's copy, before its first call: the launcher's test build holds it
// there (its first sigprocmask, which the fault injector wraps) while the
// key is pressed. The launcher leaves such a request to the child, which has
// it already; the child raises it again once its dispositions are the
// defaults, so that it ends by it before the worker's program runs.
TEST(LauncherStopTest, KeyFromTheTerminalThatTheNewChildTakesBeforeItsProgramEndsIt) {
  int master, slave;
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(master, slave));
  StopInstallation inst("launcher_faults");
  const std::string report = inst.Path("faults-report.txt");
  Launched l = Start(inst,
                     {"TEST_FAULTS=sigprocmask:delay3000:1", "TEST_FAULTS_REPORT=" + report,
                      "STOP_WORKER_WAIT_S=2"},
                     OnTerminal, slave);
  close(slave);
  // The child exists and waits in its first call: nothing else of the
  // injector's has come by then.
  const std::string held = "started\nheld sigprocmask 1\n";
  std::string seen;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       seen != held && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
    seen = fs::exists(U8Path(report)) ? ReadFile(report) : "";
  EXPECT_EQ(seen, held);
  ASSERT_EQ(write(master, "\x03", 1), 1);
  Ended e = Finish(l);
  close(master);
  EXPECT_EQ(e.status, 1) << e.log;
  EXPECT_EQ(Entries(e.log), (std::vector<std::string>{Entry("Running: " + kWorkerPath),
                                                      WorkerFailed("signal: interrupt", "", "")}))
      << e.log;
}

TEST(LauncherStopTest, RequestJustAsTheWorkerStartsIsNeitherLostNorDoubled) {
  // The request lands somewhere between the launcher's "Running:" entry and
  // the worker's handlers: it must reach the worker once, as a counted
  // request or as the signal that ends it before its handlers are in place.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    StopInstallation inst;
    Launched l = Start(inst, {"STOP_WORKER_WAIT_S=5"});
    std::string seen = ReadLogUntil(l, "Running: ");
    std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
    ASSERT_EQ(kill(l.pid, SIGTERM), 0);
    Ended e = Finish(l);
    std::vector<std::string> entries = Entries(seen + e.log);
    ASSERT_EQ(entries.size(), 2u) << seen + e.log;
    EXPECT_TRUE(entries[1] == WorkerFailed("exit status 3", "requests: TERM\n", "last words\n") ||
                entries[1] == WorkerFailed("signal: terminated", "", ""))
        << entries[1];
    EXPECT_EQ(e.status, 1);
  }
}

TEST(LauncherStopTest, KilledLauncherTakesTheWorkerWithIt) {
  // Orphans are handed to us rather than to init, so the worker's end can be
  // waited for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StopInstallation inst;
  Launched l = Start(inst, {"STOP_WORKER_MODE=sleep"});
  pid_t worker = static_cast<pid_t>(inst.WaitForWorker());
  ASSERT_NE(worker, 0) << "the worker did not start";
  ASSERT_EQ(kill(l.pid, SIGKILL), 0);
  Finish(l);
  int status = 0;
  pid_t reaped = 0;
  for (auto end = std::chrono::steady_clock::now() + 1s;
       reaped == 0 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
    reaped = waitpid(worker, &status, WNOHANG);
  if (reaped == 0) {
    kill(worker, SIGKILL);
    waitpid(worker, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, worker) << "the worker outlived the launcher by more than a second";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

#else

// ---------------------------------------------------------------------------
// Windows: the launcher started by hand, its log read from a pipe

struct Launched {
  HANDLE process = nullptr;
  HANDLE log = nullptr;  // read end of its standard error
};

// Starts the launcher of `inst` in its directory, on our console, with `env`
// added to our environment.
Launched Start(const StopInstallation& inst, const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    SetEnvironmentVariableW(Widen(e.substr(0, eq)).c_str(), Widen(e.substr(eq + 1)).c_str());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  EXPECT_TRUE(CreatePipe(&r, &w, &sa, 0));
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  HANDLE process =
      testing_support::StartWithStderr(inst.Launcher(), '"' + inst.Launcher() + '"', w, inst.Dir());
  EXPECT_NE(process, nullptr) << "the launcher did not start: error " << GetLastError();
  for (const std::string& e : env)
    SetEnvironmentVariableW(Widen(e.substr(0, e.find('='))).c_str(), nullptr);
  CloseHandle(w);
  return {process, r};
}

struct Ended {
  std::string log;
  int status = -1;
};

Ended Finish(const Launched& l) {
  Ended e;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(l.log, buf, sizeof buf, &n, nullptr) && n > 0) e.log.append(buf, n);
  CloseHandle(l.log);
  WaitForSingleObject(l.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(l.process, &code);
  CloseHandle(l.process);
  e.status = static_cast<int>(code);
  return e;
}

// Sends `event` to the console while the worker runs: the worker gets it
// once, the launcher stays and reports.
void ExpectConsoleEventReachesTheWorkerOnce(DWORD event, const std::string& name) {
  testing_support::UseOwnConsole();
  StopInstallation inst;
  Launched l = Start(inst, {});
  ASSERT_NE(inst.WaitForWorker(), 0u) << "the worker did not start";
  // The worker runs and has its handler; the launcher sees it on the console
  // within a few milliseconds of its joining, and until then takes a request
  // for one that came before the start. Let it see that first.
  Sleep(300);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(event, 0));
  Ended e = Finish(l);
  EXPECT_EQ(e.status, 1) << e.log;
  EXPECT_EQ(Entries(e.log), OneRequestReported(name)) << e.log;
}

TEST(LauncherStopTest, CtrlCOnTheConsoleReachesTheWorkerOnceAndItsReportIsKept) {
  ExpectConsoleEventReachesTheWorkerOnce(CTRL_C_EVENT, "C");
}

TEST(LauncherStopTest, CtrlBreakOnTheConsoleReachesTheWorkerOnceAndItsReportIsKept) {
  if (testing_support::RunningUnderWine())
    GTEST_SKIP() << "Wine does not deliver CTRL_BREAK_EVENT to the console's processes (it drops "
                    "it, or ends the sender inside the call); the launcher takes it by the same "
                    "handler as Ctrl+C";
  ExpectConsoleEventReachesTheWorkerOnce(CTRL_BREAK_EVENT, "BREAK");
}

// A window of the worker's start in which a Ctrl+C lands, reached by
// holding the launcher's test build at a call of the start (and, for one,
// the worker before its handler): the event is sent only once the hold is
// reached and the launcher is let go only once its handler has taken the
// event, so that each window has the one outcome that it must have.
struct Window {
  const char* name;
  const char* id;  // the test's name
  // The launcher's hold: the rule, and the call as the report names it.
  const char* rule;
  const char* held;
  // The worker waits on the console before its handler is in place.
  bool workerHeld;
  // The worker's handler is in place (its pid file is there) before the event.
  bool workerHandles;
  // The outcome entry.
  std::string outcome;
  // Why the window cannot be shown under Wine; null where it can.
  const char* notUnderWine;
  // Whether the start of the worker is over before the event is sent, so
  // that a start that Wine failed comes before any request and may be made
  // again.
  bool startedBeforeTheEvent;
};

// The window as a failure names it.
void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

std::vector<Window> Windows() {
  const std::string beforeTheStart =
      WorkerFailed("start " + kWorkerPath + ": a stop request came before the start", "", "");
  return {
      // Still the launcher's to honour: it starts no worker.
      {"before CreateProcessW", "BeforeCreateProcessW", "CreateProcessW:hold:1", "CreateProcessW",
       false, false, beforeTheStart, nullptr, false},
      // The worker exists, suspended: the launcher sees the request once the
      // worker is on the console and ends it before it has run.
      {"after CreateProcessW, before ResumeThread", "AfterCreateProcessWBeforeResumeThread",
       "ResumeThread:hold:1", "ResumeThread", false, false, beforeTheStart, nullptr, true},
      // The worker is on the console and the launcher has seen it join (its
      // first read of the worker's output is held): the event reaches the
      // worker, which has no handler yet, and the system's default handling
      // ends it (ExitProcess, with STATUS_CONTROL_C_EXIT).
      {"on the console, before the worker's handler", "OnTheConsoleBeforeTheWorkersHandler",
       "ReadFile@1:hold:1", "ReadFile@1", true, false,
       WorkerFailed("exit status 0xc000013a", "", ""),
       "Wine delivers a console's Ctrl+C as a Unix SIGINT, and what becomes of one that reaches a "
       "process before its handler is in place is Wine's own and differs between its versions "
       "(Wine 8 ends the process with exit code 0, Wine 10 as Windows does)",
       true},
      // The worker's handler has it, once, and the worker reports it.
      {"once the worker's handler is in place", "OnceTheWorkersHandlerIsInPlace",
       "ReadFile@1:hold:1", "ReadFile@1", false, true, OneRequestReported("C")[1], nullptr, true},
  };
}

// Waits until the launcher's report shows `held` held (its first
// occurrence), or the launcher has ended; bounded, naming the window.
::testing::AssertionResult AwaitHoldOrEnd(const testing_support::Holds& holds,
                                          const std::string& held, HANDLE launcher,
                                          const std::string& stage, bool& ended) {
  ended = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (holds.Await(held, 1, stage, 20ms)) return ::testing::AssertionSuccess();
    if (WaitForSingleObject(launcher, 0) == WAIT_OBJECT_0) {
      ended = true;
      return holds.Await(held, 1, stage, 0ms);
    }
  }
  return holds.Await(held, 1, stage, 0ms);
}

class CtrlCInAWindowOfTheStart : public ::testing::TestWithParam<Window> {};

TEST_P(CtrlCInAWindowOfTheStart, HasItsOneOutcome) {
  const Window& w = GetParam();
  if (w.notUnderWine && testing_support::RunningUnderWine()) GTEST_SKIP() << w.notUnderWine;
  testing_support::UseOwnConsole();
  {
    for (int attempt = 0;; ++attempt) {
      StopInstallation inst("launcher_faults");
      const testing_support::Holds holds(inst.Path("faults-report.txt"),
                                         inst.Path("faults-release"));
      std::vector<std::string> env = holds.Env();
      env.insert(env.end(), {std::string("TEST_FAULTS=") + w.rule, "STOP_WORKER_WAIT_S=5"});
      if (w.workerHeld) env.push_back("STOP_WORKER_HOLD=1");
      Launched l = Start(inst, env);
      ASSERT_NE(l.process, nullptr) << "the launcher did not start";
      bool ended = false;
      ::testing::AssertionResult reached =
          AwaitHoldOrEnd(holds, w.held, l.process, std::string("the hold ") + w.name, ended);
      if (!reached) {
        Ended e = Finish(l);
        std::vector<std::string> entries = Entries(e.log);
        // No request has been sent yet: a worker that Wine failed to start
        // may be started again, as long as no retry can hide a lost one.
        if (ended && w.startedBeforeTheEvent && attempt < 2 &&
            testing_support::WineFailedAStart(entries))
          continue;
        FAIL() << reached.message() << "\n" << e.log;
      }
      HANDLE heldWorker = nullptr;
      if (w.workerHeld) {
        const unsigned long pid = inst.WaitForPid("worker-holding.txt", 20s);
        ASSERT_NE(pid, 0u) << "the worker did not reach its hold before its handler within 20 s";
        heldWorker = OpenProcess(SYNCHRONIZE, FALSE, pid);
        ASSERT_NE(heldWorker, nullptr) << "the held worker " << pid << " cannot be waited for";
      }
      if (w.workerHandles) {
        ASSERT_NE(inst.WaitForWorker(), 0u) << "the worker's handler was not in place within 20 s";
      }
      ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
      // The launcher's handler has taken it before the launcher goes on.
      EXPECT_TRUE(holds.AwaitLine("console 0 1", std::string("the launcher's handler, ") + w.name));
      // The worker without its handler is ended by the event, which reaches
      // it in its own time: it is let go (to put its handler in place) only
      // once it has had the time to end, so that a late event cannot find
      // the handler.
      if (heldWorker) {
        EXPECT_EQ(WaitForSingleObject(heldWorker, 10000), WAIT_OBJECT_0)
            << "the worker without its handler was not ended by the Ctrl+C within 10 s";
        CloseHandle(heldWorker);
        testing_support::WriteFile(inst.Path("worker-go.txt"), "");
      }
      holds.Release(w.held, 1);
      Ended e = Finish(l);
      std::vector<std::string> entries = Entries(e.log);
      ASSERT_EQ(entries.size(), 2u) << e.log;
      EXPECT_EQ(entries[0], Entry("Running: " + kWorkerPath));
      EXPECT_EQ(entries[1], w.outcome);
      EXPECT_EQ(e.status, 1);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LauncherStopTest, CtrlCInAWindowOfTheStart, ::testing::ValuesIn(Windows()),
                         [](const ::testing::TestParamInfo<Window>& i) {
                           return std::string(i.param.id);
                         });

TEST(LauncherStopTest, KilledLauncherTakesTheWorkerWithIt) {
  StopInstallation inst;
  Launched l = Start(inst, {"STOP_WORKER_MODE=sleep"});
  DWORD worker = inst.WaitForWorker();
  ASSERT_NE(worker, 0u) << "the worker did not start";
  HANDLE w = OpenProcess(SYNCHRONIZE, FALSE, worker);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(TerminateProcess(l.process, 9));
  Finish(l);
  DWORD waited = WaitForSingleObject(w, 1000);
  if (waited != WAIT_OBJECT_0) {
    HANDLE k = OpenProcess(PROCESS_TERMINATE, FALSE, worker);
    if (k) TerminateProcess(k, 9), CloseHandle(k);
  }
  CloseHandle(w);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the worker outlived the launcher by more than a second";
}

// A launcher started without a console (as a service wrapper or a scheduled
// task may start it) can be sent no Ctrl+C, but its worker has a console of
// its own, which has no window. A process that joins that console by the
// worker's process id and sends a Ctrl+C on it reaches the worker, once; the
// launcher, on no console, stays and reports how the worker ended. Where the
// launcher has a console, the worker shares it, and the same calls reach
// both, with the same outcome. Here this test program is that process, with
// the calls an operator's program would make: it leaves its own console for
// the worker's, ignores the Ctrl+C itself, sends it, and comes back to a new
// console of its own afterwards. The worker, which counts its requests,
// waits 20 s at most for one.
TEST(LauncherStopTest, CtrlCSentOnTheWorkersConsoleByAnotherProcessReachesItOnce) {
  testing_support::UseOwnConsole();
  struct Case {
    const char* name;
    DWORD flags;  // the launcher's start
  } cases[] = {
      {"the launcher detached", DETACHED_PROCESS},
      {"the launcher on a console of its own", CREATE_NEW_CONSOLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopInstallation inst;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    Launched l{testing_support::StartWithStderr(inst.Launcher(), '"' + inst.Launcher() + '"', w,
                                                inst.Dir(), c.flags),
               r};
    CloseHandle(w);
    ASSERT_NE(l.process, nullptr) << "the launcher did not start: error " << GetLastError();
    const DWORD worker = inst.WaitForWorker();
    // A launcher on a console sees its worker join it within a few
    // milliseconds, and until then takes a request for one that came
    // before the start: it is let see that first.
    Sleep(300);

    // Wine closes the standard handles that joining a console made for a
    // process, whatever they are by then: ours are kept out of its reach.
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE stdio[3];
    for (int i = 0; i < 3; ++i) stdio[i] = GetStdHandle(streams[i]);
    auto keepHandles = [&](bool away) {
      for (int i = 0; i < 3; ++i) SetStdHandle(streams[i], away ? nullptr : stdio[i]);
    };
    keepHandles(true);
    FreeConsole();
    const bool joined = worker != 0 && AttachConsole(worker);
    const DWORD joinError = GetLastError();
    // As a program of an operator's would: it ignores the Ctrl+C itself.
    SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = joined && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    const DWORD sendError = GetLastError();
    FreeConsole();
    SetConsoleCtrlHandler(nullptr, FALSE);
    AllocConsole();
    keepHandles(false);

    if (!sent) TerminateProcess(l.process, 9);
    Ended e = Finish(l);
    ASSERT_NE(worker, 0u) << "the worker did not start\n" << e.log;
    ASSERT_TRUE(joined) << "AttachConsole(" << worker << "): error " << joinError
                        << " (the worker has no console of its own)\n"
                        << e.log;
    ASSERT_TRUE(sent) << "GenerateConsoleCtrlEvent on the worker's console: error " << sendError;
    EXPECT_EQ(e.status, 1) << e.log;
    EXPECT_EQ(Entries(e.log), OneRequestReported("C")) << e.log;
  }
}

#endif

// ---------------------------------------------------------------------------
// Both platforms: what the worker leaves behind

#ifdef _WIN32
// The grandchild is to outlive the launcher, not the test: a test program
// leaves nothing running. Held from its start (it says its id before it
// says it started, and sleeps two seconds after), it is waited for at the
// test's end, five seconds at most, and ended if it still runs.
class Grandchild {
 public:
  explicit Grandchild(const StopInstallation& inst) : inst_(inst) {}
  Grandchild(const Grandchild&) = delete;
  Grandchild& operator=(const Grandchild&) = delete;
  ~Grandchild() {
    if (!h_) return;
    if (WaitForSingleObject(h_, 5000) != WAIT_OBJECT_0) TerminateProcess(h_, 9);
    CloseHandle(h_);
  }
  // Once grandchild-started.txt is there.
  void Hold() {
    DWORD pid = static_cast<DWORD>(
        std::strtoul(ReadFile(inst_.Path("grandchild-pid.txt")).c_str(), nullptr, 10));
    if (pid) h_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  }

 private:
  const StopInstallation& inst_;
  HANDLE h_ = nullptr;
};
#endif

TEST(LauncherStopTest, GrandchildThatLetGoOfTheStreamsOutlivesWorkerAndLauncher) {
  StopInstallation inst;
  Outcome o = inst.Run(Launch().Env({"STOP_WORKER_MODE=release"}));
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + kWorkerPath),
                                                 Entry("Worker succeeded")}));
  EXPECT_FALSE(fs::exists(U8Path(inst.Path("grandchild-survived.txt"))))
      << "the grandchild was to outlive the launcher, not end before it";
#ifdef _WIN32
  // Outside the launcher's job, which kills what is in it as it closes
  // (when we are in a job of our own, every descendant is).
  Grandchild grandchild(inst);
  ASSERT_TRUE(inst.Appears("grandchild-started.txt", 10s)) << "the grandchild did not start";
  grandchild.Hold();
  BOOL weAreInAJob = TRUE;
  IsProcessInJob(GetCurrentProcess(), nullptr, &weAreInAJob);
  if (!weAreInAJob) {
    EXPECT_EQ(ReadFile(inst.Path("grandchild-started.txt")), "in no job");
  }
#endif
  EXPECT_TRUE(inst.Appears("grandchild-survived.txt", 10s)) << "the grandchild did not survive";
}

#ifdef _WIN32
// The same where the worker is not born in the launcher's job by the job
// list: the launcher's test build refuses the list, or fails the start with
// it, and the launcher goes into the job itself, whose children are born in
// it. Where it cannot make the job let the worker's children go again, the
// worker stays in it (started again outside it, the worker would leave a
// job of its starter's as well), and the grandchild, bound to the launcher,
// ends with it. The calls are counted from the launcher's start: the job
// list is the second attribute, the limits that let the children go the
// job's third.
TEST(LauncherStopTest, GrandchildOutlivesWorkerAndLauncherUnlessTheLaunchersJobKeepsTheWorker) {
  struct Case {
    const char* way;
    const char* faults;
    bool survives;
  } cases[] = {
      {"the job list refused", "UpdateProcThreadAttribute:50:2", true},
      {"the start with the job list failed", "CreateProcessW:1359:1", true},
      {"the job list refused and the children not let go",
       "UpdateProcThreadAttribute:50:2,SetInformationJobObject:1450:3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    StopInstallation inst("launcher_faults");
    const std::string report = inst.Path("faults-report.txt");
    Outcome o =
        inst.Run(Launch().Env({"STOP_WORKER_MODE=release", "TEST_FAULTS=" + std::string(c.faults),
                               "TEST_FAULTS_REPORT=" + report}));
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + kWorkerPath),
                                                   Entry("Worker succeeded")}));
    std::string faults = ReadFile(report);
    for (std::string_view call :
         {"UpdateProcThreadAttribute", "CreateProcessW", "SetInformationJobObject"}) {
      if (std::string_view(c.faults).find(call) != std::string_view::npos) {
        EXPECT_NE(faults.find("fired " + std::string(call) + " "), std::string::npos)
            << call << " was not made to fail";
      }
    }
    EXPECT_FALSE(fs::exists(U8Path(inst.Path("grandchild-survived.txt"))))
        << "the grandchild was to outlive the launcher, not end before it";
    if (c.survives) {
      Grandchild grandchild(inst);
      if (inst.Appears("grandchild-started.txt", 10s)) grandchild.Hold();
      EXPECT_TRUE(inst.Appears("grandchild-survived.txt", 10s)) << "the grandchild did not survive";
    } else {
      // Started, as the worker's success says; it writes the file two
      // seconds after its start, unless it is ended first.
      EXPECT_FALSE(inst.Appears("grandchild-survived.txt", 4s))
          << "the grandchild outlived the launcher whose job holds it";
    }
  }
}
#endif

TEST(LauncherStopTest, GrandchildHoldingTheStreamsIsWaitedFor) {
  StopInstallation inst;
  Outcome o = inst.Run(Launch().Env({"STOP_WORKER_MODE=hold"}));
  EXPECT_EQ(o.status, 1) << o.log;
  EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + kWorkerPath),
                                                 WorkerFailed("exit status 5", "grandchild done\n",
                                                              "grandchild done\n")}));
}

}  // namespace
