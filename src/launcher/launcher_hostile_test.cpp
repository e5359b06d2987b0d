// End-to-end tests of the launcher in hostile surroundings on POSIX: odd
// process state left by whoever started it (ignored or blocked signals,
// leaked descriptors, a non-blocking standard error with a slow reader) and
// system calls that fail, injected by strace. Each run has a time limit, so
// that a launcher that hangs fails its test instead of blocking it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "installation.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Entry;
using testing_support::FaultsInstallation;
using testing_support::FloodText;
using testing_support::FloodTextAt;
using testing_support::Installation;
using testing_support::Kind;
using testing_support::SameBytes;
using testing_support::SplitEntries;
using testing_support::StreamShown;
using testing_support::WorkerPath;

const std::string kWorkerPath = WorkerPath("e1");
const std::string kLineEndText = Entry("");
constexpr size_t kFlood = 300000;  // per stream: more than one read takes

// How the launcher is started and its log read.
struct Hosting {
  // Put before the launcher's path (a tracer and its options); empty: none.
  std::vector<std::string> prefix;
  std::vector<std::string> env;
  // Runs in the new process before the exec: only async-signal-safe calls.
  void (*prepare)() = nullptr;
  // Standard error as a non-blocking pipe.
  bool nonblockingLog = false;
  // A slow reader: a pause after each read of at most 4 KiB of the log.
  std::chrono::microseconds readPause{0};
  // Sent to the launcher a few times while it is blocked writing its last
  // entry (the reader waits before it starts reading that entry); 0: none.
  int interruptWith = 0;
  // How long the launcher may take before it counts as hung.
  std::chrono::seconds limit{60};
};

struct Hosted {
  bool hung = false;
  int status = -1;  // exit status; -1 when it did not exit
  std::string log;
  std::vector<std::string> entries;
};

// Runs the launcher of `inst` from its directory as `h` says, with the
// worker's environment `h.env` added to ours; kills it (and everything it
// started) once it exceeds its time limit.
Hosted RunHosted(const Installation& inst, const Hosting& h) {
  std::vector<std::string> args = h.prefix;
  args.push_back(inst.Launcher());
  std::vector<std::string> envStrings = testing_support::Environment(h.env);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = inst.Dir();

  Hosted r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return r;
  }
  if (h.nonblockingLog) fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(fds[1], 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(125);
    if (h.prepare) h.prepare();
    execve(argv[0], argv.data(), envp.data());
    _exit(124);
  }
  close(fds[1]);
  EXPECT_GT(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + h.limit;
  bool interrupted = h.interruptWith == 0;
  char buf[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      r.hung = true;
      break;
    }
    if (!interrupted && r.log.find('\n') != std::string::npos) {
      // The launcher has logged that the worker runs; by now it is writing
      // the outcome into a pipe that nobody reads, blocked.
      std::this_thread::sleep_for(700ms);
      for (int i = 0; i < 3; ++i, std::this_thread::sleep_for(100ms)) kill(pid, h.interruptWith);
      interrupted = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    size_t want = h.readPause > 0us || !interrupted ? 4096 : sizeof buf;
    // Until the interruption, the first entry only, a byte at a time.
    if (!interrupted) want = 1;
    ssize_t n = read(fds[0], buf, want);
    if (n == 0) break;
    if (n > 0) r.log.append(buf, static_cast<size_t>(n));
    if (h.readPause > 0us) std::this_thread::sleep_for(h.readPause);
  }
  close(fds[0]);
  if (r.hung) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (r.hung) kill(-pid, SIGKILL);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  EXPECT_TRUE(SplitEntries(r.log, r.entries));
  return r;
}

// An installation whose only epoch, "e1", holds the reporting worker.
struct HostileInstallation : Installation {
  HostileInstallation() { Add("e1", Kind::Unverified); }
};

// What the worker writes: the environment that tells it to, and the bytes
// that then reach each of its streams.
struct Writes {
  std::vector<std::string> env;
  std::string out, err;
};

