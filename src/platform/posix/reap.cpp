// Waiting for a child's exit: only POSIX specific code.
#include "reap.h"

#include <errno.h>
#include <sys/wait.h>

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

// How the child ended, from the status word that waitpid gives.
Outcome fromWaitStatus(int status) {
  Outcome o;
  if (WIFEXITED(status)) {
    o.value = static_cast<unsigned long>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    o.end = Outcome::End::kSignalled;
    o.value = static_cast<unsigned long>(WTERMSIG(status));
    o.signalName = signalName(WTERMSIG(status));
  } else {
    // Stopped or continued: not an end, which waitpid without WUNTRACED
    // never reports.
    o.end = Outcome::End::kUnknown;
    o.value = ECHILD;
  }
  return o;
}

// How the child ended by what waitid reported, through the status word that
// waitpid would have given for it, so that both tell it alike. False when
// the report says nothing usable of this child: the exit cannot be had from
// it.
bool fromExitInfo(pid_t pid, const siginfo_t& info, Outcome& o) {
  if (info.si_pid != pid) return false;
  if (info.si_code == CLD_EXITED) {
    o = fromWaitStatus((info.si_status & 0xff) << 8);
    return true;
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    o = fromWaitStatus(info.si_status & 0x7f);
    return true;
  }
  return false;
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

Outcome Reap(pid_t pid, const siginfo_t* exited) {
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid) return fromWaitStatus(status);
  int code = reaped < 0 ? errno : ECHILD;
  // Reaped by someone else (a wait for any child elsewhere in the process):
  // the earlier wait saw how it ended, if it saw this child end.
  Outcome o;
  if (exited && fromExitInfo(pid, *exited, o)) return o;
  o.end = Outcome::End::kUnknown;
  o.value = static_cast<unsigned long>(code);
  return o;
}

}  // namespace process
