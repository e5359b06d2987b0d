// The log sink: only truly operating-system-independent code.
#include "log.h"

#include <array>
#include <cstdlib>
#include <vector>

void LogPieces(std::span<const std::string_view> pieces) {
  Timestamp stamp = LocalTimestamp();
  // The pieces of the entry: on the stack unless there are many, so that
  // the usual entry needs no memory (it may be the report that memory ran
  // out).
  std::array<std::string_view, 16> few;
  std::vector<std::string_view> many;
  std::span<std::string_view> entry = few;
  if (pieces.size() + 2 > few.size()) {
    many.resize(pieces.size() + 2);
    entry = many;
  }
  size_t n = 0;
  entry[n++] = stamp.View();
  bool endsWithLineFeed = false;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    entry[n++] = p;
    endsWithLineFeed = p.back() == '\n';
  }
  if (!endsWithLineFeed) entry[n++] = "\n";
  WriteStderr(entry.first(n));
}

void Log(std::initializer_list<std::string_view> pieces) {
  LogPieces(std::span(pieces.begin(), pieces.size()));
}

void FatalPieces(std::span<const std::string_view> pieces) {
  LogPieces(pieces);
  std::_Exit(1);
}

void Fatal(std::initializer_list<std::string_view> pieces) {
  FatalPieces(std::span(pieces.begin(), pieces.size()));
}

ErrorEntry::ErrorEntry(std::string_view prefix, const Error& err, std::string_view suffix) {
  pieces_.reserve(err.Pieces().size() + 2);
  pieces_.push_back(prefix);
  for (const TextPiece& p : err.Pieces()) pieces_.push_back(p.bytes);
  pieces_.push_back(suffix);
}