// `size` bytes of flood text on each stream, in turns.
Writes Flood(size_t size) {
  return {
      {"TEST_WORKER_FLOOD=" + std::to_string(size)}, FloodText('O', size), FloodText('E', size)};
}

// The environment of a worker that writes as `writes` says and exits with
// `code`. The time zone is fixed, so that the launcher's calls are the same
// wherever the test runs.
std::vector<std::string> WorkerEnv(const std::string& code, const Writes& writes = Flood(kFlood)) {
  std::vector<std::string> env = {"TZ=UTC0", "TEST_WORKER_EXIT=" + code};
  env.insert(env.end(), writes.env.begin(), writes.env.end());
  return env;
}

std::string FailedEntry(const std::string& reason, const std::string& out, const std::string& err) {
  return Entry("Worker failed: Command " + kWorkerPath + ". Err: " + reason + ". Stdout: " + out +
               ". Stderr: " + err);
}

// Checks that `r` is the clean run of a worker that wrote `writes` and
// exited with 3.
void ExpectCleanFailure(const Hosted& r, const Writes& writes = Flood(kFlood)) {
  EXPECT_FALSE(r.hung) << "the launcher did not end within the time limit";
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.entries.size(), 2u) << r.log.substr(0, 500);
  EXPECT_EQ(r.entries[0], Entry("Running: " + kWorkerPath));
  EXPECT_TRUE(SameBytes(r.entries[1], FailedEntry("exit status 3", writes.out, writes.err)));
}

// ---------------------------------------------------------------------------
// Process state left by whoever started the launcher

void IgnoreChildSignal() { signal(SIGCHLD, SIG_IGN); }
void NoChildWait() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, nullptr);
}
void AsUnderNohup() {
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}
// Signals blocked, and descriptors without close-on-exec below and far above
// the ones the launcher opens (each of `leaked`), with the soft descriptor
// limit then lowered to `soft` and the hard one to `hard` (RLIM_INFINITY:
// left as it is): the limits may lie below descriptors that are open.
void LeaveCarelessState(std::initializer_list<int> leaked, rlim_t soft, rlim_t hard) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int null = open("/dev/null", O_RDONLY);
  bool keep = false;
  for (int fd : leaked) {
    dup2(null, fd);
    keep = keep || fd == null;
  }
  if (!keep) close(null);
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = soft;
  if (hard != RLIM_INFINITY) files.rlim_max = hard;
  setrlimit(RLIMIT_NOFILE, &files);
}
// The soft limit lowered below a leaked descriptor.
void CarelessParent() { LeaveCarelessState({5, 50}, 40, RLIM_INFINITY); }
// The hard limit as well: no limit bounds the open descriptors any more.
void CarelessParentLoweringTheHardLimit() { LeaveCarelessState({5, 50, 60}, 40, 55); }
// More leaked descriptors than one read of /proc/self/fd lists (about 80
// fit in the child's buffer), above the soft limit, and the last of
// them opened with O_PATH, which poll takes for one that is not open: only
// the whole listing finds it.
void CarelessParentLeakingMoreThanOneListing() {
  int null = open("/dev/null", O_RDONLY);
  for (int fd = 60; fd < 210; ++fd) dup2(null, fd);
  close(null);
  int path = open("/", O_PATH);
  dup2(path, 210);
  close(path);
  LeaveCarelessState({5, 50}, 40, RLIM_INFINITY);
}

