// Error values: only truly operating-system-independent code.
#include "error.h"

TextPiece OwnedPiece(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  std::string_view bytes = *owned;
  return TextPiece{std::move(owned), bytes};
}

Error::Error(std::string message, int code)
    : state_(std::make_shared<const State>(State{{OwnedPiece(std::move(message))}, code})) {}

Error Error::System(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += SystemMessage(code);
  return Error(std::move(text), code);
}

Error Error::FromPieces(std::vector<TextPiece> pieces, int code) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(pieces), code});
  return e;
}

std::string Error::Message() const {
  std::string text;
  for (const TextPiece& p : Pieces()) text += p.bytes;
  return text;
}

const std::vector<TextPiece>& Error::Pieces() const {
  static const std::vector<TextPiece> none;
  return state_ ? state_->pieces : none;
}
