// The stop relay: only POSIX specific code.
#include "relay.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iterator>

#include "subprocess.h"

namespace process {

namespace {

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
// The signals that the relay catches and that were blocked in our thread
// when it was made; blocked again when it goes.
sigset_t relayUnblocked;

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

// A run begins holding requests for its child. Whether a child exists is
// this run's question: the last run's child set childCreated, and a request
// from the terminal that comes before this run's child exists would be taken
// for one the child had already had, and dropped.
void beginHolding() {
  relay.childCreated = false;
  relay.childTook = 0;
  relay.holding = true;
}

}  // namespace

void RelayHold() { beginHolding(); }

void RelayTo(pid_t child) {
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

void RelayBeforeStart(sigset_t& open) {
  for (int sig : kStopSignals) sigaddset(&open, sig);
}

void RelayInChild() { relay.childCreated = true; }

void RelayRedeliverInChild() {
  uint64_t took = relay.childTook.exchange(0);
  for (int sig : kStopSignals)
    if (took & bitOf(sig)) kill(getpid(), sig);
}

StopRelay::StopRelay() {
  relay.owner = getpid();
  // A terminal's hang-up goes to its session leader alone.
  relay.sessionLeader = getsid(0) == getpid();
  relay.child = 0;
  relay.pending = 0;
  beginHolding();
  struct sigaction sa {};
  sa.sa_sigaction = onStopRequest;
  // Interrupted reads, writes and waits for a child (waitid, waitpid) are
  // restarted by the kernel; poll and nanosleep are not and report EINTR,
  // which their loops take.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  sigset_t caught;
  sigemptyset(&caught);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], nullptr, &relaySaved[i]);
    // A signal that whoever started us had ignored (nohup, a shell's
    // background job) is meant to stop neither us nor the child, which
    // inherits the ignoring.
    relayCaught[i] = relaySaved[i].sa_handler != SIG_IGN;
    if (relayCaught[i]) {
      sigaction(kStopSignals[i], &sa, nullptr);
      sigaddset(&caught, kStopSignals[i]);
    }
  }
  // A supervisor that waits for signals itself (sigwait, signalfd) may start
  // us with them blocked, as the mask survives the exec: a request would
  // then wait for good and never reach the child. Unblocked once the handler
  // is in place, so that one already waiting is held for the child.
  sigset_t was;
  sigemptyset(&relayUnblocked);
  if (pthread_sigmask(SIG_UNBLOCK, &caught, &was) == 0) {
    for (int sig : kStopSignals)
      if (sigismember(&caught, sig) == 1 && sigismember(&was, sig) == 1)
        sigaddset(&relayUnblocked, sig);
  }
}

StopRelay::~StopRelay() {
  // Blocked again before the dispositions go back, so that a request that
  // comes in between waits, as it did before the relay, rather than end us.
  pthread_sigmask(SIG_BLOCK, &relayUnblocked, nullptr);
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    if (relayCaught[i]) sigaction(kStopSignals[i], &relaySaved[i], nullptr);
  relay.owner = 0;
}

}  // namespace process
