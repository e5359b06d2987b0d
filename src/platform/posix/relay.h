// The stop relay's part in a run: the requests it holds for the coming
// child, passes on to the running one, and drops between runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace process {

// A run starts: requests from now on are held for its child, which does not
// exist yet.
void RelayHold();

// Requests now go to `child`, starting with those held for it; 0 (once the
// child has exited, before it is reaped) stops that, and drops what comes
// until the next run holds requests again.
void RelayTo(pid_t child);

// Before the vfork of a relayed child: adds to `open` the signals that may
// stay unblocked around the vfork, as the relay's handler knows when it runs
// in the child.
void RelayBeforeStart(sigset_t& open);

// In the vfork child, first thing: marks that the child exists.
void RelayInChild();

// In the vfork child, once its dispositions are the program's: raises again
// the requests that it caught with the relay's handler, to act on them by
// their defaults once signals are unblocked.
void RelayRedeliverInChild();

}  // namespace process
