// The stop relay's part in a run: the requests it holds for the coming
// child, passes on to the running one, and drops between runs.
#pragma once

#include <windows.h>

#include <atomic>

#include "handle.h"

namespace process {

// Marks one run, for its whole length, as the one that the stop relay serves
// (when `relayed`): a request from its start on, or from the relay's making
// for the relay's first run, is this run's; one that came after the run
// before it ended is no run's, and is dropped.
class RelayedRun {
 public:
  explicit RelayedRun(bool relayed);
  ~RelayedRun();
  RelayedRun(const RelayedRun&) = delete;
  RelayedRun& operator=(const RelayedRun&) = delete;

 private:
  bool relayed_;
};

// Where the relay stands. kWaiting from the relay's making, and from the
// start of each later run, until that run's child is on the console;
// kRequested when a request came meanwhile; kStarted after; kEnding while a
// request that came just as the child joined has the child ended, and
// kEndedLate once it has, or kStopFailed when it could not be ended; kBetween
// once a run has ended, when a request is no child's to act on and is
// dropped.
enum RelayPhase {
  kIdle,
  kWaiting,
  kRequested,
  kStarted,
  kEnding,
  kEndedLate,
  kStopFailed,
  kBetween
};

// Whether a stop request that reaches the console handler once the child
// has been seen on the console may have been sent before the child joined
// it, so that the child never got it. The console sends an event to the
// processes on it at that moment, each by a thread that the system starts
// in the process for it, and ours may run only after the child has been
// seen to join, however much later. The thread's creation (`sentAt`, system
// time; 0 when it cannot be had) tells when the event was sent: at or before
// the moment the child was seen on the console (`joinSeenAt`, by the
// system's precise clock where it has one, else the end of the tick of its
// clock that moves once a tick) it may have been missed; a tie counts as
// missed (see relay.cpp). Only for
// kJoinGraceMs after the join (`sinceJoinMs`, by the tick count), so that a
// change of the clock cannot make a request to a child long on the console
// look early.
constexpr ULONGLONG kJoinGraceMs = 250;
bool MayHaveMissed(ULONGLONG sinceJoinMs, ULONGLONG sentAt, ULONGLONG joinSeenAt);

// How the relay's console handler answers an event.
enum class EventAnswer {
  kPassOn,  // at once with FALSE: the next handler, in the end the system's own, decides
  kTaken,   // at once with TRUE: the child has the event from the console itself
  kHold,    // never: the main thread goes on waiting for the child and
            // reporting until the system ends the process
};

// What the console handler does with an event, and whether it is to end
// the child that has just joined the console.
struct EventTaken {
  EventAnswer answer;
  bool endChild = false;
};

// What the console handler does with an event of `type` while the relay is
// at `phase`: a stop request that comes before the child has joined the
// console is noted there (kWaiting becomes kRequested), so that the child is
// ended as it starts; one after it that the child `mayHaveMissed` (asked
// only then, as what it reads is set before the phase moves on; see above)
// ends the child (kStarted becomes kEnding, and the handler ends it);
// anything else leaves `phase` as it is.
EventTaken TakeConsoleEvent(DWORD type, std::atomic<int>& phase, bool (*mayHaveMissed)());

// Why a started child did not run.
enum class NotRun {
  kRuns,          // it runs
  kStopRequest,   // a stop request came before it could have its own
  kResumeFailed,  // its thread could not be resumed
};

// Lets the suspended child run. With the stop relay (`relayed`), a stop
// request that came first means it does not run (it is ended before its
// first instruction), and the relay hands over to the child once the child
// has joined our console: from then on the console's events reach it
// directly. One that comes while the child is joining may have missed it, so
// that child is ended as well (by closing `job`, where we still hold it, when it cannot be
// terminated); so is one that reaches us after it was seen there but may
// have been sent before (see MayHaveMissed), by the console handler. A child that does not run is
// still to be waited for; `resumeErr` is the GetLastError code of a resume that failed. Nothing
// here may fail for want of memory, as the child exists.
NotRun LetRun(HANDLE process, HANDLE thread, DWORD pid, Handle& job, bool relayed,
              DWORD& resumeErr);

// Whether the console handler ended the child of this run, which had just
// joined the console, for a stop request that it may have missed (see
// MayHaveMissed). Called once the child of a run that LetRun let run has
// ended, before its handle is closed: waits for a handler that is ending it
// still, and from then on no request touches it. False for a run that the
// relay does not serve. When the handler could not end it, `stopErr` is set
// to the error of its last try.
bool EndedAsItJoined(bool relayed, DWORD& stopErr);

}  // namespace process
