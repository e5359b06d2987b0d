// Captured commands: only truly operating-system-independent code.
#include "zncommand.h"

#include <new>

namespace {

// The buffer's bytes as pieces that keep the buffer alive; "<nil>" for a
// record that has no buffer.
void appendOutput(std::vector<TextPiece>& pieces, const std::shared_ptr<ByteBuffer>& buf) {
  if (!buf) {
    pieces.push_back(TextPiece{nullptr, "<nil>"});
    return;
  }
  for (std::string_view v : buf->Views()) pieces.push_back(TextPiece{buf, v});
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

ZNCommand CommandContext(Context ctx, std::string_view name, std::vector<std::string> args) {
  ZNCommand c;
  c.Cmd = std::make_shared<process::Cmd>(process::Make(std::move(ctx), name, std::move(args)));
  c.outBuf = std::make_shared<ByteBuffer>();
  c.errBuf = std::make_shared<ByteBuffer>();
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
  appendOutput(pieces, outBuf);
  pieces.push_back(TextPiece{nullptr, ". Stderr: "});
  appendOutput(pieces, errBuf);
  return Error::FromPieces(std::move(pieces));
}