// close_range refused by a seccomp filter that answers EPERM for it, as the
// filters of container runtimes older than the call do. Installed in the
// process that then runs strace; it is kept across each exec, so the
// launcher and its child run under it; where it cannot be installed, the
// run ends with status 123 before strace starts. (It checks the call's
// number alone: the test and the launcher are built for the same system.)
void RefuseCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(123);
}
// Descriptors leaked at every other number from 3 to 63: the launcher's own
// take the numbers between them, so that whichever number its child's start
// report pipe gets, the numbers on either side of it, at the edges of the
// two ranges that the child closes around it, are leaked.
void LeakDescriptorsAtTheEdges() {
  int null = open("/dev/null", O_RDONLY);
  for (int fd = 3; fd < 64; fd += 2) dup2(null, fd);
  if (null % 2 == 0) close(null);
}
// The same under a filter that refuses close_range.
void LeaveDescriptorsAtTheEdges() {
  RefuseCloseRange();
  LeakDescriptorsAtTheEdges();
}

TEST(LauncherHostileTest, WorkerGetsWhatTheStarterGaveExceptTheLaunchersOwnState) {
  struct Case {
    const char* name;
    void (*prepare)();
    std::string ignored;  // what the worker must start with ignored
  } cases[] = {
      // The log sink ignores SIGPIPE for itself, not for the worker.
      {"nothing changed", nullptr, ""},
      // The kernel would reap the worker itself: its status would be lost.
      {"SIGCHLD ignored", IgnoreChildSignal, std::to_string(SIGCHLD)},
      {"SIGCHLD with SA_NOCLDWAIT", NoChildWait, ""},
      {"hang-up and broken pipe ignored", AsUnderNohup,
       std::to_string(SIGHUP) + " " + std::to_string(SIGPIPE)},
      {"signals blocked, descriptors leaked", CarelessParent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileInstallation inst;
    Hosting h;
    h.env = WorkerEnv("3");
    h.prepare = c.prepare;
    Hosted r = RunHosted(inst, h);
    ExpectCleanFailure(r);
    std::optional<testing_support::Report> report = inst.WorkerReport();
    ASSERT_TRUE(report) << "the worker did not run";
    EXPECT_EQ(report->ignored, c.ignored);
    EXPECT_EQ(report->blocked, "");
    EXPECT_EQ(report->fds, "");
  }
}

// The launcher's one long entry reaches a reader that is slower than the
// launcher whole: through a non-blocking standard error (as event loops leave
// it), through a blocking one whose write signals interrupt, and through a
// non-blocking one while signals interrupt the wait for the reader.
TEST(LauncherHostileTest, LargeEntryReachesASlowReaderWhole) {
  constexpr size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    bool nonblocking;
    std::chrono::microseconds readPause;
    int interruptWith;
  } cases[] = {
      {"non-blocking", true, 200us, 0},
      {"interrupted by signals", false, 0us, SIGTERM},
      {"non-blocking, interrupted by signals", true, 0us, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileInstallation inst;
    Hosting h;
    h.env = {"TEST_WORKER_FLOOD=" + std::to_string(kSize), "TEST_WORKER_EXIT=3"};
    h.nonblockingLog = c.nonblocking;
    h.readPause = c.readPause;
    h.interruptWith = c.interruptWith;
    Hosted r = RunHosted(inst, h);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.entries.size(), 2u) << r.log.substr(0, 500);
    EXPECT_TRUE(SameBytes(
        r.entries[1], FailedEntry("exit status 3", FloodText('O', kSize), FloodText('E', kSize))));
  }
}

// ---------------------------------------------------------------------------
// An address space that a worker's output outgrows

// The limit on the address space, as `ulimit -v 150000` sets it.
void LimitAddressSpace() {
  constexpr rlim_t kLimit = rlim_t{150000} * 1024;
  rlimit limit{kLimit, kLimit};
  setrlimit(RLIMIT_AS, &limit);
}

