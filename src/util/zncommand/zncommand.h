// A command run with both of its output streams kept in memory.
//
// On failure Run returns one error whose text names the command, the reason
// and everything the child wrote:
//   "Command <description>. Err: <reason>. Stdout: <output>. Stderr: <output>"
// The outputs are referred to, not copied, so a failure report of a child
// that wrote gigabytes costs no second copy of them. An output that memory
// did not suffice to keep in full is quoted as its beginning, a line of our
// own that says how many bytes are missing there, and its end:
//   <beginning><LineEnd>[launcher: <N> bytes lost here, out of memory]<LineEnd><end>
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.h"
#include "context.h"
#include "error.h"
#include "subprocess.h"

struct ZNCommand {
  // The child-process description. Copies of a record share it, and share
  // the two buffers that it writes to; each copy keeps its own outcome.
  std::shared_ptr<process::Cmd> Cmd;

  // Runs the command to completion. Empty on success; otherwise the composed
  // error above, while the facility's own outcome stays in ExitCode(). Out
  // of memory before the child starts, the outcome is "start <path>: out of
  // memory"; out of memory while capturing, the buffers keep what they can
  // and count the rest (Stdout()->Lost(), Stderr()->Lost()). Each buffer
  // takes its first chunk before the child starts (when it holds none yet),
  // so that each stream keeps its end whatever the other took. Everything
  // that the failure text needs is had before the child starts: once it
  // runs, nothing here allocates but the buffers' growth, so a run is never
  // lost for want of memory. Throws std::bad_alloc only when memory runs out
  // before that, for the failure text itself.
  Error Run();

  // The description's settings and operations, offered directly.
  process::Cmd* operator->() const { return Cmd.get(); }

  // The line end around the line that marks a gap in a quoted output, so
  // that it matches the caller's own lines.
  std::string_view LineEnd = "\n";

  // The facility's outcome of the last Run on this record; empty before.
  const Error& ExitCode() const { return exitCode; }
  // What the child wrote so far; null for a record made without Command.
  std::shared_ptr<const ByteBuffer> Stdout() const { return outBuf; }
  std::shared_ptr<const ByteBuffer> Stderr() const { return errBuf; }

 private:
  friend ZNCommand CommandContext(Context ctx, std::string_view name, std::vector<std::string> args,
                                  ByteBuffer::Allocate allocate);

  std::shared_ptr<ByteBuffer> outBuf;
  std::shared_ptr<ByteBuffer> errBuf;
  Error exitCode;
};

// CommandContext with a context that is never cancelled.
ZNCommand Command(std::string_view name, std::vector<std::string> args);

// A record for program `name` with the argument list `name` + `args`, both
// output streams going to new empty buffers, and everything else as the
// facility has it by default. Nothing is started and nothing can fail here;
// a failed program lookup surfaces in Run. The buffers take their memory
// from `allocate` (given back with std::free), or when it is null from the
// system's memory for captured output (CaptureAllocate of memory.h).
ZNCommand CommandContext(Context ctx, std::string_view name, std::vector<std::string> args,
                         ByteBuffer::Allocate allocate = nullptr);
