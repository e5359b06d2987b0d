// The log sink: timestamped entries on standard error.
//
// An entry is the local date and time as "YYYY/MM/DD HH:MM:SS ", then the
// message, then a line feed only when the message does not already end with
// one. The sink chooses no other line end: a caller whose entries end with
// CR LF (the launcher on Windows) ends each message with it itself. Each entry
// goes out in one write; writing an entry of a few pieces allocates no memory.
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

// Writes one entry, then ends the process at once with exit status 1.
[[noreturn]] void FatalPieces(std::span<const std::string_view> pieces);
[[noreturn]] void Fatal(std::initializer_list<std::string_view> pieces);

// The pieces of `prefix`, the error's text and `suffix`, ready for LogPieces;
// the error's own bytes are referred to, not copied.
struct ErrorEntry {
  ErrorEntry(std::string_view prefix, const Error& err, std::string_view suffix);
  std::span<const std::string_view> Pieces() const { return pieces_; }

 private:
  std::vector<std::string_view> pieces_;
};

// "YYYY/MM/DD HH:MM:SS " in local time, held without allocating.
struct Timestamp {
  char text[32];
  size_t size;
  std::string_view View() const { return {text, size}; }
};
Timestamp LocalTimestamp();
// Writes the pieces to standard error as one entry; failures are ignored, as
// there is nowhere left to report them. It allocates no memory (on Windows at
// most a copy of an entry of up to 1 MiB, and it does without when that
// cannot be had), so an entry can be written when memory has run out.
void WriteStderr(std::span<const std::string_view> pieces);