// A worker that writes 300 MB to one stream, twice what the launcher's
// address space holds, and then its last line to the other: that line is
// in the outcome entry whole, at its end for standard error, and the notice
// names the flooded stream alone, with counts that add up to all that it
// carried.
TEST(LauncherHostileTest, AFloodThatOutgrowsTheAddressSpaceLeavesTheOtherStreamsLastLine) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "a sanitizer's shadow memory takes far more address space than the limit";
  constexpr size_t kSize = 300000000;
  struct Case {
    const char* flooded;
    std::string lastLine;  // the worker's setting for the other stream's line
    std::string last;      // the line
  } cases[] = {
      {"stdout", "TEST_WORKER_LAST_STDERR=fatal: the reason\\n", "fatal: the reason\n"},
      {"stderr", "TEST_WORKER_LAST_STDOUT=result: the last line\\n", "result: the last line\n"},
  };
  HostileInstallation inst;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flooded) + " floods");
    const bool outFloods = c.flooded == std::string("stdout");
    Hosting h;
    h.env = WorkerEnv("1", {{"TEST_WORKER_FLOOD=" + std::to_string(kSize),
                             std::string("TEST_WORKER_FLOOD_ONLY=") + c.flooded, c.lastLine},
                            "",
                            ""});
    h.prepare = LimitAddressSpace;
    Hosted r = RunHosted(inst, h);
    EXPECT_FALSE(r.hung) << "the launcher did not end within the time limit";
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.entries.size(), 3u) << r.log.substr(0, 1000);
    EXPECT_EQ(r.entries[0], Entry("Running: " + kWorkerPath));
    std::optional<testing_support::Lost> out, err;
    ASSERT_TRUE(testing_support::ParseNotice(r.entries[1], out, err));
    const std::optional<testing_support::Lost>& flooded = outFloods ? out : err;
    ASSERT_TRUE(flooded) << r.entries[1];
    EXPECT_FALSE(outFloods ? err : out) << "the other stream lost bytes: " << r.entries[1];
    EXPECT_EQ(flooded->head + flooded->lost + flooded->end, kSize);
    EXPECT_GT(flooded->lost, 0u);
    // The flood's text is made only where the quote has it, as all of it
    // would not fit into this test's memory either.
    const std::string& entry = r.entries[2];
    const std::string quoted =
        FloodTextAt(outFloods ? 'O' : 'E', 0, flooded->head) + kLineEndText +
        "[launcher: " + std::to_string(flooded->lost) + " bytes lost here, out of memory]" +
        kLineEndText + FloodTextAt(outFloods ? 'O' : 'E', kSize - flooded->end, flooded->end);
    EXPECT_TRUE(SameBytes(entry, FailedEntry("exit status 1", outFloods ? quoted : c.last,
                                             outFloods ? c.last : quoted)));
    if (outFloods) {
      EXPECT_TRUE(entry.ends_with(Entry(". Stderr: " + c.last)))
          << entry.substr(entry.size() - std::min<size_t>(entry.size(), 100));
    }
  }
}

// ---------------------------------------------------------------------------
// System calls that fail

// strace's path, or why the failures cannot be injected here.
std::string Tracer(std::string& why) {
  if (testing_support::kSanitizedBuild) {
    why =
        "the occurrences counted here are the static launcher's calls; a sanitizer build "
        "loads its runtime dynamically, whose calls shift them";
    return "";
  }
  Result<std::string> strace = process::LookPath("strace");
  if (strace.err) {
    why = "strace is not installed (Debian package strace)";
    return "";
  }
  testing_support::RunResult probe =
      testing_support::Run(strace.value, {"strace", "-o", "/dev/null", "/bin/true"});
  if (probe.err) {
    why = "strace cannot trace here (ptrace refused?): " + probe.errOut;
    return "";
  }
  return strace.value;
}

enum class Expect {
  Recovered,  // the same entries as a clean run
  Reported,   // one entry naming the failure, the real status, all output kept
  ReadFailed  // the real status and the failed reads named; each other stream whole
};

