// Tests of the stop relay's part in a run, driven through the steps that a
// run takes (subprocess.cpp) with children of the test's own, so that a
// request can be made to come at any one of those steps; and of the signal
// mask that a relay leaves when it goes.
#include "relay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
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

using Signals = std::set<int>;

// This thread's signal mask, as the signals it blocks.
Signals BlockedNow() {
  sigset_t mask;
  EXPECT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  Signals blocked;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&mask, sig) == 1) blocked.insert(sig);
  return blocked;
}

// `sigs` without those of `taken`.
Signals Without(const Signals& sigs, const Signals& taken) {
  Signals left;
  for (int sig : sigs)
    if (!taken.contains(sig)) left.insert(sig);
  return left;
}

// A relay unblocks the stop signals that it catches while it lives, and when
// it goes this thread's mask is exactly what it was before: the signals it
// unblocked are blocked again, and no other. Each relay, on its own mask:
// the cases run in turn, each after the last one's relay has gone.
TEST(RelayTest, MaskIsWhatItWasOnceTheRelayGoes) {
  const Signals stops = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct Case {
    const char* name;
    Signals blocked;  // when the relay is made
    Signals ignored;  // when the relay is made: it does not catch them
  } cases[] = {
      {"TERM and USR1 blocked", {SIGTERM, SIGUSR1}, {}},
      {"nothing blocked, after a relay that unblocked TERM", {}, {}},
      {"INT and QUIT blocked", {SIGINT, SIGQUIT}, {}},
      {"every stop signal blocked", stops, {}},
      {"HUP ignored, HUP and TERM blocked", {SIGHUP, SIGTERM}, {SIGHUP}},
  };
  sigset_t saved;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : c.blocked) sigaddset(&mask, sig);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
    for (int sig : c.ignored) signal(sig, SIG_IGN);
    const Signals before = BlockedNow();
    ASSERT_EQ(before, c.blocked);
    {
      process::StopRelay relay;
      EXPECT_EQ(BlockedNow(), Without(c.blocked, Without(stops, c.ignored)));
      EXPECT_EQ(RunOnce(Request::kNone), 0);
    }
    EXPECT_EQ(BlockedNow(), before);
    for (int sig : c.ignored) signal(sig, SIG_DFL);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
