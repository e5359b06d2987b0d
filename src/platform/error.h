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
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A run of bytes and whatever keeps them alive. When `views` is not empty
// the piece is those views in order instead (a buffer's kept bytes, as they
// lie in its chunks), and `bytes` is unused.
struct TextPiece {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
  std::span<const std::string_view> views = {};

  // Calls `f` with each run of bytes of the piece, in order.
  template <class F>
  void ForEach(F&& f) const {
    if (views.empty()) {
      f(bytes);
      return;
    }
    for (std::string_view v : views) f(v);
  }
};

// Makes a piece that owns its own copy of `text`.
TextPiece OwnedPiece(std::string text);

// Text written into storage that it is given, cut short once that is full:
// text made where no memory may be had.
class FixedText {
 public:
  FixedText() = default;
  FixedText(char* data, size_t capacity) : data_(data), capacity_(capacity) {}

  FixedText& operator<<(std::string_view text);
  // In decimal.
  FixedText& operator<<(unsigned long long n);
  // In lower-case hexadecimal digits, without leading zeros.
  FixedText& Hex(unsigned long long n);

  std::string_view View() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

class Error {
  struct State;

 public:
  Error() = default;  // success
  explicit Error(std::string message, int code = 0);

  // "<op> <path>: <system message>", or "<op>: <system message>" without a path.
  static Error System(std::string_view op, std::string_view path, int code);
  // A failure whose text is the concatenation of `pieces`, taken as they are.
  static Error FromPieces(std::vector<TextPiece> pieces, int code = 0);

  // An error whose memory is had when the draft is made and whose text is
  // written later: for a failure that is told where no memory may be had.
  // Its text is what is written into Text() or, when pieces are added, those
  // pieces, which may refer to that text (Written) and to copies of views
  // (Views). Finish makes the error without allocating, once.
  class Draft {
   public:
    // Room for `capacity` bytes of text of its own, for `pieces` pieces and
    // for copies of `views` views.
    explicit Draft(size_t capacity, size_t pieces = 1, size_t views = 0);
    FixedText& Text() { return text_; }
    // What was written into Text() from offset `from` on, as a piece.
    TextPiece Written(size_t from) const;
    // A piece of `views`, of bytes that `owner` keeps alive. The views are
    // copied into the room for them while it lasts, so that the piece stays
    // as it is when whatever gave the views changes them; past that the
    // piece refers to them where they are.
    TextPiece Views(std::shared_ptr<const void> owner, std::span<const std::string_view> views);
    // Adds `piece`; beyond the room given this allocates.
    void Add(TextPiece piece);
    Error Finish(int code = 0);

   private:
    struct Storage;
    std::shared_ptr<State> state_;
    std::shared_ptr<Storage> storage_;
    FixedText text_;
  };

  explicit operator bool() const { return state_ != nullptr; }
  // The system error number, or 0 when the failure did not come from the system.
  int Code() const;
  // The whole text, copied into one string; empty on success.
  std::string Message() const;
  // The text as pieces, without copying; empty on success.
  const std::vector<TextPiece>& Pieces() const;

 private:
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A result beside its error: `value` is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;
};

// The system's own text for error number `code`, as UTF-8 without a trailing
// line break or full stop (an error's text goes on after it). Where the text
// has a place for a name ("%1"), `insert` is put there: the file that the
// failed call was about.
std::string SystemMessage(int code, std::string_view insert = {});
// The same, written into `out` without allocating.
void AppendSystemMessage(FixedText& out, int code, std::string_view insert = {});
