// Waiting for a child's exit, and the text of how it ended.
#pragma once

#include "error.h"

#ifdef _WIN32
#include <windows.h>

namespace process {

// What the wait for a child gave: whether both its exit and its exit code
// could be had, and if not, why (a GetLastError code).
struct Exit {
  bool waited = false;
  DWORD err = 0;
  DWORD code = 0;
};

// Waits for the child `process` to exit and takes its exit code.
Exit WaitForExit(HANDLE process);

// The reason for a run whose child was started and waited for: empty only
// for a child that exited with code 0 and whose output was read whole.
// Otherwise "exit status N", or "waiting for the exit failed: <message>"
// when the exit could not be had, then for each output pipe whose reading
// failed (`stdoutErr`, `stderrErr`: the first failure, 0 for none)
// "; reading stdout failed: <message>", standard output first. Its code is
// the first failure's.
Error ExitReason(const Exit& exit, DWORD stdoutErr, DWORD stderrErr);

}  // namespace process
#else
#include <signal.h>
#include <sys/types.h>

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
#endif
