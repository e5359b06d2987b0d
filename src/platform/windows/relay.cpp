// The stop relay: only Win32 specific code.
#include "relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

#include "subprocess.h"

namespace process {

namespace {

// Where the relay stands. kWaiting from the relay's making, and from the
// start of each later run, until that run's child is on the console;
// kRequested when a request came meanwhile; kStarted after; kBetween once a
// run has ended, when a request is no child's to act on and is dropped.
enum RelayPhase { kIdle, kWaiting, kRequested, kStarted, kBetween };
std::atomic<int> relayPhase{kIdle};

BOOL WINAPI onConsoleEvent(DWORD type) {
  int waiting = kWaiting;
  relayPhase.compare_exchange_strong(waiting, kRequested);
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // Close, log-off, shut-down: the system ends the process once a handler
  // returns, or when its time is up. Until then the main thread goes on
  // waiting for the child and reporting, and then ends the process itself.
  Sleep(INFINITE);
  return TRUE;
}

// Waits until the child `pid` is one of the processes on our console (a new
// process joins it while the system sets the process up, not at its
// creation), it has ended, or five seconds have passed; at once when we have
// no console. The list is read into storage of its own: nothing here
// allocates, as the child already runs.
void waitUntilOnConsole(HANDLE process, DWORD pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  DWORD ids[1024];
  for (;;) {
    DWORD n = GetConsoleProcessList(ids, static_cast<DWORD>(std::size(ids)));
    if (n == 0) return;
    // More processes than fit share the console: the child cannot be told
    // apart, and is given until the deadline.
    if (n <= std::size(ids) && std::find(ids, ids + n, pid) != ids + n) return;
    if (WaitForSingleObject(process, 1) != WAIT_TIMEOUT) return;
    if (std::chrono::steady_clock::now() > deadline) return;
  }
}

// Ends the suspended or just resumed child that is not to run; one that
// cannot be terminated is ended by closing its job, which kills what is in it.
void endChild(HANDLE process, Handle& job) {
  if (!TerminateProcess(process, 1)) job.reset();
}

}  // namespace

RelayedRun::RelayedRun(bool relayed) : relayed_(relayed) {
  int between = kBetween;
  if (relayed_) relayPhase.compare_exchange_strong(between, kWaiting);
}

RelayedRun::~RelayedRun() {
  if (relayed_) relayPhase = kBetween;
}

NotRun LetRun(HANDLE process, HANDLE thread, DWORD pid, Handle& job, bool relayed,
              DWORD& resumeErr) {
  if (relayed && relayPhase.load() == kRequested) {
    endChild(process, job);
    return NotRun::kStopRequest;
  }
  if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
    resumeErr = GetLastError();
    endChild(process, job);
    return NotRun::kResumeFailed;
  }
  if (!relayed) return NotRun::kRuns;
  waitUntilOnConsole(process, pid);
  int waiting = kWaiting;
  if (relayPhase.compare_exchange_strong(waiting, kStarted)) return NotRun::kRuns;
  endChild(process, job);
  return NotRun::kStopRequest;
}

StopRelay::StopRelay() {
  relayPhase = kWaiting;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRelay::~StopRelay() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  relayPhase = kIdle;
}

}  // namespace process
