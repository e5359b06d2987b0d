// The child's output pipes and their drain into the capture buffers.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "buffer.h"
#include "error.h"
#include "handle.h"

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

}  // namespace process
