// The log sink: timestamped entries on standard error.
//
// An entry is the local date and time as "YYYY/MM/DD HH:MM:SS ", then the
// message, then a line feed only when the message does not already end with
// one. The sink chooses no other line end: a caller whose entries end with
// CR LF (the launcher on Windows) ends each message with it itself. Each entry
// goes out in one write, and writing it allocates no memory, whatever its
// pieces, so that an entry can be written when memory has run out.
// When standard error is a Windows console the entry is shown as UTF-8 text
// (invalid bytes as U+FFFD); to a file or a pipe the bytes go unchanged.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

// Writes one entry made of `pieces` in order.
void LogPieces(std::span<const std::string_view> pieces);
void Log(std::initializer_list<std::string_view> pieces);

// Writes one entry made of `prefix`, the error's text and `suffix`; the
// error's bytes are written where they lie, not copied.
void LogError(std::string_view prefix, const Error& err, std::string_view suffix);

// Writes one entry, then ends the process at once with exit status 1.
[[noreturn]] void FatalPieces(std::span<const std::string_view> pieces);
[[noreturn]] void Fatal(std::initializer_list<std::string_view> pieces);
[[noreturn]] void FatalError(std::string_view prefix, const Error& err, std::string_view suffix);

// "YYYY/MM/DD HH:MM:SS " in local time, held without allocating.
struct Timestamp {
  char text[32];
  size_t size;
  std::string_view View() const { return {text, size}; }
};
Timestamp LocalTimestamp();
// The timestamp of the given local date and time.
Timestamp MakeTimestamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second);

// The pieces of one entry in the order they are written, walked where they
// lie: the timestamp, pieces of the message, an error's pieces, more pieces
// of the message, and the line end that the entry may need.
struct EntryPieces {
  std::string_view stamp;
  std::span<const std::string_view> before;
  const Error* err = nullptr;
  std::span<const std::string_view> after;
  std::string_view end;

  // Calls `f` with each piece that is not empty, in order.
  template <class F>
  void ForEach(F&& f) const {
    auto take = [&](std::string_view p) {
      if (!p.empty()) f(p);
    };
    take(stamp);
    for (std::string_view p : before) take(p);
    if (err)
      for (const TextPiece& p : err->Pieces()) p.ForEach(take);
    for (std::string_view p : after) take(p);
    take(end);
  }
};

// Writes the pieces to standard error as one entry, without allocating;
// failures are ignored, as there is nowhere left to report them.
void WriteStderr(const EntryPieces& entry);
