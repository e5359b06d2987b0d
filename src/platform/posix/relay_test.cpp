// Tests of the stop relay's part in a run, driven through the steps that a
// run takes (subprocess.cpp) with children of the test's own, so that a
// request can be made to come at any one of those steps.
#include "relay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "subprocess.h"

namespace {

// Sends `sig` to this process as a terminal does to its foreground process
// group: marked as the kernel's own (SI_KERNEL), which a process may queue
// to itself alone. The handler has run when this returns.
void FromTheTerminal(int sig) {
  siginfo_t info{};
  info.si_signo = sig;
  info.si_code = SI_KERNEL;
  ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, getpid(), sig, &info), 0);
}

// A child that exits with 0 after a short sleep unless a stop signal ends
// it first. Signals stay blocked across the fork and until its dispositions
// are the defaults, so that one sent to it at once is not lost to the
// relay's handler, which the fork copied.
pid_t StartSleeper() {
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  pid_t pid = fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    usleep(300 * 1000);
    _exit(0);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return pid;
}

// When, in one run, the terminal's request comes.
enum class Request { kNone, kBeforeTheChildExists, kOnceTheChildExists };

// One run through the relay's steps, as Cmd::Run takes them; the signal that
// ended its child, or 0 when the child exited by itself.
int RunOnce(Request request) {
  process::RelayHold();
  if (request == Request::kBeforeTheChildExists) FromTheTerminal(SIGINT);
  sigset_t open;
  sigemptyset(&open);
  process::RelayBeforeStart(open);
  pid_t pid = StartSleeper();
  EXPECT_GT(pid, 0);
  // What the vfork child does first, in the memory it shares with us.
  process::RelayInChild();
  if (request == Request::kOnceTheChildExists) FromTheTerminal(SIGINT);
  process::RelayTo(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  process::RelayTo(0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A terminal's request reaches the child by itself once the child exists,
// and is passed on by the relay when it came before: in a relay's first run
// and in every later one, whatever the run before it did.
TEST(RelayTest, TerminalRequestBeforeTheChildExistsIsPassedOnInEveryRun) {
  struct Case {
    const char* name;
    int runsBefore;  // on the same relay, each with a child and no request
    Request request;
    int wantSignal;
  } cases[] = {
      {"second run, before the child exists", 1, Request::kBeforeTheChildExists, SIGINT},
      {"third run, before the child exists", 2, Request::kBeforeTheChildExists, SIGINT},
      {"second run, once the child exists: it has its own", 1, Request::kOnceTheChildExists, 0},
      // After the relays above, whose runs had children.
      {"first run of a new relay, before the child exists", 0, Request::kBeforeTheChildExists,
       SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::StopRelay relay;
    for (int i = 0; i < c.runsBefore; ++i) ASSERT_EQ(RunOnce(Request::kNone), 0);
    EXPECT_EQ(RunOnce(c.request), c.wantSignal);
  }
}

}  // namespace