TEST(LauncherHostileTest, FailingSystemCallsAreRetriedOrReportedNeverHidden) {
  std::string why;
  std::string strace = Tracer(why);
  if (strace.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> inject;  // strace options
    std::string exitCode = "3";       // the worker's
    Expect expect;
    std::string reason = "";  // Reported: the whole reason; ReadFailed: the outcome before it
    // ReadFailed: the streams whose reads fail; 0: one or both, as it falls.
    int failedStreams = 1;
    void (*prepare)() = nullptr;
    bool noWorker = false;
    Writes writes = Flood(kFlood);
    // A launcher that takes longer hangs: a few seconds are plenty for each.
    std::chrono::seconds limit{20};
  };
  auto msg = [](int code) { return std::string(strerror(code)); };
  // 3 MB on standard error and then 10 bytes on standard output: read in
  // turns without poll, a blocking read of standard output would wait for
  // a worker that waits for standard error to be read.
  Writes errorFirst{{"TEST_WORKER_FLOOD=3000000", "TEST_WORKER_FLOOD_ONLY=stderr",
                     "TEST_WORKER_LAST_STDOUT=0123456789"},
                    "0123456789",
                    FloodText('E', 3000000)};
  Case cases[] = {
      {.name = "the reap fails, the status is known from the wait",
       .inject = {"-e", "trace=wait4", "-e", "inject=wait4:error=ECHILD:when=1"},
       .expect = Expect::Recovered},
      {.name = "every wait fails",
       .inject = {"-e", "trace=wait4,waitid", "-e", "inject=wait4:error=ECHILD", "-e",
                  "inject=waitid:error=ECHILD"},
       .expect = Expect::Reported,
       .reason = "waiting for the exit failed: " + msg(ECHILD)},
      // The wait returns without a word of the child (no pid, no code), then
      // the reap fails: the status is not known, and not 0.
      {.name = "the wait tells nothing, the reap fails",
       .inject = {"-e", "trace=wait4,waitid", "-e", "inject=waitid:retval=0", "-e",
                  "inject=wait4:error=ECHILD"},
       .expect = Expect::Reported,
       .reason = "waiting for the exit failed: " + msg(ECHILD)},
      {.name = "the start report cannot be read",
       .inject = {"-e", "trace=read", "-e", "inject=read:error=EIO:when=1"},
       .expect = Expect::Recovered},
      // Read again once the child has ended, the report tells the failed
      // exec.
      {.name = "the start report of a missing worker cannot be read",
       .inject = {"-e", "trace=read", "-e", "inject=read:error=EIO:when=1"},
       .expect = Expect::Reported,
       .reason = "start " + kWorkerPath + ": " + msg(ENOENT),
       .noWorker = true},
      {.name = "an output read fails",
       .inject = {"-e", "trace=read", "-e", "inject=read:error=EIO:when=3"},
       .exitCode = "0",
       .expect = Expect::ReadFailed,
       .reason = "exit status 0"},
      // Both streams then fail for good: each is given up once the worker has
      // ended.
      {.name = "every output read fails from the first failure on",
       .inject = {"-e", "trace=read", "-e", "inject=read:error=EIO:when=3+"},
       .exitCode = "0",
       .expect = Expect::ReadFailed,
       .reason = "exit status 0",
       .failedStreams = 2},
      // Reads that fail for a while: a failed stream is read on and dropped
      // while the worker, still writing, runs to its own end.
      {.name = "output reads fail for a while, then succeed",
       .inject = {"-e", "trace=read", "-e", "inject=read:error=EIO:when=3..6"},
       .expect = Expect::ReadFailed,
       .reason = "exit status 3",
       .failedStreams = 0,
       .writes = Flood(5000000)},
      {.name = "poll short of memory",
       .inject = {"-e", "trace=poll", "-e", "inject=poll:error=ENOMEM:when=1"},
       .expect = Expect::Recovered},
      {.name = "poll fails for good",
       .inject = {"-e", "trace=poll", "-e", "inject=poll:error=EINVAL:when=1"},
       .expect = Expect::Reported,
       .reason = "exit status 3; waiting for output failed: " + msg(EINVAL)},
      // The output was still read whole, but the run is no success.
      {.name = "poll fails for good, the worker exits with 0",
       .inject = {"-e", "trace=poll", "-e", "inject=poll:error=EINVAL:when=1"},
       .exitCode = "0",
       .expect = Expect::Reported,
       .reason = "exit status 0; waiting for output failed: " + msg(EINVAL)},
      {.name = "poll fails on every call",
       .inject = {"-e", "trace=poll", "-e", "inject=poll:error=EINVAL"},
       .expect = Expect::Reported,
       .reason = "exit status 3; waiting for output failed: " + msg(EINVAL)},
      {.name = "poll fails, the worker fills standard error before it writes to standard output",
       .inject = {"-e", "trace=poll", "-e", "inject=poll:error=EINVAL:when=1"},
       .expect = Expect::Reported,
       .reason = "exit status 3; waiting for output failed: " + msg(EINVAL),
       .writes = errorFirst},
      {.name = "the log write would block",
       .inject = {"-e", "trace=writev", "-e", "inject=writev:error=EAGAIN:when=2"},
       .expect = Expect::Recovered},
      {.name = "a start step of the launcher fails",
       .inject = {"-e", "trace=pipe2", "-e", "inject=pipe2:error=EMFILE:when=1"},
       .expect = Expect::Reported,
       .reason = "start " + kWorkerPath + ": pipe: " + msg(EMFILE)},
      {.name = "a start step of the child fails",
       .inject = {"-f", "-e", "trace=dup2", "-e", "inject=dup2:error=EMFILE:when=1"},
       .expect = Expect::Reported,
       .reason = "start " + kWorkerPath + ": standard streams: " + msg(EMFILE)},
      {.name = "close_range refused, descriptors leaked above the soft limit",
       .inject = {"-f", "-e", "trace=close_range", "-e", "inject=close_range:error=EPERM"},
       .expect = Expect::Recovered,
       .prepare = CarelessParentLeakingMoreThanOneListing},
      // Without /proc as well: strace counts the calls of each process apart,
      // and the child's second open is that of /proc/self/fd for the
      // descriptors above its start report's pipe, where the leaked ones
      // lie. (The launcher's own second open, of the time zone's file, finds
      // no such file for TZ=UTC0 in any case.)
      {.name = "close_range refused and no /proc, a descriptor leaked above the hard limit",
       .inject = {"-f", "-e", "trace=close_range,openat", "-e", "inject=close_range:error=EPERM",
                  "-e", "inject=openat:error=ENOENT:when=2"},
       .expect = Expect::Recovered,
       .prepare = CarelessParentLoweringTheHardLimit},
      // Only close_range refused: both ranges around the start report's pipe
      // are closed as /proc/self/fd lists them, each up to its last number.
      {.name = "close_range refused, descriptors leaked at the edges of the ranges",
       .inject = {"-f", "-e", "trace=close_range", "-e", "inject=close_range:error=EPERM"},
       .expect = Expect::Recovered,
       .prepare = LeakDescriptorsAtTheEdges},
      // Every open of /proc/self/fd fails: both ranges around the start
      // report's pipe are probed.
      {.name = "close_range refused and no /proc, descriptors leaked at the edges of the ranges",
       .inject = {"-f", "--quiet=attach,path-resolution", "-P", "/proc/self/fd", "-e",
                  "inject=openat:error=ENOENT"},
       .expect = Expect::Recovered,
       .prepare = LeaveDescriptorsAtTheEdges},
      {.name = "the child's report of a failed exec is interrupted",
       .inject = {"-f", "-e", "trace=write", "-e", "inject=write:error=EINTR:when=1"},
       .expect = Expect::Reported,
       .reason = "start " + kWorkerPath + ": " + msg(ENOENT),
       .noWorker = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileInstallation inst;
    if (c.noWorker) fs::remove(inst.Path("bins/e1/worker"));
    Hosting h;
    h.env = WorkerEnv(c.exitCode, c.writes);
    h.prepare = c.prepare;
    h.limit = c.limit;
    h.prefix = {strace, "-o", "/dev/null"};
    h.prefix.insert(h.prefix.end(), c.inject.begin(), c.inject.end());
    Hosted r = RunHosted(inst, h);
    EXPECT_FALSE(r.hung) << "the launcher did not end within the time limit";
    if (c.expect == Expect::Recovered) {
      ExpectCleanFailure(r, c.writes);
      if (std::optional<testing_support::Report> report = inst.WorkerReport()) {
        EXPECT_EQ(report->fds, "");
      }
      continue;
    }
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.entries.size(), 2u) << r.log.substr(0, 500);
    EXPECT_EQ(r.entries[0], Entry("Running: " + kWorkerPath));
    bool started = c.reason.rfind("start ", 0) != 0;
    const std::string whole[2] = {started ? c.writes.out : "", started ? c.writes.err : ""};
    if (c.expect == Expect::Reported) {
      EXPECT_TRUE(SameBytes(r.entries[1], FailedEntry(c.reason, whole[0], whole[1])));
      continue;
    }
    // The reason names a failed read for each stream that had one, in
    // order. Such a stream keeps what came before its failure; the worker
    // was not harmed, and every other stream is whole.
    const std::string& e = r.entries[1];
    const std::string head = "Worker failed: Command " + kWorkerPath + ". Err: " + c.reason;
    ASSERT_TRUE(e.starts_with(head)) << e.substr(0, 300);
    size_t at = head.size();
    bool failed[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
      const std::string named =
          std::string("; reading ") + (k == 0 ? "stdout" : "stderr") + " failed: " + msg(EIO);
      failed[k] = e.compare(at, named.size(), named) == 0;
      if (failed[k]) at += named.size();
    }
    const std::string outMark = ". Stdout: ", errMark = ". Stderr: ";
    ASSERT_EQ(e.compare(at, outMark.size(), outMark), 0) << e.substr(0, 300);
    at += outMark.size();
    size_t errAt = e.find(errMark, at);
    ASSERT_NE(errAt, std::string::npos);
    ASSERT_TRUE(e.ends_with(kLineEndText));
    const size_t errFrom = errAt + errMark.size();
    const std::string kept[2] = {e.substr(at, errAt - at),
                                 e.substr(errFrom, e.size() - errFrom - kLineEndText.size())};
    const int count = failed[0] + failed[1];
    if (c.failedStreams == 0) {
      EXPECT_GE(count, 1) << e.substr(0, 300);
    } else {
      EXPECT_EQ(count, c.failedStreams) << e.substr(0, 300);
    }
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k == 0 ? "stdout" : "stderr");
      if (!failed[k]) {
        EXPECT_TRUE(SameBytes(kept[k], whole[k]));
        continue;
      }
      EXPECT_LT(kept[k].size(), whole[k].size());
      EXPECT_TRUE(SameBytes(kept[k], whole[k].substr(0, kept[k].size())));
    }
  }
}

