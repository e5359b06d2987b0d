// The stop relay: only Win32 specific code.
#include "relay.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "spawn.h"
#include "subprocess.h"

namespace process {

namespace {

std::atomic<int> relayPhase{kIdle};
// The child of the run in progress, once it is on the console, and when it
// was seen there, by the tick count and by the system's clock: for a request
// that may have been sent before it joined.
std::atomic<HANDLE> joinedChild{nullptr};
std::atomic<ULONGLONG> joinedTick{0};
std::atomic<ULONGLONG> joinSeenAt{0};
// Why the handler could not end the child for a request it may have missed:
// the error of its last try.
std::atomic<DWORD> stopError{0};

ULONGLONG asNumber(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The system's clock to the precision it keeps, where it can be read so
// (Windows 8 on); null before, where only the clock that moves once a tick
// can be had.
using SystemTimeFunction = void(WINAPI*)(LPFILETIME);
std::atomic<SystemTimeFunction> preciseTime{nullptr};

// The longest tick of the system's clock: the clock moves once a timer
// interrupt, 64 times a second unless a program asks for more.
constexpr ULONGLONG kLongestTick = 156250;  // 100 ns units

// When the child was seen on the console, for a thread's creation time to be
// compared with. A tie goes to the request that may have been missed: a
// request sent as the child joined that it never got is lost for good, and
// the service it serves runs on when told to stop, while a child ended for
// one that it did get was stopping anyway and loses only the end of its
// clean-up. So by the clock of one tick the sight is the end of its tick,
// any moment of which it may have been.
ULONGLONG joinSightTime() {
  FILETIME now;
  if (SystemTimeFunction precise = preciseTime.load()) {
    precise(&now);
    return asNumber(now);
  }
  GetSystemTimeAsFileTime(&now);
  return asNumber(now) + kLongestTick;
}

// When the system made the thread that runs the handler, which it makes as
// the console sends the event; 0 when it cannot be had.
ULONGLONG eventSentAt() {
  FILETIME created, exited, kernel, user;
  return GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) ? asNumber(created)
                                                                               : 0;
}

// Ends the child that has just joined, for a request it may have missed; a
// child that has already ended by itself keeps its own outcome. A failed try
// is made again; where the last fails too the request is not dropped
// quietly: the run reports that it could not be carried out.
constexpr int kEndTries = 3;
constexpr DWORD kEndRetryMs = 20;

void endJoinedChild() {
  HANDLE child = joinedChild.load();
  DWORD error = 0;
  for (int tried = 0; tried < kEndTries; ++tried) {
    if (tried > 0) Sleep(kEndRetryMs);
    if (WaitForSingleObject(child, 0) != WAIT_TIMEOUT) {
      relayPhase = kStarted;
      return;
    }
    if (TerminateProcess(child, 1)) {
      relayPhase = kEndedLate;
      return;
    }
    error = GetLastError();
  }
  stopError = error;
  relayPhase = kStopFailed;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  EventTaken taken = TakeConsoleEvent(type, relayPhase, [] {
    return MayHaveMissed(GetTickCount64() - joinedTick.load(), eventSentAt(), joinSeenAt.load());
  });
  if (taken.endChild) endJoinedChild();
  switch (taken.answer) {
    case EventAnswer::kPassOn: return FALSE;
    case EventAnswer::kTaken: return TRUE;
    case EventAnswer::kHold: break;
  }
  // The system ends the process once a handler returns, or when its time is
  // up. Until then the main thread goes on waiting for the child and
  // reporting, and then ends the process itself.
  Sleep(INFINITE);
  return TRUE;
}

// Waits until the child `pid` is one of the processes on our console (a new
// process joins it while the system sets the process up, not at its
// creation), it has ended, or five seconds have passed; at once when we have
// no console (a list that cannot be read is asked again of the console
// itself: see HaveConsole). The list is read into storage of its own:
// nothing here allocates, as the child already runs. The time is the
// system's tick count, which no change of the clock moves (the C++
// runtime's steady clock is the wall clock in this build's threads model).
void waitUntilOnConsole(HANDLE process, DWORD pid) {
  const ULONGLONG deadline = GetTickCount64() + 5000;
  DWORD ids[1024];
  for (;;) {
    DWORD n = GetConsoleProcessList(ids, static_cast<DWORD>(std::size(ids)));
    if (n == 0 && !HaveConsole()) return;
    // More processes than fit share the console: the child cannot be told
    // apart, and is given until the deadline.
    if (n != 0 && n <= std::size(ids) && std::find(ids, ids + n, pid) != ids + n) return;
    if (WaitForSingleObject(process, 1) != WAIT_TIMEOUT) return;
    if (GetTickCount64() > deadline) return;
  }
}

// Ends the suspended or just resumed child that is not to run; one that
// cannot be terminated is ended by closing its job, which kills what is in
// it, where we still hold the job: one that holds us is never closed.
void endChild(HANDLE process, Handle& job) {
  if (!TerminateProcess(process, 1)) job.reset();
}

}  // namespace

bool MayHaveMissed(ULONGLONG sinceJoinMs, ULONGLONG sentAt, ULONGLONG joinSeenAt) {
  return sinceJoinMs < kJoinGraceMs && sentAt <= joinSeenAt;
}

EventTaken TakeConsoleEvent(DWORD type, std::atomic<int>& phase, bool (*mayHaveMissed)()) {
  bool holds = type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT;
  // A log-off is sent to the console processes of services whenever any
  // user logs off, and does not say whose: it is no stop request. FALSE
  // hands it to the system's default handler, which in a process run by a
  // service does not end it; TRUE would have the system end the process,
  // and holding would keep it until the system's time-out did.
  if (!holds && type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return {EventAnswer::kPassOn};
  EventTaken taken{holds ? EventAnswer::kHold : EventAnswer::kTaken};
  int waiting = kWaiting, started = kStarted;
  if (!phase.compare_exchange_strong(waiting, kRequested) && waiting == kStarted && mayHaveMissed())
    taken.endChild = phase.compare_exchange_strong(started, kEnding);
  return taken;
}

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
  joinedChild = process;
  joinSeenAt = joinSightTime();
  joinedTick = GetTickCount64();
  int waiting = kWaiting;
  if (relayPhase.compare_exchange_strong(waiting, kStarted)) return NotRun::kRuns;
  endChild(process, job);
  return NotRun::kStopRequest;
}

bool EndedAsItJoined(bool relayed, DWORD& stopErr) {
  if (!relayed) return false;
  for (;;) {
    // The child has ended: a request from now on is no child's, and no
    // handler may touch its handle, which the run is about to close.
    int started = kStarted;
    if (relayPhase.compare_exchange_strong(started, kBetween)) return false;
    if (started == kStopFailed) stopErr = stopError.load();
    if (started != kEnding) return started == kEndedLate;
    // A handler is ending the child, a few tries from done.
    Sleep(1);
  }
}

StopRelay::StopRelay() {
  // Looked up, not imported, so that the launcher still starts on a system
  // without it.
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll"))
    preciseTime = reinterpret_cast<SystemTimeFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime")));
  relayPhase = kWaiting;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRelay::~StopRelay() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  relayPhase = kIdle;
}

}  // namespace process
