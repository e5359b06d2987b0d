// The child's output pipes and their drain into the capture buffers.
#pragma once

#include <memory>

#include "buffer.h"
#include "error.h"
#include "handle.h"

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace process {

// One output stream of the child: a pipe whose read end we drain into
// `sink`, or the null device.
struct Output {
  std::shared_ptr<ByteBuffer> sink;
  Handle readEnd;
  Handle childEnd;
  // The first failure to read the pipe (0: none). Only its code is kept
  // here: the text is made after the child has ended, as a drain must not
  // allocate.
  DWORD readErr = 0;
  // Failed reads since the last one that went through.
  unsigned failuresInRow = 0;
};

// The null device, as a handle the child can inherit.
Handle OpenNul(DWORD access);

// Gives `out` the pipe that the child writes to, or the null device when
// `out` has no sink. A failure is a failure to start `path`.
Error OpenOutput(const std::string& path, Output& out);

// Drains both output streams to their end: standard error on a thread of its
// own while this one reads standard output, or both here by turns when that
// thread cannot be started. It does not fail: a read that fails is kept in
// the stream's readErr, and the pipe is read on.
void DrainOutputs(Output& out, Output& err);

// Set by tests to make the start of the drain thread fail, as it does when
// the system has no memory for another thread.
extern bool FailDrainThreadForTesting;

}  // namespace process
#else
#include <sys/types.h>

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

// What went wrong while the output was drained: a read of a stream that
// failed (its bytes from then on are read and dropped, so that the child is
// never harmed by a pipe we closed) and a poll that failed for good (the
// streams are then read without it).
struct DrainFailures {
  Error out, err, poll;
};

// Reads both pipes of child `pid` to their end at the same time, so a child
// that fills one while we would be blocked on the other cannot stall.
DrainFailures Drain(pid_t pid, Output& out, Output& err);

}  // namespace process
#endif
