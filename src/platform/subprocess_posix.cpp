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

Error openOutput(Output& out) {
  if (!out.sink) {
    out.childEnd = Fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (out.childEnd.get() < 0) return Error::System("open", "/dev/null", errno);
    return {};
  }
  // Close-on-exec on both ends: only the copies that the child places on
  // descriptors 1 and 2 reach the child.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::System("pipe", "", errno);
  out.readEnd = Fd(fds[0]);
  out.childEnd = Fd(fds[1]);
  // Fewer, larger reads: a bigger pipe means fewer wake-ups while a chatty
  // child runs. Not having it is no failure.
  fcntl(out.readEnd.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return {};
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

// Reads both pipes to their end at the same time, so a child that fills one
// while we would be blocked on the other cannot stall. Returns the first read
// failure, if any; the streams are drained to the end regardless. A stream
// whose buffer can keep no more (out of memory) is still read to its end, so
// the child is never held up, and what it writes from then on is handed to
// the buffer through Append, which keeps what it can and counts the rest.
Error drain(Output& out, Output& err) {
  Output* streams[2] = {&out, &err};
  Error failure;
  // Where the bytes that cannot be kept are read to. Each page is touched
  // now, while there is memory: a stack page first touched once memory has
  // run out could not be had, and the process would die of it. Small, so
  // that touching it costs next to nothing in a run that has the memory.
  char scratch[16 * 1024];
  for (size_t i = 0; i < sizeof scratch; i += 4096) static_cast<volatile char*>(scratch)[i] = 0;
  for (;;) {
    pollfd fds[2];
    Output* polled[2];
    nfds_t n = 0;
    for (Output* s : streams) {
      if (s->readEnd.get() < 0) continue;
      fds[n] = pollfd{s->readEnd.get(), POLLIN, 0};
      polled[n++] = s;
    }
    if (n == 0) return failure;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::System("poll", "", errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Output& s = *polled[i];
      ssize_t got;
      // Until a stream has given anything, ask the pipe whether bytes wait,
      // so that a stream that ends empty claims no buffer memory; after
      // that, reads go straight into the buffer.
      if (s.sink->Size() > 0 || s.sink->Lost() > 0 || hasPending(s.readEnd.get())) {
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
      if (got == 0) {
        s.readEnd.reset();
      } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
        if (!failure) failure = Error::System("read", "output pipe", errno);
        s.readEnd.reset();
      }
    }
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
  } else {
    relay.pending.fetch_or(bitOf(sig));
    passOnPending();
  }
  errno = savedErrno;
}

// Requests now go to `child`, starting with those that came before it ran;
// 0 stops that, once no handler is still passing one on.
void relayTo(pid_t child) {
  relay.child = child;
  if (child > 0) {
    passOnPending();
  } else {
    while (relay.busy.load() != 0) sched_yield();
  }
}

// ---------------------------------------------------------------------------
// Starting the child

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
    "signal mask",
    "signal dispositions",
    "parent-death signal",
    "standard streams",
    "closing descriptors",
    "change directory",
    "exec",
};

struct StepFailure {
  int step;
  int code;
};

// Closes descriptors first..last (last may be ~0u), or says why not. Where
// the kernel lacks close_range, one by one up to the descriptor limit.
bool closeRange(unsigned first, unsigned last) {
  if (first > last) return true;
  if (syscall(SYS_close_range, first, last, 0) == 0) return true;
  if (errno != ENOSYS) return false;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  for (unsigned fd = first; fd <= last && fd < files.rlim_cur; ++fd) close(static_cast<int>(fd));
  return true;
}

// Tells the parent which step failed, and why, and ends the child.
[[noreturn]] void childFailed(int report, Step step) {
  StepFailure f{step, errno};
  ssize_t ignored = write(report, &f, sizeof f);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void becomeChild(const ChildPlan& plan) {
  relay.childCreated = true;
  auto fail = [&](Step step) { childFailed(plan.report, step); };

  // No handler of ours may run in here any more; whatever arrives now waits
  // for the program, or ends the child by its default action.
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_SETMASK, &all, nullptr) != 0) fail(kSignalMask);
  // The program starts with the default dispositions: our handlers are ours,
  // and the log sink's ignoring of SIGPIPE too. What whoever started us had
  // ignored stays ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    // The C library keeps a few signals for itself and refuses them.
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig != SIGPIPE && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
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
// some of its own standard streams closed has such descriptors.
Error keepClearOfStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  Fd moved(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (moved.get() < 0) return Error::System("fcntl", "", errno);
  fd = std::move(moved);
  return {};
}

// Starts the child that `plan` describes: its pid, or why it did not start,
// "start PATH: <system message>" for the exec itself and
// "start PATH: <step>: <system message>" for a step before it. `relayed`:
// the stop relay is told when the child exists.
Result<pid_t> startChild(ChildPlan& plan, bool relayed) {
  auto failed = [&](const std::string& step, int code) {
    return Result<pid_t>{
        -1,
        Error("start " + std::string(plan.path) + ": " + step + ": " + SystemMessage(code), code)};
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failed("pipe", errno);
  Fd reportRead(fds[0]), reportWrite(fds[1]);
  if (Error e = keepClearOfStdio(reportWrite)) return failed("fcntl", e.Code());
  plan.report = reportWrite.get();
  plan.parent = getpid();
  if (relayed) {
    relay.childCreated = false;
    relay.childTook = 0;
  }

  // vfork: the parent waits, sharing its memory with the child until exec,
  // so nothing is copied, however large this process has grown.
  pid_t pid = vfork();
  if (pid == 0) becomeChild(plan);
  int forkErr = errno;
  reportWrite.reset();
  if (pid < 0) return failed("fork", forkErr);

  // End of file: the exec went through and closed the pipe.
  StepFailure f{};
  ssize_t got;
  while ((got = read(reportRead.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (got == 0) return {pid, {}};
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof f)
    return {-1, Error("start " + std::string(plan.path) + ": the child ended during its set-up")};
  if (f.step == kExec) return {-1, Error::System("start", plan.path, f.code)};
  return failed(f.step >= 0 && f.step < kExec ? kStepNames[f.step] : "set-up", f.code);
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

Error Cmd::Run() {
  if (LookErr) return LookErr;
  if (Error cancelled = Ctx.Err()) return cancelled;

  std::string stdinPath = StdinFile.empty() ? "/dev/null" : StdinFile;
  Fd in(open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::System("open", stdinPath, errno);
  Output out{Stdout, {}, {}}, err{Stderr, {}, {}};
  if (Error e = openOutput(out)) return e;
  if (Error e = openOutput(err)) return e;
  for (Fd* fd : {&in, &out.childEnd, &err.childEnd})
    if (Error e = keepClearOfStdio(*fd)) return e;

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
  plan.path = Path.c_str();
  plan.argv = argv.data();
  plan.envp = Env ? envp.data() : environ;
  plan.stdio[0] = in.get();
  plan.stdio[1] = out.childEnd.get();
  plan.stdio[2] = err.childEnd.get();
  plan.dir = Dir.empty() ? nullptr : Dir.c_str();

  Result<pid_t> started = startChild(plan, Relay != nullptr);
  // Our copies of the child's ends must go now: the pipes reach their end
  // only once every writer has closed them.
  in.reset();
  out.childEnd.reset();
  err.childEnd.reset();
  if (started.err) return started.err;
  pid_t pid = started.value;
  if (Relay) relayTo(pid);

  // The child is killed only while it is not yet reaped, so a recycled pid
  // is never hit.
  std::mutex mu;
  bool reaped = false;
  Context::Watch watch = Ctx.OnCancel([&] {
    std::lock_guard<std::mutex> lock(mu);
    if (!reaped) kill(pid, SIGKILL);
  });

  Error readErr = drain(out, err);

  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Exited but not reaped: its pid is still its own while we let go of it.
  if (Relay) relayTo(0);
  {
    std::lock_guard<std::mutex> lock(mu);
    reaped = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (Error e = waitStatusError(status)) return e;
  return readErr;
}

// ---------------------------------------------------------------------------
// Stop requests

StopRelay::StopRelay() {
  relay.owner = getpid();
  // A terminal's hang-up goes to its session leader alone.
  relay.sessionLeader = getsid(0) == getpid();
  relay.child = 0;
  relay.pending = 0;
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
