// The child's output pipes and their drain into the capture buffers.
#pragma once

#include <sys/types.h>

#include <memory>

#include "buffer.h"
#include "handle.h"
#include "outcome.h"

namespace process {

// Where one output stream of the child goes: the read end of a pipe that we
// drain into `sink`, or the null device.
struct Output {
  std::shared_ptr<ByteBuffer> sink;
  Fd readEnd;   // ours
  Fd childEnd;  // the child's standard stream
  // Where the last read into the sink ended, and how far from there its
  // memory has been faulted in.
  char* landed = nullptr;
  char* faulted = nullptr;
};

// Opens where `out` goes: a pipe when it has a sink, else the null device.
// Null on success; else the step that failed ("pipe", "open /dev/null"),
// with errno set.
const char* OpenOutput(Output& out);

// Reads both pipes of child `pid` to their end at the same time, so a child
// that fills one while we would be blocked on the other cannot stall. What
// went wrong meanwhile is kept in `failures` as error numbers: a read of a
// stream that failed (its bytes from then on are read and dropped, so that
// the child is never harmed by a pipe we closed) and a poll that failed for
// good (the streams are then read without it).
void Drain(pid_t pid, Output& out, Output& err, Outcome& failures);

}  // namespace process
