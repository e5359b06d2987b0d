// Child processes: only POSIX specific code.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Destroys a posix_spawn setting when it goes, also when building the
// argument list throws std::bad_alloc before the start.
template <class T, int (*destroy)(T*)>
struct SpawnSetting {
  T* setting;
  ~SpawnSetting() { destroy(setting); }
};

// The capacity we give each output pipe, and so the most that one read takes.
constexpr size_t kPipeSize = 1 << 20;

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
  // Close-on-exec on both ends: only the copies that posix_spawn places on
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
// the child is never held up, and what it writes from then on is counted in
// the buffer as lost.
Error drain(Output& out, Output& err) {
  Output* streams[2] = {&out, &err};
  Error failure;
  // Where the bytes that cannot be kept are read to. Each page is touched
  // now, while there is memory: a stack page first touched once memory has
  // run out could not be had, and the process would die of it.
  char scratch[64 * 1024];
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
          if (got > 0) s.sink->Discard(static_cast<size_t>(got));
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
  return {{}, Error("look up " + std::string(name) + ": executable file not found in PATH", ENOENT)};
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> actionsGone{&actions};
  posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.childEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.childEnd.get(), 2);
  // Descriptors we were given without close-on-exec must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SpawnSetting<posix_spawnattr_t, posix_spawnattr_destroy> attrGone{&attr};
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The log sink ignores SIGPIPE; the child starts with the usual disposition.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (std::string& a : Args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(Path.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (Env) {
    for (std::string& e : *Env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // glibc reports a failed exec here, as the error of posix_spawn itself.
  int rc = posix_spawn(&pid, Path.c_str(), &actions, &attr, argv.data(),
                       Env ? envp.data() : environ);
  // Our copies of the child's ends must go now: the pipes reach their end
  // only once every writer has closed them.
  in.reset();
  out.childEnd.reset();
  err.childEnd.reset();
  if (rc != 0) return Error::System("start", Path, rc);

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

}  // namespace process
