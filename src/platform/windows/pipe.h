// The child's output pipes and their drain into the capture buffers.
#pragma once

#include <windows.h>

#include <atomic>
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

// The second reader of the output: a thread of its own that drains
// standard error while the caller's thread drains standard output. A thread
// is a handle and a committed stack, which are had before the child starts,
// while a shortage still costs only the start: it is made here and waits,
// parked, until DrainOutputs sets it to work. One that is never set to work
// (the start failed) is let go without reading a byte when this goes, which
// waits for its end.
class SecondReader {
 public:
  // Makes the thread for `err` when both `out` and `err` are pipes. When it
  // cannot be had, DrainOutputs reads both streams by turns on one thread.
  SecondReader(const Output& out, Output& err);
  ~SecondReader();
  SecondReader(const SecondReader&) = delete;
  SecondReader& operator=(const SecondReader&) = delete;

  // What the thread is told: to wait, to drain its stream, or to end.
  enum Task { kParked, kDrain, kQuit };
  // The state that the thread shares with its maker, in the maker's storage.
  struct Shared {
    Output& stream;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE told = CONDITION_VARIABLE_INIT;
    Task task = kParked;
    // Set once it touches neither the stream nor this any more.
    std::atomic<bool> done{false};
  };

 private:
  friend void DrainOutputs(Output& out, Output& err, SecondReader& reader);
  // Gives the thread its task.
  void tell(Task task);
  // Waits for the thread's end.
  void join();

  Shared shared_;
  Handle thread_;
  bool told_ = false;
};

// Drains both output streams to their end: standard error on `reader`'s
// thread while this one reads standard output, or both here by turns when
// that thread could not be had. It does not fail: a read that fails is kept
// in the stream's readErr, and the pipe is read on.
void DrainOutputs(Output& out, Output& err, SecondReader& reader);

}  // namespace process
