// Waiting for a child's exit.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "outcome.h"

namespace process {

// Whether child `pid` has exited (it stays unreaped).
bool HasExited(pid_t pid);

// Waits until child `pid` has exited, and leaves it unreaped, so that its
// pid stays its own: 0, or the error number of a wait that failed.
int AwaitExit(pid_t pid, siginfo_t& info);

// Reaps child `pid` and gives how it ended; `exited` is what AwaitExit
// learnt, null when it failed. The output's failures are left to the caller.
Outcome Reap(pid_t pid, const siginfo_t* exited);

}  // namespace process
