// Child processes: only POSIX specific code. The child is started (spawn),
// its output drained (pipe), its exit waited for (reap) and stop requests
// passed on to it (relay) by units of their own; this ties them together.
#include "subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "outcome.h"
#include "pipe.h"
#include "reap.h"
#include "relay.h"
#include "spawn.h"

extern char** environ;

namespace process {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Cancellation of the running child, set up before it starts (so that
// nothing that can fail comes between its start and its wait). The child is
// killed only until we reap it; as SIGCHLD is at a disposition that leaves
// that to us, its pid cannot have gone to another process by then, unless
// something else in this process waits for any child.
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
  KeepChildrenWaitable();

  const char* path = Path.c_str();
  std::string stdinPath = StdinFile.empty() ? "/dev/null" : StdinFile;
  Fd in(open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return StartFailed(path, "open " + stdinPath, errno);
  Output out{Stdout, {}, {}}, err{Stderr, {}, {}};
  for (Output* o : {&out, &err})
    if (const char* step = OpenOutput(*o)) return StartFailed(path, step, errno);
  for (Fd* fd : {&in, &out.childEnd, &err.childEnd})
    if (!KeepClearOfStdio(*fd)) return StartFailed(path, "fcntl", errno);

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

  // Everything that the run needs is had before the start: the reason is
  // written into a draft, as nothing may fail for want of memory once the
  // child runs.
  Error::Draft reason(ReasonCapacity(Path));
  Killer killer;
  Context::Watch watch = Ctx.OnCancel([&] { killer.cancel(); });
  if (Relay) RelayHold();

  Result<Started> started = StartChild(plan, Relay != nullptr, reason);
  // Our copies of the child's ends must go now: the pipes reach their end
  // only once every writer has closed them.
  in.reset();
  out.childEnd.reset();
  err.childEnd.reset();
  if (started.err) {
    if (Relay) RelayTo(0);
    return started.err;
  }
  pid_t pid = started.value.pid;
  killer.started(pid);
  if (Relay) RelayTo(pid);
  if (OnStarted) OnStarted();

  Outcome failures;
  Drain(pid, out, err, failures);

  siginfo_t info;
  int waitErr = AwaitExit(pid, info);
  // Exited but not reaped: its pid is still its own while we let go of it.
  // (Should the wait have failed, it is not ours to signal any more either.)
  if (Relay) RelayTo(0);
  killer.reaping();
  Outcome outcome = Reap(pid, waitErr == 0 ? &info : nullptr);
  if (Error e = StartReportAfterExit(path, started.value, reason)) return e;
  outcome.readErr[0] = failures.readErr[0];
  outcome.readErr[1] = failures.readErr[1];
  outcome.pollErr = failures.pollErr;
  return Reason(outcome, reason);
}

}  // namespace process
