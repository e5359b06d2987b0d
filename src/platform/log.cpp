// The log sink: only truly operating-system-independent code.
#include "log.h"

#include <cstdlib>

namespace {

// Whether the message ends with a line feed: its last piece that is not
// empty does.
bool endsWithLineFeed(const EntryPieces& e) {
  bool lf = false;
  e.ForEach([&](std::string_view p) { lf = p.back() == '\n'; });
  return lf;
}

void writeEntry(EntryPieces e) {
  Timestamp stamp = LocalTimestamp();
  e.stamp = stamp.View();
  if (!endsWithLineFeed(e)) e.end = "\n";
  WriteStderr(e);
}

}  // namespace

void LogPieces(std::span<const std::string_view> pieces) { writeEntry({{}, pieces, {}, {}, {}}); }

void Log(std::initializer_list<std::string_view> pieces) {
  LogPieces(std::span(pieces.begin(), pieces.size()));
}

void LogError(std::string_view prefix, const Error& err, std::string_view suffix) {
  writeEntry({{}, {&prefix, 1}, &err, {&suffix, 1}, {}});
}

void FatalPieces(std::span<const std::string_view> pieces) {
  LogPieces(pieces);
  std::_Exit(1);
}

void Fatal(std::initializer_list<std::string_view> pieces) {
  FatalPieces(std::span(pieces.begin(), pieces.size()));
}

void FatalError(std::string_view prefix, const Error& err, std::string_view suffix) {
  LogError(prefix, err, suffix);
  std::_Exit(1);
}

Timestamp MakeTimestamp(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second) {
  Timestamp stamp;
  size_t n = 0;
  auto put = [&](unsigned value, size_t width, char after) {
    for (size_t i = width; i-- > 0; value /= 10)
      stamp.text[n + i] = static_cast<char>('0' + value % 10);
    n += width;
    stamp.text[n++] = after;
  };
  put(year, 4, '/');
  put(month, 2, '/');
  put(day, 2, ' ');
  put(hour, 2, ':');
  put(minute, 2, ':');
  put(second, 2, ' ');
  stamp.size = n;
  return stamp;
}
