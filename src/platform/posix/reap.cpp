// Waiting for a child's exit: only POSIX specific code.
#include "reap.h"

#include <errno.h>
#include <sys/wait.h>

#include <string>

#include "subprocess.h"

namespace process {

namespace {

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

}  // namespace

Error WaitStatusError(int status) {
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

namespace {

// The reason for the end that waitid reported, through the status word that
// waitpid would have given for it, so that both have one text.
Error exitInfoError(const siginfo_t& info) {
  int status = 0;
  if (info.si_code == CLD_EXITED) status = (info.si_status & 0xff) << 8;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) status = info.si_status & 0x7f;
  return WaitStatusError(status);
}

}  // namespace

bool HasExited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int AwaitExit(pid_t pid, siginfo_t& info) {
  info = {};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

Exit Reap(pid_t pid, const siginfo_t* exited) {
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid) return {true, WaitStatusError(status)};
  int code = errno;
  // Reaped by someone else (a wait for any child elsewhere in the process):
  // the earlier wait saw how it ended.
  if (exited) return {true, exitInfoError(*exited)};
  return {false, Error("waiting for the exit failed: " + SystemMessage(code), code)};
}

}  // namespace process
