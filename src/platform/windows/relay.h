// The stop relay's part in a run: the requests it holds for the coming
// child, passes on to the running one, and drops between runs.
#pragma once

#include <windows.h>

#include <string>

#include "error.h"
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

// Lets the suspended child run. With the stop relay, a stop request that
// came first means it does not run (it is ended before its first
// instruction), and the relay hands over to the child once the child has
// joined our console: from then on the console's events reach it directly.
// One that comes while the child is joining may have missed it, so that
// child is ended as well (by closing `job` when it cannot be terminated).
// `stopped` is the reason for a child ended so, made
// before the start (empty: no relay), as nothing here may fail once the child
// runs. Empty when the child runs; otherwise why it did not, as a failure to
// start `path` (the child is then still to be waited for).
Error LetRun(const std::string& path, HANDLE process, HANDLE thread, DWORD pid, Handle& job,
             const Error& stopped);

}  // namespace process