// How many allocations the launcher of `inst` makes before it starts the
// worker, in a run with the worker's environment `env`: where a rule of its
// injector that counts from the start begins.
unsigned long AllocationsBeforeStart(const FaultsInstallation& inst,
                                     const std::vector<std::string>& env) {
  const std::string report = inst.Path("trace-report");
  Hosting h;
  h.env = env;
  h.env.insert(h.env.end(), {"TEST_FAULTS=malloc:delay0:1:0", "TEST_FAULTS_REPORT=" + report});
  Hosted r = RunHosted(inst, h);
  EXPECT_FALSE(r.hung);
  unsigned long n = 0;
  for (const std::string& line : testing_support::SplitLines(testing_support::ReadFile(report))) {
    if (line == "started") return n;
    std::sscanf(line.c_str(), "held malloc %lu", &n);
  }
  ADD_FAILURE() << "the trace saw no start of the worker";
  return n;
}

// A read of a stream that fails while the worker floods it, and memory that
// runs short, for that stream before the failure or for the other after it.
// A stream that memory ran short for keeps its end, and what comes after
// the failed read goes through that end like any other byte: the end kept
// is the stream's own and the notice's counts add up to all of it. One that
// had the memory keeps what came before the failure, and what comes after
// is read and dropped, as without a shortage. Reads that fail for good stop
// the reading once the worker has ended: the end kept is where it stopped,
// and the counts add up to what was read. The worker floods one stream,
// then the other, so that the reads in between are the first one's (its
// pipe holds a part of a flood only).
TEST(LauncherHostileTest, AFailedReadOfAStreamShortOfMemoryKeepsItsEndAndCountsWhatFollows) {
  std::string why;
  std::string strace = Tracer(why);
  if (strace.empty()) GTEST_SKIP() << why;
  constexpr size_t kSize = 2 << 20;
  struct Case {
    const char* name;
    std::string when;          // strace's occurrences of the failing read
    unsigned long mallocFrom;  // the first failing allocation after the start; 0: none
    size_t size;               // of each stream
    StreamShown failing, other;
    bool otherEmpty = false;  // the flood goes to the failing stream alone
  } cases[] = {
      // Read 1 is the worker's start report, 2 the first stream's first.
      {"memory to spare", "3", 0, kSize, {true}, {}},
      // The first stream's second chunk cannot be had, nor anything after
      // it (the first chunks of both were had before the start): each
      // stream keeps its first chunk's two halves.
      {"memory short before the failure", "40", 1, kSize, {true, true}, {false, true}},
      {"memory short after the failure", "2", 1, kSize, {true}, {false, true}},
      // The flood fits the pipe, so that the worker ends while every read
      // fails; so does the read of the other stream's end, as the worker
      // ends only a while after its flood.
      {"memory short before reads that fail for good",
       "40+",
       1,
       1 << 20,
       {true, true, false},
       {true},
       true},
  };
  FaultsInstallation inst;
  unsigned long beforeStart = 0;
  for (const char* first : {"stdout", "stderr"}) {
    const bool outFirst = first == std::string("stdout");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + first + " first");
      const std::string order = c.otherEmpty ? first : outFirst ? "stdout,stderr" : "stderr,stdout";
      const bool out = outFirst || !c.otherEmpty, err = !outFirst || !c.otherEmpty;
      Writes writes{
          {"TEST_WORKER_FLOOD=" + std::to_string(c.size), "TEST_WORKER_FLOOD_ONLY=" + order,
           std::string("TEST_WORKER_END_PAUSE_MS=") + (c.otherEmpty ? "1000" : "0")},
          out ? FloodText('O', c.size) : "",
          err ? FloodText('E', c.size) : ""};
      Hosting h;
      h.env = WorkerEnv("3", writes);
      if (beforeStart == 0) beforeStart = AllocationsBeforeStart(inst, h.env);
      ASSERT_GT(beforeStart, 0u);
      if (c.mallocFrom != 0)
        h.env.push_back("TEST_FAULTS=malloc:12:" + std::to_string(beforeStart + c.mallocFrom) +
                        ":0");
      h.prefix = {strace,
                  "-o",
                  "/dev/null",
                  "-e",
                  "trace=read",
                  "-e",
                  "inject=read:error=EIO:when=" + c.when};
      h.limit = std::chrono::seconds(30);
      Hosted r = RunHosted(inst, h);
      EXPECT_FALSE(r.hung) << "the launcher did not end within the time limit";
      EXPECT_EQ(r.status, 1);
      testing_support::ExpectStreamsShown(r.entries, "3", strerror(EIO), writes.out, writes.err,
                                          outFirst ? c.failing : c.other,
                                          outFirst ? c.other : c.failing);
    }
  }
}

}  // namespace
