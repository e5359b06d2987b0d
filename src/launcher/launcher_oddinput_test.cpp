// The launcher against odd installations and a hostile environment: each
// case must end in the right log entry and exit status, never a crash, a hang
// or a wrong worker.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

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

using testing_support::RunResult;
using testing_support::TempDir;

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kSep = "\\";
constexpr const char* kExe = ".exe";
#else
constexpr const char* kLineEnd = "\n";
constexpr const char* kSep = "/";
constexpr const char* kExe = "";
#endif

std::string workerPath(const std::string& epoch) {
  return std::string("bins") + kSep + epoch + kSep + "worker" + kExe;
}

// A temporary installation: the launcher and "bins", epochs added on demand.
class Install {
 public:
  Install() { copy("launcher", Launcher()); }

  std::string Launcher() const { return dir_ / (std::string("launcher") + kExe); }
  const std::string& Root() const { return dir_.Path(); }

  // Adds an epoch whose worker is the odd-input test worker.
  void Epoch(const std::string& name, bool verified = true) {
    testing_support::MakeDirs(dir_ / ("bins/" + name));
    copy("mode_worker", dir_ / workerPath(name));
    if (verified) testing_support::WriteFile(dir_ / ("bins/" + name + "/VERIFIED"), "");
  }

  RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), Launcher());
    return testing_support::Run(Launcher(), std::move(args));
  }

 private:
  static void copy(const char* program, const std::string& to) {
    testing_support::WriteFile(to, testing_support::ReadFile(testing_support::BuiltProgram(program)));
    std::filesystem::permissions(testing_support::U8Path(to), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
  }

  TempDir dir_;
};

// The messages of the log entries in `log`, timestamps checked and removed.
std::vector<std::string> messages(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    std::string rest = log.substr(at);
    EXPECT_TRUE(std::regex_search(rest, stamp)) << "no timestamp at: " << rest;
    // An entry runs to the next line that starts with a timestamp.
    size_t next = at;
    for (;;) {
      next = log.find('\n', next);
      if (next == std::string::npos) {
        next = log.size();
        break;
      }
      ++next;
      if (std::regex_search(log.substr(next, 20), stamp)) break;
    }
    out.push_back(log.substr(at + 20, next - at - 20));
    at = next;
  }
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(OddInstallTest, BinsThatIsAFileCannotBeListed) {
  Install install;
  testing_support::WriteFile(install.Root() + kSep + "bins", "not a directory");
  RunResult r = install.Run({});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 1");
  std::vector<std::string> m = messages(r.errOut);
  ASSERT_EQ(m.size(), 2u) << r.errOut;
  EXPECT_TRUE(startsWith(m[1], "Unable to list bins directory: open bins: ")) << m[1];
  EXPECT_TRUE(endsWith(m[1], kLineEnd)) << m[1];
}

class OddEpochNameTest : public ::testing::TestWithParam<const char*> {};

TEST_P(OddEpochNameTest, IsChosenAndRun) {
  Install install;
  install.Epoch("a-older");
  install.Epoch(GetParam());
  install.Epoch("zzz-unverified", false);
  RunResult r = install.Run({"ok", "two words"});
  EXPECT_FALSE(r.err) << r.err.Message() << r.errOut;
  std::vector<std::string> m = messages(r.errOut);
  ASSERT_EQ(m.size(), 3u) << r.errOut;
  EXPECT_EQ(m[1], "Running: " + workerPath(GetParam()) + kLineEnd);
  EXPECT_EQ(m[2], std::string("Worker succeeded") + kLineEnd);
}

INSTANTIATE_TEST_SUITE_P(Names, OddEpochNameTest,
                         ::testing::Values("e 08 with blanks", "\xc3\xa9p\xc3\xb6" "ch-\xc3\xbc",
                                           "\xe6\x97\xa5\xe6\x9c\xac", "e'quote", "e&amp;x"));

