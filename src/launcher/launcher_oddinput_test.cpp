// The launcher against odd installations and a hostile environment: each
// case must end in the right log entry and exit status, never a crash, a hang
// or a wrong worker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "installation.h"
#include "testing.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

using testing_support::Entry;
using testing_support::Installation;
using testing_support::Kind;
using testing_support::kLineEnd;
using testing_support::Launch;
using testing_support::Outcome;
using testing_support::WorkerPath;

// The worker of these tests: its first argument says what it does.
constexpr std::string_view kModeWorker = "mode_worker";

class OddEpochNameTest : public ::testing::TestWithParam<const char*> {};

TEST_P(OddEpochNameTest, IsChosenAndRun) {
  Installation inst("install", kModeWorker);
  inst.Add("a-older", Kind::Verified).Add(GetParam(), Kind::Verified);
  inst.Add("zzz-unverified", Kind::Unverified);
  Outcome o = inst.Run(Launch().Args({"ok", "two words"}));
  EXPECT_EQ(o.status, 0) << o.statusText << o.log;
  EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + WorkerPath(GetParam())),
                                                 Entry("Worker succeeded")}));
}

// Characters that a command shell would treat specially (on Windows "&"
// separates commands, "'" and blanks quote and split): the launcher starts
// the worker without a shell, so none of them may matter.
INSTANTIATE_TEST_SUITE_P(Names, OddEpochNameTest,
                         ::testing::Values("e 08 with blanks",
                                           "\xc3\xa9p\xc3\xb6"
                                           "ch-\xc3\xbc",
                                           "\xe6\x97\xa5\xe6\x9c\xac", "e'quote", "e&x"));

TEST(OddInstallTest, WorkerThatIsNoExecutableFailsToStart) {
  Installation inst("install", kModeWorker);
  inst.Add("e1", Kind::Verified);
  testing_support::WriteFile(inst.Path(WorkerPath("e1")), "this is text, not a program\n");
  Outcome o = inst.Run(Launch().Args({"ok"}));
  EXPECT_EQ(o.status, 1) << o.statusText;
  ASSERT_EQ(o.entries.size(), 2u) << o.log;
  EXPECT_EQ(o.entries[0], Entry("Running: " + WorkerPath("e1")));
  std::string bin = WorkerPath("e1");
  EXPECT_TRUE(
      o.entries[1].starts_with("Worker failed: Command " + bin + " ok. Err: start " + bin + ": "))
      << o.entries[1];
  EXPECT_TRUE(o.entries[1].ends_with(". Stdout: . Stderr: " + kLineEnd)) << o.entries[1];
}

// How the launcher's standard error is set up in StderrTest.
enum class StderrKind {
  Closed,      // no standard error at all
  ReaderGone,  // a pipe whose read end is closed before the start
  FullPipe,    // a pipe nobody reads, closed by its reader later
};

struct StderrCase {
  StderrKind kind;
  const char* workerMode;  // "ok" or "fail" (a 1 MiB failure entry)
  int expectedStatus;
};

#ifdef _WIN32
int runWithStderr(const Installation& inst, StderrKind kind, const char* mode) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (kind != StderrKind::Closed) {
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return -1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    if (kind == StderrKind::ReaderGone) {
      CloseHandle(readEnd);
      readEnd = nullptr;
    }
  }
  std::string launcher = inst.Launcher();  // ASCII: a path under the temporary directory
  std::wstring app(launcher.begin(), launcher.end());
  std::wstring line = L"\"" + app + L"\" " + std::wstring(mode, mode + strlen(mode));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = writeEnd;  // null when closed
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi))
    return -1;
  if (writeEnd) CloseHandle(writeEnd);
  CloseHandle(pi.hThread);
  if (kind == StderrKind::FullPipe) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CloseHandle(readEnd);
  }
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
#else
int runWithStderr(const Installation& inst, StderrKind kind, const char* mode) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (kind == StderrKind::Closed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (kind == StderrKind::ReaderGone) close(fds[0]);
  }
  std::string launcher = inst.Launcher();
  std::vector<char*> argv = {launcher.data(), const_cast<char*>(mode), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, launcher.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) close(fds[1]);
  if (rc != 0) return -1;
  if (kind == StderrKind::FullPipe) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(fds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

class StderrTest : public ::testing::TestWithParam<StderrCase> {};

TEST_P(StderrTest, ExitStatusSurvivesALostLog) {
  Installation inst("install", kModeWorker);
  inst.Add("e1", Kind::Verified);
  EXPECT_EQ(runWithStderr(inst, GetParam().kind, GetParam().workerMode), GetParam().expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StderrTest,
                         ::testing::Values(StderrCase{StderrKind::Closed, "ok", 0},
                                           StderrCase{StderrKind::Closed, "fail", 1},
                                           StderrCase{StderrKind::ReaderGone, "ok", 0},
                                           StderrCase{StderrKind::ReaderGone, "fail", 1},
                                           StderrCase{StderrKind::FullPipe, "fail", 1}));

// The worker is killed by someone else while the launcher waits for it.
TEST(KilledWorkerTest, IsReportedAsAFailure) {
  Installation inst("install", kModeWorker);
  inst.Add("e1", Kind::Verified);
  Outcome o;
  testing_support::Thread launcher([&] { o = inst.Run(Launch().Args({"wait"})); });

  std::string pidFile = inst.Path("worker.pid");
  std::string pid;
  for (int i = 0; i < 600 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid = testing_support::ReadFile(pidFile);
  }
  ASSERT_FALSE(pid.empty()) << "the worker never started";
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(TerminateProcess(h, 7));
  CloseHandle(h);
  const std::string reason = "exit status 7";
#else
  EXPECT_EQ(kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
  const std::string reason = "signal: killed";
#endif
  launcher.Join();

  EXPECT_EQ(o.status, 1) << o.statusText;
  ASSERT_EQ(o.entries.size(), 2u) << o.log;
  EXPECT_EQ(o.entries[1], Entry("Worker failed: Command " + WorkerPath("e1") +
                                " wait. Err: " + reason + ". Stdout: . Stderr: "));
}

}  // namespace
