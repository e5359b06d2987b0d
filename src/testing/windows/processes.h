// What the Windows tests of the launcher's test build share about the
// processes that a run may leave behind.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "installation.h"

namespace testing_support {

// Whether process `pid` has not ended.
bool ProcessRuns(unsigned long pid);

// The id of a process that has not ended and runs the program at `path`;
// 0 when there is none.
DWORD RunningProgram(const std::string& path);

// Why a worker of `inst` still runs `limit` after the launcher ended (it
// ends with the launcher's job): the one that reported its process id, or
// any process of the worker's program, as one that never got to run is.
// Empty when none does; one that does is ended here, so that it holds up
// nothing else.
std::string WorkerLeftRunning(const FaultsInstallation& inst,
                              std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace testing_support
