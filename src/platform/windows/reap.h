// Waiting for a child's exit.
#pragma once

#include <windows.h>

#include "outcome.h"

namespace process {

// Waits for the child `process` to exit and gives how it ended: its exit
// code, or when that cannot be had, the failed call's GetLastError code.
// The output's failures are left to the caller.
Outcome WaitForExit(HANDLE process);

}  // namespace process
