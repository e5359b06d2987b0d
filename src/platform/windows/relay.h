// The stop relay's part in a run: the requests it holds for the coming
// child, passes on to the running one, and drops between runs.
#pragma once

#include <windows.h>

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
// that child is ended as well (by closing `job` when it cannot be
// terminated). A child that does not run is still to be waited for;
// `resumeErr` is the GetLastError code of a resume that failed. Nothing here
// may fail for want of memory, as the child exists.
NotRun LetRun(HANDLE process, HANDLE thread, DWORD pid, Handle& job, bool relayed,
              DWORD& resumeErr);

}  // namespace process
