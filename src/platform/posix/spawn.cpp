// Starting a child process: only POSIX specific code.
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "relay.h"

namespace process {

namespace {

// The signals that whoever started this process had set to be ignored, as
// they were before anything here changed a disposition (the log sink ignores
// SIGPIPE, Run puts an ignored SIGCHLD back to its default): a child gets
// these ignored and every other signal at its default.
struct StartDispositions {
  sigset_t ignored;
  StartDispositions() {
    sigemptyset(&ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa;
      if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) sigaddset(&ignored, sig);
    }
  }
};
const StartDispositions startDispositions;

// The steps of the child's set-up, by the names that a failure shows.
enum Step { kSignalMask, kSignalDefaults, kParentDeath, kStdio, kDescriptors, kDirectory, kExec };
constexpr const char* kStepNames[] = {
    "signal mask",      "signal dispositions", "parent-death signal",
    "standard streams", "closing descriptors", "change directory",
};
static_assert(std::size(kStepNames) == kExec, "the exec itself is reported without a step");

struct StepFailure {
  int step;
  int code;
};

// One entry of a directory as getdents64 gives it.
struct DirEntry64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Closes the open descriptors first..last that /proc lists; false when the
// list cannot be read. Safe in the vfork child: a buffer on the stack and
// system calls only.
bool closeListed(unsigned first, unsigned last) {
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(DirEntry64) char buf[2048];
  // One read lists what fits in the buffer, a few dozen descriptors: the
  // listing is read to its end.
  long n;
  while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      const DirEntry64* e = reinterpret_cast<const DirEntry64*>(buf + at);
      at += e->reclen;
      unsigned fd = 0;
      const char* c = e->name;
      if (*c < '0' || *c > '9') continue;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + static_cast<unsigned>(*c - '0');
      if (fd >= first && fd <= last && fd != static_cast<unsigned>(dir))
        close(static_cast<int>(fd));
    }
  }
  close(dir);
  return n == 0;
}

// The kernel's ceiling on descriptor numbers (fs.nr_open) where it was not
// raised. No limit can be set above the ceiling, so a hard limit above this
// shows a ceiling raised at least as far.
constexpr rlim_t kDescriptorCeiling = rlim_t{1} << 20;
// How many descriptors one poll asks about: its entries are on the stack.
constexpr size_t kProbeBatch = 256;

// Closes the open descriptors first..last without a list of them. Not only
// those below the limits: a limit lowered since (the hard one too) may lie
// below descriptors that were open by then, so every number is asked about
// up to the ceiling, or up to the hard limit where that is higher. Each poll
// asks about a batch of numbers at once and marks those that are not open
// (POLLNVAL): a few milliseconds for the whole range, where a call for each
// number would take about a second. The others are closed. What may stay:
// a descriptor opened with O_PATH, which reads and writes nothing and which
// poll takes for one that is not open; and one above 2^20 where the ceiling
// was raised and a hard limit above it lowered since. Safe in the vfork
// child: a buffer on the stack and system calls only.
bool closeProbed(unsigned first, unsigned last) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  const rlim_t end = std::min(
      {std::max(files.rlim_max, kDescriptorCeiling), rlim_t{last} + 1, rlim_t{INT_MAX} + 1});
  // Poll refuses more entries than the soft limit allows descriptors.
  const rlim_t batch = std::clamp<rlim_t>(files.rlim_cur, 1, kProbeBatch);
  pollfd set[kProbeBatch];
  for (rlim_t from = first; from < end;) {
    const nfds_t n = static_cast<nfds_t>(std::min(batch, end - from));
    for (nfds_t i = 0; i < n; ++i) set[i] = pollfd{static_cast<int>(from + i), 0, 0};
    int got;
    while ((got = poll(set, n, 0)) < 0 && errno == EINTR) {
    }
    // Where poll cannot tell (short of memory), each number is closed.
    for (nfds_t i = 0; i < n; ++i)
      if (got < 0 || !(set[i].revents & POLLNVAL)) close(set[i].fd);
    from += n;
  }
  return true;
}

// Closes descriptors first..last (last may be ~0u), or says why not. Where
// close_range is refused (an older kernel; a seccomp filter that answers
// EPERM for calls it does not know), the open ones as /proc lists them, and
// without /proc those that poll finds open.
bool closeRange(unsigned first, unsigned last) {
  if (first > last) return true;
  if (syscall(SYS_close_range, first, last, 0) == 0) return true;
  return closeListed(first, last) || closeProbed(first, last);
}

// Tells the parent which step failed, and why, and ends the child.
[[noreturn]] void childFailed(int report, Step step) {
  StepFailure f{step, errno};
  while (write(report, &f, sizeof f) < 0 && errno == EINTR) {
  }
  _exit(127);
}

