// The log sink: only truly operating-system-independent code.
#include "log.h"

#include <cstdlib>
#include <vector>

void LogPieces(std::span<const std::string_view> pieces) {
  std::string stamp = LocalTimestamp();
  std::vector<std::string_view> entry;
  entry.reserve(pieces.size() + 2);
  entry.push_back(stamp);
  bool endsWithLineFeed = false;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    entry.push_back(p);
    endsWithLineFeed = p.back() == '\n';
  }
  if (!endsWithLineFeed) entry.push_back("\n");
  WriteStderr(entry);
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
