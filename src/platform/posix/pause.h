// A short pause before a call is tried again: one that failed for want of
// resources for the moment, or one that waits on a slower peer.
#pragma once

// Sleeps for 5 ms, the whole of it even when a signal comes.
void PauseBriefly();