[[noreturn]] void becomeChild(const ChildPlan& plan) {
  RelayInChild();
  auto fail = [&](Step step) { childFailed(plan.report, step); };

  // No handler of ours may run in here any more; whatever arrives now waits
  // for the program, or ends the child by its default action. (The parent
  // blocked all but the relay's signals before the vfork.)
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_SETMASK, &all, nullptr) != 0) fail(kSignalMask);
  // The program starts with the dispositions that whoever started us gave
  // us: what they had ignored stays ignored, everything else is at its
  // default, whatever this process has done with it since (our handlers, the
  // log sink's ignoring of SIGPIPE, an ignored SIGCHLD put back to its
  // default by Run).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    // The C library keeps a few signals for itself and refuses them.
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &sa) != 0) continue;
    bool ignore = sigismember(&startDispositions.ignored, sig) == 1;
    if (sa.sa_handler == (ignore ? SIG_IGN : SIG_DFL) && !(sa.sa_flags & SA_NOCLDWAIT)) continue;
    sa = {};
    sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) fail(kSignalDefaults);
  }
  // A stop request that this child caught with our handler is delivered
  // again, to act by its default once signals are unblocked.
  RelayRedeliverInChild();

  // Killed with us, however we end. If we ended before this was set, the
  // child now has another parent, and must not run unwatched.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kParentDeath);
  if (getppid() != plan.parent) _exit(127);

  for (int i = 0; i < 3; ++i)
    if (dup2(plan.stdio[i], i) < 0) fail(kStdio);
  // Descriptors we were given without close-on-exec must not reach the
  // program either; the report pipe closes itself at exec.
  unsigned report = static_cast<unsigned>(plan.report);
  if (!closeRange(3, report - 1) || !closeRange(report + 1, ~0u)) fail(kDescriptors);
  if (plan.dir && chdir(plan.dir) != 0) fail(kDirectory);

  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(kSignalMask);
  execve(plan.path, plan.argv, plan.envp);
  childFailed(plan.report, kExec);
}

// The outcome of a set-up step report that the child wrote (`got` bytes of
// `f`), written into `report`: empty when the exec went through (the pipe
// reached its end).
Error reportedStart(const char* path, ssize_t got, const StepFailure& f, Error::Draft& report) {
  if (got == 0) return {};
  FixedText& text = report.Text();
  if (got != sizeof f) {
    text << "start " << path << ": the child ended during its set-up";
    return report.Finish();
  }
  if (f.step == kExec) {
    text << "start " << path << ": ";
    AppendSystemMessage(text, f.code);
  } else {
    AppendStartFailed(text, path, f.step >= 0 && f.step < kExec ? kStepNames[f.step] : "set-up",
                      f.code);
  }
  return report.Finish(f.code);
}

// Reads the child's start report into `f`: the bytes read (0 at the end of
// the pipe: the exec went through), or -1 when the read failed.
ssize_t readReport(int fd, StepFailure& f) {
  ssize_t got;
  while ((got = read(fd, &f, sizeof f)) < 0 && errno == EINTR) {
  }
  return got;
}

// While it lives, every signal is blocked in this thread but `open`, so that
// no handler of the host program runs in the vfork child (which shares our
// memory and stack) before it has blocked them itself.
class BlockedSignals {
 public:
  explicit BlockedSignals(const sigset_t& open) {
    sigset_t block;
    sigfillset(&block);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&open, sig) == 1) sigdelset(&block, sig);
    ok_ = pthread_sigmask(SIG_SETMASK, &block, &saved_) == 0;
  }
  ~BlockedSignals() {
    if (ok_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  sigset_t saved_;
  bool ok_;
};

}  // namespace

bool KeepClearOfStdio(Fd& fd) {
  if (fd.get() > 2) return true;
  Fd moved(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (moved.get() < 0) return false;
  fd = std::move(moved);
  return true;
}

// Makes SIGCHLD leave our children to us to wait for. Ignored (which some
// supervisors and runtimes leave behind: the ignoring survives the exec), or
// with SA_NOCLDWAIT (which only the host program itself can have set, as an
// exec clears it), the kernel would reap them itself, a wait would fail and
// the child's pid could go to another process. An ignored SIGCHLD goes back
// to its default; of a handler's, only the flag is cleared and the handler
// stays.
void KeepChildrenWaitable() {
  struct sigaction sa;
  if (sigaction(SIGCHLD, nullptr, &sa) != 0) return;
  if (sa.sa_handler != SIG_IGN && !(sa.sa_flags & SA_NOCLDWAIT)) return;
  if (sa.sa_handler == SIG_IGN) sa.sa_handler = SIG_DFL;
  sa.sa_flags &= ~SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, nullptr);
}

Result<Started> StartChild(ChildPlan& plan, bool relayed, Error::Draft& report) {
  auto failed = [&](std::string_view step, int code) {
    return Result<Started>{{}, StartFailed(plan.path, step, code)};
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failed("pipe", errno);
  Fd reportRead(fds[0]), reportWrite(fds[1]);
  if (!KeepClearOfStdio(reportWrite)) return failed("fcntl", errno);
  plan.report = reportWrite.get();
  plan.parent = getpid();
  sigset_t open;
  sigemptyset(&open);
  // The relay's handler knows when it runs in the child, and the kernel
  // restarts a fork that such a signal interrupts, so a request just before
  // the start is taken by us rather than split between the two.
  if (relayed) RelayBeforeStart(open);

  pid_t pid;
  int forkErr;
  {
    BlockedSignals blocked(open);
    if (!blocked.ok()) return failed("signal mask", errno);
    // vfork: the parent waits, sharing its memory with the child until exec,
    // so nothing is copied, however large this process has grown.
    pid = vfork();
    if (pid == 0) becomeChild(plan);
    forkErr = errno;
  }
  reportWrite.reset();
  if (pid < 0) return failed("fork", forkErr);

  // End of file: the exec went through and closed the pipe.
  StepFailure f{};
  ssize_t got = readReport(reportRead.get(), f);
  if (got < 0) {
    // Not known yet whether it runs: it is drained and waited for as if it
    // did, and the report is read again once it has ended.
    return {{pid, std::move(reportRead)}, {}};
  }
  if (got == 0) return {{pid, {}}, {}};
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {{}, reportedStart(plan.path, got, f, report)};
}

Error StartReportAfterExit(const char* path, const Started& started, Error::Draft& report) {
  if (started.unreadReport.get() < 0) return {};
  // The child has ended: its report, if it wrote one, is all there.
  StepFailure f{};
  ssize_t got = readReport(started.unreadReport.get(), f);
  return got < 0 ? Error() : reportedStart(path, got, f, report);
}

}  // namespace process
