// Child processes: only POSIX specific code.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "subprocess.h"

extern char** environ;

namespace process {

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The capacity we give each output pipe, and so the most that one read takes.
constexpr size_t kPipeSize = 1 << 20;

// The advice that faults memory in ahead (Linux 5.14), by its number in the
// kernel's interface where the C library's headers are older than that. An
// older kernel refuses it (EINVAL), which costs only the faulting-in ahead.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Where one output stream of the child goes: the read end of a pipe that we
// drain into `sink`, or the null device.
struct Output {
  std::shared_ptr<ByteBuffer> sink;
  Fd readEnd;   // ours
  Fd childEnd;  // the child's standard stream
  // Where the last read into the sink ended, and how far from there its
  // memory has been faulted in.
  char* landed = nullptr;
  char* faulted = nullptr;
};

// Whether the pipe `fd` holds any bytes now (when it cannot tell: yes).
bool hasPending(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) != 0 || n > 0;
}

// The memory that the next read of `s` fills, made ready for it. Every first
// touch of memory is a page fault, and one taken inside read() holds up the
// writer as well. So a chunk of the buffer that is new to us is asked for
// huge pages (one fault per 2 MiB instead of one per 4 KiB), and the part
// that the read can fill, at most a full pipe, is faulted in beforehand, in
// one call. Both are advice only: where the system lacks them the read
// faults as before. Empty when the buffer can keep no more.
std::span<char> landingWindow(Output& s) {
  constexpr uintptr_t page = 4096, hugePage = 2 << 20;
  std::span<char> tail = s.sink->Tail(64 * 1024);
  if (tail.empty()) return tail;
  std::span<char> window = tail.first(std::min(tail.size(), kPipeSize));
  if (tail.data() != s.landed) {
    uintptr_t start = reinterpret_cast<uintptr_t>(tail.data());
    uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
    uintptr_t last = (start + tail.size()) & ~(hugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    s.faulted = tail.data();
  }
  char* end = window.data() + window.size();
  if (end > s.faulted) {
    uintptr_t first = reinterpret_cast<uintptr_t>(std::max(s.faulted, window.data())) & ~(page - 1);
    madvise(reinterpret_cast<void*>(first), reinterpret_cast<uintptr_t>(end) - first,
            MADV_POPULATE_WRITE);
    s.faulted = end;
  }
  return window;
}

// Opens where `out` goes; on failure the step that failed, with errno set.
const char* openOutput(Output& out) {
  if (!out.sink) {
    out.childEnd = Fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (out.childEnd.get() < 0) return "open /dev/null";
    return nullptr;
  }
  // Close-on-exec on both ends: only the copies that the child places on
  // descriptors 1 and 2 reach the child.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe";
  out.readEnd = Fd(fds[0]);
  out.childEnd = Fd(fds[1]);
  // Fewer, larger reads: a bigger pipe means fewer wake-ups while a chatty
  // child runs. Not having it is no failure.
  fcntl(out.readEnd.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return nullptr;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error(ExitStatusText(static_cast<unsigned long>(code)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    return Error(std::string("signal: ") + (name ? name : "signal " + std::to_string(sig)));
  }
  return Error("unexpected wait status " + std::to_string(status));
}

// What went wrong while the output was drained: a read of a stream that
// failed (its bytes from then on are read and dropped, so that the child is
// never harmed by a pipe we closed) and a poll that failed for good (the
// streams are then read without it).
struct DrainFailures {
  Error out, err, poll;
};

// A short pause before a call that failed for want of resources is tried
// again.
void pause() {
  timespec t{0, 5 * 1000 * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Whether child `pid` has exited (it stays unreaped).
bool hasExited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Makes our read ends non-blocking, so that they can be read in turns
// without poll; false when one of them cannot be.
bool readWithoutPoll(Output* const (&streams)[2]) {
  for (Output* s : streams) {
    if (s->readEnd.get() < 0) continue;
    int flags = fcntl(s->readEnd.get(), F_GETFL);
    if (flags < 0 || fcntl(s->readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  }
  return true;
}

// Reads both pipes of child `pid` to their end at the same time, so a child
// that fills one while we would be blocked on the other cannot stall. A
// stream whose buffer can keep no more (out of memory) is still read to its
// end, so the child is never held up, and what it writes from then on is
// handed to the buffer through Append, which keeps what it can and counts the
// rest. A read that fails (other than for an interruption) is recorded, and
// what the stream carries from then on is read and dropped: closing our end
// would kill the child with SIGPIPE.
DrainFailures drain(pid_t pid, Output& out, Output& err) {
  Output* const streams[2] = {&out, &err};
  DrainFailures failures;
  Error* readFailure[2] = {&failures.out, &failures.err};
  bool polling = true;
  // Where the bytes that cannot be kept are read to. Each page is touched
  // now, while there is memory: a stack page first touched once memory has
  // run out could not be had, and the process would die of it. Small, so
  // that touching it costs next to nothing in a run that has the memory.
  char scratch[16 * 1024];
  for (size_t i = 0; i < sizeof scratch; i += 4096) static_cast<volatile char*>(scratch)[i] = 0;
  for (;;) {
    pollfd fds[2];
    size_t polled[2];
    nfds_t n = 0;
    for (size_t k = 0; k < 2; ++k) {
      if (streams[k]->readEnd.get() < 0) continue;
      fds[n] = pollfd{streams[k]->readEnd.get(), POLLIN, polling ? short{0} : short{POLLIN}};
      polled[n++] = k;
    }
    if (n == 0) return failures;
    if (polling && poll(fds, n, -1) < 0) {
      int code = errno;
      if (code == EINTR) continue;
      // Short of memory for the moment: the same call again, a little later.
      if (code == EAGAIN || code == ENOMEM || !readWithoutPoll(streams)) {
        pause();
        continue;
      }
      failures.poll = Error::System("waiting for output failed", "", code);
      polling = false;
      continue;
    }
    bool progress = false;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Output& s = *streams[polled[i]];
      bool dropping = static_cast<bool>(*readFailure[polled[i]]);
      ssize_t got;
      // Until a stream has given anything, ask the pipe whether bytes wait,
      // so that a stream that ends empty claims no buffer memory; after
      // that, reads go straight into the buffer.
      if (dropping) {
        got = read(s.readEnd.get(), scratch, sizeof scratch);
      } else if (s.sink->Size() > 0 || s.sink->Lost() > 0 || hasPending(s.readEnd.get())) {
        std::span<char> window = landingWindow(s);
        if (window.empty()) {
          got = read(s.readEnd.get(), scratch, sizeof scratch);
          if (got > 0) s.sink->Append(std::string_view(scratch, static_cast<size_t>(got)));
        } else {
          got = read(s.readEnd.get(), window.data(), window.size());
          if (got > 0) {
            s.sink->Commit(static_cast<size_t>(got));
            s.landed = window.data() + got;
          }
        }
      } else {
        // Most likely the end of the stream. What may have come in since
        // the check is kept all the same.
        char small[512];
        got = read(s.readEnd.get(), small, sizeof small);
        if (got > 0) s.sink->Append(std::string_view(small, static_cast<size_t>(got)));
      }
      if (got > 0) progress = true;
      if (got == 0) {
        s.readEnd.reset();
      } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
        if (!dropping) {
          *readFailure[polled[i]] = Error::System(
              polled[i] == 0 ? "reading stdout failed" : "reading stderr failed", "", errno);
        } else {
          // Failing again and again: not in a tight loop, and once the
          // child has gone there is nobody left to protect.
          pause();
          if (hasExited(pid)) s.readEnd.reset();
        }
      }
    }
    if (!polling && !progress) pause();
  }
}

// ---------------------------------------------------------------------------
// Stop requests: the state that the signal handler shares with the rest, all
// of it lock-free atomics.

// The signals that ask us to stop, and are relayed to the child.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

constexpr uint64_t bitOf(int sig) { return uint64_t{1} << sig; }

struct RelayState {
  std::atomic<pid_t> owner{0};  // the process that holds the relay
  std::atomic<bool> sessionLeader{false};
  // Where requests go; 0 while there is no child to take them.
  std::atomic<pid_t> child{0};
  // Whether requests are held for the coming child: from the relay's start
  // and from the start of each run on, not between one run's end and the
  // next run.
  std::atomic<bool> holding{false};
  // Set by the new child first thing, while it still shares our memory.
  std::atomic<bool> childCreated{false};
  // Requests not yet passed on, and those that the new child took itself
  // before it ran its program; one bit per signal.
  std::atomic<uint64_t> pending{0};
  std::atomic<uint64_t> childTook{0};
  // Handlers passing requests on at this moment.
  std::atomic<int> busy{0};
};
RelayState relay;
struct sigaction relaySaved[std::size(kStopSignals)];
bool relayCaught[std::size(kStopSignals)];

void passOnPending() {
  relay.busy.fetch_add(1);
  if (pid_t child = relay.child.load(); child > 0) {
    // The exchange hands each request to exactly one caller.
    uint64_t sigs = relay.pending.exchange(0);
    for (int sig : kStopSignals)
      if (sigs & bitOf(sig)) kill(child, sig);
  }
  relay.busy.fetch_sub(1);
}

// Whether the terminal sent `sig` to its foreground process group (Ctrl+C,
// Ctrl+\, the group's hang-up), which the child is in as well. The kernel
// sends those itself (SI_KERNEL), while kill() and sigqueue() by a program
// (a service manager, an operator) carry the sender's pid and SI_USER,
// SI_QUEUE or SI_TKILL. The hang-up of a terminal itself goes to the session
// leader alone, so when that is us the child has not had it.
bool fromTerminalToGroup(int sig, const siginfo_t* info) {
  return info->si_code == SI_KERNEL && !(sig == SIGHUP && relay.sessionLeader.load());
}

void onStopRequest(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  if (getpid() != relay.owner.load()) {
    // The new child, between fork and exec, before it blocked signals: the
    // request is its own, raised again once its dispositions are the
    // defaults.
    relay.childTook.fetch_or(bitOf(sig));
  } else if (fromTerminalToGroup(sig, info) && relay.childCreated.load()) {
    // The child has its own. (One that came before the child was created
    // finds childCreated false: the kernel restarts a fork that a pending
    // signal interrupts, so such a signal is handled before the child exists.)
  } else if (relay.holding.load()) {
    relay.pending.fetch_or(bitOf(sig));
    passOnPending();
  }
  errno = savedErrno;
}

// Requests now go to `child`, starting with those that came before it ran;
// 0 stops that, once no handler is still passing one on, and drops what
// comes until the next run starts holding requests again.
void relayTo(pid_t child) {
  if (child > 0) {
    relay.child = child;
    passOnPending();
    return;
  }
  relay.holding = false;
  relay.child = 0;
  while (relay.busy.load() != 0) sched_yield();
  relay.pending = 0;
}

// ---------------------------------------------------------------------------
// Starting the child

// The signals that whoever started this process had set to be ignored, as
// they were before anything here changed a disposition (the log sink ignores
// SIGPIPE, Run restores SIGCHLD's default): a child gets these ignored and
// every other signal at its default.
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

// Everything the new child does between fork and exec, prepared beforehand:
// in there it shares our memory (vfork) and may call nothing that allocates
// or takes a lock, only system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];     // to become descriptors 0, 1 and 2; none of them below 3
  const char* dir;  // null: ours
  int report;       // close-on-exec pipe that a failed step writes to
  pid_t parent;
};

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

// Closes descriptors first..last (last may be ~0u), or says why not. Where
// close_range is refused (an older kernel; a seccomp filter that answers
// EPERM for calls it does not know), the open ones as /proc lists them; and
// without /proc every number below the hard limit, as the soft one may have
// been lowered below descriptors that are open.
bool closeRange(unsigned first, unsigned last) {
  if (first > last) return true;
  if (syscall(SYS_close_range, first, last, 0) == 0) return true;
  if (closeListed(first, last)) return true;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  rlim_t limit = std::min<rlim_t>(files.rlim_max, rlim_t{1} << 20);
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) close(static_cast<int>(fd));
  return true;
}

// Tells the parent which step failed, and why, and ends the child.
[[noreturn]] void childFailed(int report, Step step) {
  StepFailure f{step, errno};
  while (write(report, &f, sizeof f) < 0 && errno == EINTR) {
  }
  _exit(127);
}

[[noreturn]] void becomeChild(const ChildPlan& plan) {
  relay.childCreated = true;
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
  // log sink's ignoring of SIGPIPE, SIGCHLD's default restored by Run).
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
  uint64_t took = relay.childTook.exchange(0);
  for (int sig : kStopSignals)
    if (took & bitOf(sig)) kill(getpid(), sig);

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

// Moves `fd` to a descriptor above 2 (close-on-exec), so that placing the
// child's standard streams cannot overwrite it. Only a process started with
// some of its own standard streams closed has such descriptors. False (errno
// set) when it cannot.
bool keepClearOfStdio(Fd& fd) {
  if (fd.get() > 2) return true;
  Fd moved(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (moved.get() < 0) return false;
  fd = std::move(moved);
  return true;
}

// "start PATH: STEP: <system message>".
Error startFailed(const char* path, std::string_view step, int code) {
  return Error("start " + std::string(path) + ": " + std::string(step) + ": " + SystemMessage(code),
               code);
}

// The outcome of a set-up step report that the child wrote (`got` bytes of
// `f`): empty when the exec went through (the pipe reached its end).
Error reportedStart(const char* path, ssize_t got, const StepFailure& f) {
  if (got == 0) return {};
  if (got != sizeof f)
    return Error("start " + std::string(path) + ": the child ended during its set-up");
  if (f.step == kExec) return Error::System("start", path, f.code);
  return startFailed(path, f.step >= 0 && f.step < kExec ? kStepNames[f.step] : "set-up", f.code);
}

// A started child, and when its start report could not be read, the pipe
// that holds it: the child ran or failed its set-up, which the report tells
// once the child has ended.
struct Started {
  pid_t pid = -1;
  Fd unreadReport;
};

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

// Starts the child that `plan` describes: its pid, or why it did not start,
// "start PATH: <system message>" for the exec itself and
// "start PATH: <step>: <system message>" for a step before it. `relayed`:
// the stop relay is told when the child exists.
Result<Started> startChild(ChildPlan& plan, bool relayed) {
  auto failed = [&](std::string_view step, int code) {
    return Result<Started>{{}, startFailed(plan.path, step, code)};
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failed("pipe", errno);
  Fd reportRead(fds[0]), reportWrite(fds[1]);
  if (!keepClearOfStdio(reportWrite)) return failed("fcntl", errno);
  plan.report = reportWrite.get();
  plan.parent = getpid();
  sigset_t open;
  sigemptyset(&open);
  if (relayed) {
    relay.childCreated = false;
    relay.childTook = 0;
    // The relay's handler knows when it runs in the child, and the kernel
    // restarts a fork that such a signal interrupts, so a request just
    // before the start is taken by us rather than split between the two.
    for (int sig : kStopSignals) sigaddset(&open, sig);
  }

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
  ssize_t got;
  while ((got = read(reportRead.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    // Not known yet whether it runs: it is drained and waited for as if it
    // did, and the report is read again once it has ended.
    return {{pid, std::move(reportRead)}, {}};
  }
  if (got == 0) return {{pid, {}}, {}};
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {{}, reportedStart(plan.path, got, f)};
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return {std::string(name), {}};
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!name.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Only absolute entries: an empty or relative entry would search the
    // current directory, where anything may have been dropped.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return {candidate, {}};
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {{},
          Error("look up " + std::string(name) + ": executable file not found in PATH", ENOENT)};
}

namespace {

// Puts SIGCHLD back to a disposition under which our children stay ours to
// wait for: ignored, or with SA_NOCLDWAIT (which some supervisors and
// runtimes leave behind, inherited across exec), the kernel would reap them
// itself, a wait would fail and the child's pid could go to another process.
void keepChildrenWaitable() {
  struct sigaction sa;
  if (sigaction(SIGCHLD, nullptr, &sa) != 0) return;
  if (sa.sa_handler != SIG_IGN && !(sa.sa_flags & SA_NOCLDWAIT)) return;
  if (sa.sa_handler == SIG_IGN) sa.sa_handler = SIG_DFL;
  sa.sa_flags &= ~SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, nullptr);
}

// The reason for the end that waitid reported.
Error exitInfoError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    int code = info.si_status;
    return code == 0 ? Error() : Error(ExitStatusText(static_cast<unsigned long>(code)));
  }
  int status = 0;
  // A status word as waitpid would give it, for one text of the reasons.
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) status = info.si_status & 0x7f;
  return waitStatusError(status);
}

// The child's own outcome, then what went wrong in draining it: "exit status
// N; reading stdout failed: ...". A run that lost output is a failure even
// when the child exited with 0.
Error withDrainFailures(Error outcome, const DrainFailures& failures) {
  if (!failures.out && !failures.err && !failures.poll) return outcome;
  std::string text = outcome ? outcome.Message() : ExitStatusText(0);
  for (const Error* e : {&failures.out, &failures.err, &failures.poll})
    if (*e) text += "; " + e->Message();
  return Error(std::move(text));
}

// Cancellation of the running child, set up before it starts (so that
// nothing that can fail comes between its start and its wait): the child is
// killed only while it is ours and not yet reaped.
struct Killer {
  std::mutex mu;
  pid_t pid = 0;
  bool cancelled = false;
  bool reaped = false;

  void cancel() {
    std::lock_guard<std::mutex> lock(mu);
    cancelled = true;
    if (pid > 0 && !reaped) kill(pid, SIGKILL);
  }
  void started(pid_t child) {
    std::lock_guard<std::mutex> lock(mu);
    pid = child;
    if (cancelled) kill(pid, SIGKILL);
  }
  void reaping() {
    std::lock_guard<std::mutex> lock(mu);
    reaped = true;
  }
};

}  // namespace

Error Cmd::Run() {
  if (LookErr) return LookErr;
  if (Error cancelled = Ctx.Err()) return cancelled;
  keepChildrenWaitable();

  const char* path = Path.c_str();
  std::string stdinPath = StdinFile.empty() ? "/dev/null" : StdinFile;
  Fd in(open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return startFailed(path, "open " + stdinPath, errno);
  Output out{Stdout, {}, {}}, err{Stderr, {}, {}};
  for (Output* o : {&out, &err})
    if (const char* step = openOutput(*o)) return startFailed(path, step, errno);
  for (Fd* fd : {&in, &out.childEnd, &err.childEnd})
    if (!keepClearOfStdio(*fd)) return startFailed(path, "fcntl", errno);

  std::vector<char*> argv;
  for (std::string& a : Args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(Path.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (Env) {
    for (std::string& e : *Env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ChildPlan plan{};
  plan.path = path;
  plan.argv = argv.data();
  plan.envp = Env ? envp.data() : environ;
  plan.stdio[0] = in.get();
  plan.stdio[1] = out.childEnd.get();
  plan.stdio[2] = err.childEnd.get();
  plan.dir = Dir.empty() ? nullptr : Dir.c_str();

  Killer killer;
  Context::Watch watch = Ctx.OnCancel([&] { killer.cancel(); });
  if (Relay) relay.holding = true;

  Result<Started> started = startChild(plan, Relay != nullptr);
  // Our copies of the child's ends must go now: the pipes reach their end
  // only once every writer has closed them.
  in.reset();
  out.childEnd.reset();
  err.childEnd.reset();
  if (started.err) {
    if (Relay) relayTo(0);
    return started.err;
  }
  pid_t pid = started.value.pid;
  killer.started(pid);
  if (Relay) relayTo(pid);

  DrainFailures failures = drain(pid, out, err);

  siginfo_t info{};
  int waited;
  while ((waited = waitid(P_PID, pid, &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  // Exited but not reaped: its pid is still its own while we let go of it.
  // (Should the wait have failed, it is not ours to signal any more either.)
  if (Relay) relayTo(0);
  killer.reaping();
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  int waitErr = errno;
  Error outcome;
  if (reaped == pid) {
    outcome = waitStatusError(status);
  } else if (waited == 0) {
    outcome = exitInfoError(info);
  } else {
    return Error("waiting for the exit failed: " + SystemMessage(waitErr), waitErr);
  }
  if (started.value.unreadReport.get() >= 0) {
    // The child has ended: its report, if it wrote one, is all there.
    StepFailure f{};
    ssize_t got;
    while ((got = read(started.value.unreadReport.get(), &f, sizeof f)) < 0 && errno == EINTR) {
    }
    if (got >= 0)
      if (Error e = reportedStart(path, got, f)) return e;
  }
  return withDrainFailures(std::move(outcome), failures);
}

// ---------------------------------------------------------------------------
// Stop requests

StopRelay::StopRelay() {
  relay.owner = getpid();
  // A terminal's hang-up goes to its session leader alone.
  relay.sessionLeader = getsid(0) == getpid();
  relay.child = 0;
  relay.pending = 0;
  relay.holding = true;
  struct sigaction sa {};
  sa.sa_sigaction = onStopRequest;
  // Interrupted reads and writes go on; poll and waitid report EINTR, which
  // their loops take.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], nullptr, &relaySaved[i]);
    // A signal that whoever started us had ignored (nohup, a shell's
    // background job) is meant to stop neither us nor the child, which
    // inherits the ignoring.
    relayCaught[i] = relaySaved[i].sa_handler != SIG_IGN;
    if (relayCaught[i]) sigaction(kStopSignals[i], &sa, nullptr);
  }
}

StopRelay::~StopRelay() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    if (relayCaught[i]) sigaction(kStopSignals[i], &relaySaved[i], nullptr);
  relay.owner = 0;
}

}  // namespace process
