// Error values: empty on success, otherwise a UTF-8 message.
//
// A failure of a system call keeps the system's error number (errno on POSIX,
// GetLastError() on Windows) so callers can classify it, and reads
// "<operation> <path>: <system message>".
//
// The text of an error is held as a list of pieces that share ownership of
// the storage they point into. An error that quotes a large captured buffer
// therefore refers to the buffer's bytes instead of copying them, and the log
// sink writes the pieces out as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A run of bytes and whatever keeps them alive.
struct TextPiece {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// Makes a piece that owns its own copy of `text`.
TextPiece OwnedPiece(std::string text);

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message, int code = 0);

  // "<op> <path>: <system message>", or "<op>: <system message>" without a path.
  static Error System(std::string_view op, std::string_view path, int code);
  // A failure whose text is the concatenation of `pieces`, taken as they are.
  static Error FromPieces(std::vector<TextPiece> pieces, int code = 0);

  explicit operator bool() const { return state_ != nullptr; }
  // The system error number, or 0 when the failure did not come from the system.
  int Code() const { return state_ ? state_->code : 0; }
  // The whole text, copied into one string; empty on success.
  std::string Message() const;
  // The text as pieces, without copying; empty on success.
  const std::vector<TextPiece>& Pieces() const;

 private:
  struct State {
    std::vector<TextPiece> pieces;
    int code = 0;
  };
  std::shared_ptr<const State> state_;
};

// A result beside its error: `value` is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;
};

// The system's own text for error number `code`, as UTF-8 without a trailing
// line break.
std::string SystemMessage(int code);
