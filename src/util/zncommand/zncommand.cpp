// Captured commands: only truly operating-system-independent code.
#include "zncommand.h"

#include <new>
#include <span>

namespace {

// The most pieces a failure text has: the command, the reason (one piece, or
// a few), and for each output a label, its beginning, the gap's line and its
// end.
constexpr size_t kFailurePieces = 16;

// Room for the line that stands for the bytes of an output that were not
// kept, line ends and count included.
constexpr size_t kGapLineSize = 80;

// Adds the buffer's bytes as they lie, with the line that stands for the
// bytes that were not kept where they are missing; "<nil>" for a record that
// has no buffer. The line names itself as ours and gives the count, which the
// caller's own account of the loss repeats; the line ends around it set it
// apart from the output's cut lines on either side. Allocates nothing.
void addOutput(Error::Draft& failure, const std::shared_ptr<ByteBuffer>& buf,
               std::string_view lineEnd) {
  if (!buf) {
    failure.Add(TextPiece{nullptr, "<nil>", {}});
    return;
  }
  std::span<const std::string_view> views = buf->Views();
  if (buf->Lost() == 0) {
    failure.Add(failure.Views(buf, views));
    return;
  }
  // No view spans the gap, so it lies where the views reach the head's end.
  size_t head = 0;
  for (size_t at = 0; head < views.size() && at < buf->Head(); ++head) at += views[head].size();
  failure.Add(failure.Views(buf, views.first(head)));
  FixedText& text = failure.Text();
  size_t from = text.View().size();
  text << lineEnd << "[launcher: " << static_cast<unsigned long long>(buf->Lost())
       << " bytes lost here, out of memory]" << lineEnd;
  failure.Add(failure.Written(from));
  failure.Add(failure.Views(buf, views.subspan(head)));
}

// Has the buffer take its first chunk, its room for the end that it keeps
// should memory run out while the child runs (HoldFirstChunk), before the
// child starts. Short of memory as operator new is: the new_handler is
// called (the launcher's gives back the memory it held for the way to the
// start) and the chunk asked for again, until there is no handler left to
// call, and then std::bad_alloc, a start that memory ran out for.
void holdFirstChunk(ByteBuffer* buf) {
  if (!buf) return;
  while (!buf->HoldFirstChunk()) {
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

ZNCommand Command(std::string_view name, std::vector<std::string> args) {
  return CommandContext(Context(), name, std::move(args));
}

ZNCommand CommandContext(Context ctx, std::string_view name, std::vector<std::string> args,
                         ByteBuffer::Allocate allocate) {
  ZNCommand c;
  c.Cmd = std::make_shared<process::Cmd>(process::Make(std::move(ctx), name, std::move(args)));
  c.outBuf = allocate ? std::make_shared<ByteBuffer>(allocate) : std::make_shared<ByteBuffer>();
  c.errBuf = allocate ? std::make_shared<ByteBuffer>(allocate) : std::make_shared<ByteBuffer>();
  c.Cmd->Stdout = c.outBuf;
  c.Cmd->Stderr = c.errBuf;
  return c;
}

Error ZNCommand::Run() {
  // The failure text is drafted before the child starts: its own words, and
  // room for its pieces, the gap lines and the reason of a start that memory
  // ran out for, so that telling how the child ended needs no memory. The
  // outputs are referred to where they lie, taken after the child has ended
  // and both buffers are complete.
  const std::string description = Cmd ? Cmd->String() : std::string();
  const std::string_view path = Cmd ? std::string_view(Cmd->Path) : std::string_view();
  // The views of the outputs are copied into the draft, so that a later run
  // of this record, which adds to the same buffers, leaves this text as it is.
  const size_t views = (outBuf ? outBuf->MostViews() : 0) + (errBuf ? errBuf->MostViews() : 0);
  Error::Draft failure(description.size() + 2 * (kGapLineSize + 2 * LineEnd.size()) + 32,
                       kFailurePieces, views);
  failure.Text() << "Command " << description << ". Err: ";
  TextPiece command = failure.Written(0);
  Error::Draft outOfMemory(path.size() + 32);
  outOfMemory.Text() << "start " << path << ": out of memory";

  if (!Cmd) {
    exitCode = Error("no command to run");
  } else {
    try {
      // Each stream's room for its end is had first, so that a flood on one
      // of them, which may take all the memory there is, never costs the
      // other its last words. (Not for a program that was not found, which
      // is reported as such whatever memory there is.)
      if (!Cmd->LookErr) {
        holdFirstChunk(outBuf.get());
        holdFirstChunk(errBuf.get());
      }
      exitCode = Cmd->Run();
    } catch (const std::bad_alloc&) {
      // Before the child starts (for its command line, environment or
      // argument list): a failure to start like any other.
      exitCode = outOfMemory.Finish();
    }
  }
  if (!exitCode) return {};

  failure.Add(std::move(command));
  for (const TextPiece& p : exitCode.Pieces()) failure.Add(p);
  failure.Add(TextPiece{nullptr, ". Stdout: ", {}});
  addOutput(failure, outBuf, LineEnd);
  failure.Add(TextPiece{nullptr, ". Stderr: ", {}});
  addOutput(failure, errBuf, LineEnd);
  return failure.Finish();
}
