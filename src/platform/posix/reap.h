// Waiting for a child's exit, and the text of how it ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "error.h"

namespace process {

// Whether child `pid` has exited (it stays unreaped).
bool HasExited(pid_t pid);

// Waits until child `pid` has exited, and leaves it unreaped, so that its
// pid stays its own: 0, or the error number of a wait that failed.
int AwaitExit(pid_t pid, siginfo_t& info);

// How a child ended. Known: `reason` is empty for exit code 0, else "exit
// status N" or "signal: NAME". Not known (no wait could tell): `reason` is
// "waiting for the exit failed: <system message>".
struct Exit {
  bool known = false;
  Error reason;
};

// Reaps child `pid` and gives how it ended; `exited` is what AwaitExit
// learnt, null when it failed.
Exit Reap(pid_t pid, const siginfo_t* exited);

// The reason for the status word that waitpid gives: empty for exit code 0.
Error WaitStatusError(int status);

}  // namespace process
