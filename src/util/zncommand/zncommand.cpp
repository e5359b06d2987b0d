// Captured commands: only truly operating-system-independent code.
#include "zncommand.h"

#include <new>

namespace {

// The line that stands for the bytes of an output that were not kept. It
// names itself as ours and gives the count, which the caller's own account
// of the loss repeats; the line ends around it set it apart from the
// output's cut lines on either side.
std::string gapLine(size_t lost, std::string_view lineEnd) {
  return std::string(lineEnd) + "[launcher: " + std::to_string(lost) +
         " bytes lost here, out of memory]" + std::string(lineEnd);
}

// The buffer's bytes as pieces that keep the buffer alive, with the gap's
// line where bytes were lost; "<nil>" for a record that has no buffer.
void appendOutput(std::vector<TextPiece>& pieces, const std::shared_ptr<ByteBuffer>& buf,
                  std::string_view lineEnd) {
  if (!buf) {
    pieces.push_back(TextPiece{nullptr, "<nil>"});
    return;
  }
  bool gapShown = buf->Lost() == 0;
  size_t at = 0;
  for (std::string_view v : buf->Views()) {
    // No view spans the gap, so it lies where the views reach the head's end.
    if (!gapShown && at == buf->Head()) {
      pieces.push_back(OwnedPiece(gapLine(buf->Lost(), lineEnd)));
      gapShown = true;
    }
    pieces.push_back(TextPiece{buf, v});
    at += v.size();
  }
  if (!gapShown) pieces.push_back(OwnedPiece(gapLine(buf->Lost(), lineEnd)));
}

// The facility's outcome. Running out of memory before the child starts
// (for its command line, environment or argument list) is a failure to
// start like any other.
Error runCatchingOutOfMemory(process::Cmd& cmd) {
  try {
    return cmd.Run();
  } catch (const std::bad_alloc&) {
    return Error("start " + cmd.Path + ": out of memory");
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
  exitCode = Cmd ? runCatchingOutOfMemory(*Cmd) : Error("no command to run");
  if (!exitCode) return {};

  // Taken after the child has ended and both buffers are complete.
  std::vector<TextPiece> pieces;
  pieces.push_back(OwnedPiece("Command " + (Cmd ? Cmd->String() : std::string()) + ". Err: "));
  for (const TextPiece& p : exitCode.Pieces()) pieces.push_back(p);
  pieces.push_back(TextPiece{nullptr, ". Stdout: "});
  appendOutput(pieces, outBuf, LineEnd);
  pieces.push_back(TextPiece{nullptr, ". Stderr: "});
  appendOutput(pieces, errBuf, LineEnd);
  return Error::FromPieces(std::move(pieces));
}
