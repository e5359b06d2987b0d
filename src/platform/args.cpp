// Command-line arguments: code shared by all platforms.
#include "args.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  const size_t n = line.size();
  if (line.find_first_not_of(" \t") == std::string_view::npos) return args;

  // The program name: no escapes, and a leading blank makes it empty.
  size_t i = 0;
  if (line[0] == '"') {
    size_t close = line.find('"', 1);
    if (close == std::string_view::npos) close = n;
    args.emplace_back(line.substr(1, close - 1));
    i = close == n ? n : close + 1;
  } else {
    while (i < n && !isBlank(line[i])) ++i;
    args.emplace_back(line.substr(0, i));
  }

  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i == n) return args;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      char c = line[i];
      if (c == '\\') {
        size_t end = line.find_first_not_of('\\', i);
        if (end == std::string_view::npos) end = n;
        size_t count = end - i;
        i = end;
        if (i < n && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
          // After an even count the quote is taken as a quote next round.
        } else {
          arg.append(count, '\\');
        }
      } else if (c == '"') {
        ++i;
        if (quoted && i < n && line[i] == '"') {
          arg += '"';
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
}
