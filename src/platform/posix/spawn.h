// Starting a child process: the program, its command line, environment and
// directory, its standard streams, and the report of a start that failed.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "error.h"
#include "handle.h"
#include "outcome.h"

namespace process {

// Everything the new child does between fork and exec, prepared beforehand:
// in there it shares our memory (vfork) and may call nothing that allocates
// or takes a lock, only system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];     // to become descriptors 0, 1 and 2; none of them below 3
  const char* dir;  // null: ours
  int report;       // close-on-exec pipe that a failed step writes to
  pid_t parent;
};

// A started child, and when its start report could not be read, the pipe
// that holds it: the child ran or failed its set-up, which the report tells
// once the child has ended (StartReportAfterExit).
struct Started {
  pid_t pid = -1;
  Fd unreadReport;
};

// Starts the child that `plan` describes: its pid, or why it did not start,
// "start PATH: <system message>" for the exec itself and
// "start PATH: <step>: <system message>" for a step before it. A failure
// that the child reports is written into `report`, as the child exists by
// then. `relayed`: the stop relay is told when the child exists.
Result<Started> StartChild(ChildPlan& plan, bool relayed, Error::Draft& report);

// The start failure that the report `started.unreadReport` tells, once the
// child has ended, written into `report`; empty when it ran (or still
// nothing can be read).
Error StartReportAfterExit(const char* path, const Started& started, Error::Draft& report);

// Moves `fd` to a descriptor above 2 (close-on-exec), so that placing the
// child's standard streams cannot overwrite it. Only a process started with
// some of its own standard streams closed has such descriptors. False (errno
// set) when it cannot.
bool KeepClearOfStdio(Fd& fd);

// Makes SIGCHLD leave our children to us to wait for: an ignored one goes
// back to its default, SA_NOCLDWAIT is cleared and a handler stays.
void KeepChildrenWaitable();

}  // namespace process
