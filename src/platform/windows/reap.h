// Waiting for a child's exit, and the text of how it ended.
#pragma once

#include <windows.h>

#include "error.h"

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