TEST(OddInstallTest, WorkerThatIsNoExecutableFailsToStart) {
  Install install;
  install.Epoch("e1");
  testing_support::WriteFile(install.Root() + kSep + workerPath("e1"), "this is text, not a program\n");
  RunResult r = install.Run({"ok"});
  EXPECT_EQ(r.err.Message(), "exit status 1");
  std::vector<std::string> m = messages(r.errOut);
  ASSERT_EQ(m.size(), 3u) << r.errOut;
  EXPECT_EQ(m[1], "Running: " + workerPath("e1") + kLineEnd);
  std::string bin = workerPath("e1");
  EXPECT_TRUE(startsWith(m[2], "Worker failed: Command " + bin + " ok. Err: start " + bin + ": "))
      << m[2];
  EXPECT_TRUE(endsWith(m[2], std::string(". Stdout: . Stderr: ") + kLineEnd)) << m[2];
}

#ifdef _WIN32
// The launcher is started under a short name from its own directory, so its
// own command line is shorter than the worker's ("bins\e1\worker.exe" is
// longer than "launcher.exe"): the worker's line can pass the limit while the
// launcher's does not.
TEST(LongCommandLineTest, WorkerLineUpToTheLimitRunsBeyondItIsReported) {
  const size_t limit = 32766;
  const std::string workerLine = workerPath("e1") + " ok ";
  for (size_t length : {limit, limit + 1}) {
    Install install;
    install.Epoch("e1");
    std::string big(length - workerLine.size(), 'a');
    RunResult r = testing_support::Run(install.Launcher(), {"launcher.exe", "ok", big}, install.Root());
    std::vector<std::string> m = messages(r.errOut);
    ASSERT_EQ(m.size(), 2u) << r.errOut.substr(0, 300);
    if (length <= limit) {
      EXPECT_FALSE(r.err) << m[1].substr(0, 300);
      EXPECT_EQ(m[1], std::string("Worker succeeded") + kLineEnd);
    } else {
      EXPECT_EQ(r.err.Message(), "exit status 1");
      EXPECT_EQ(m[1], "Worker failed: Command " + workerPath("e1") + " ok " + big + ". Err: start " +
                          workerPath("e1") + ": command line too long (32767 characters; the limit is "
                          "32766). Stdout: . Stderr: " + kLineEnd);
    }
  }
}
#else
TEST(LongCommandLineTest, LargeArgumentsReachTheWorker) {
  Install install;
  install.Epoch("e1");
  std::string big(100 * 1024, 'a');
  RunResult r = install.Run({"ok", big, big});
  EXPECT_FALSE(r.err) << r.errOut.substr(0, 300);
}
#endif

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
int runWithStderr(const Install& install, StderrKind kind, const char* mode) {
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
  std::string launcher = install.Launcher();  // ASCII: a path under the temporary directory
  std::wstring app(launcher.begin(), launcher.end());
  std::wstring line = L"\"" + app + L"\" " + std::wstring(mode, mode + strlen(mode));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = writeEnd;  // null when closed
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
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
int runWithStderr(const Install& install, StderrKind kind, const char* mode) {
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
  std::string launcher = install.Launcher();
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
  Install install;
  install.Epoch("e1");
  EXPECT_EQ(runWithStderr(install, GetParam().kind, GetParam().workerMode), GetParam().expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StderrTest,
                         ::testing::Values(StderrCase{StderrKind::Closed, "ok", 0},
                                           StderrCase{StderrKind::Closed, "fail", 1},
                                           StderrCase{StderrKind::ReaderGone, "ok", 0},
                                           StderrCase{StderrKind::ReaderGone, "fail", 1},
                                           StderrCase{StderrKind::FullPipe, "fail", 1}));

// The worker is killed by someone else while the launcher waits for it.
TEST(KilledWorkerTest, IsReportedAsAFailure) {
  Install install;
  install.Epoch("e1");
  RunResult r;
  std::thread launcher([&] { r = install.Run({"wait"}); });

  std::string pidFile = install.Root() + kSep + "worker.pid";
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
  launcher.join();

  EXPECT_EQ(r.err.Message(), "exit status 1");
  std::vector<std::string> m = messages(r.errOut);
  ASSERT_EQ(m.size(), 3u) << r.errOut;
  EXPECT_EQ(m[2], "Worker failed: Command " + workerPath("e1") + " wait. Err: " + reason +
                      ". Stdout: . Stderr: " + kLineEnd);
}

}  // namespace
