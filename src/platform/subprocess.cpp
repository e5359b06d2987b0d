// Child processes: only truly operating-system-independent code.
#include "subprocess.h"

namespace process {

Cmd Make(Context ctx, std::string_view name, std::vector<std::string> args) {
  Cmd c;
  c.Ctx = std::move(ctx);
  c.Args.reserve(args.size() + 1);
  c.Args.emplace_back(name);
  for (std::string& a : args) c.Args.push_back(std::move(a));
  Result<std::string> found = LookPath(name);
  if (found.err) {
    c.Path = std::string(name);
    c.LookErr = found.err;
  } else {
    c.Path = found.value;
  }
  return c;
}

std::string Cmd::String() const {
  std::string s;
  if (LookErr) {
    for (size_t i = 0; i < Args.size(); ++i) {
      if (i > 0) s += ' ';
      s += Args[i];
    }
    return s;
  }
  s = Path;
  for (size_t i = 1; i < Args.size(); ++i) {
    s += ' ';
    s += Args[i];
  }
  return s;
}

namespace {

void appendQuoted(std::string& line, std::string_view arg) {
  if (arg.empty()) {
    line += "\"\"";
    return;
  }
  bool hasBlank = arg.find_first_of(" \t") != std::string_view::npos;
  bool hasSpecial = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!hasBlank && !hasSpecial) {
    line += arg;
    return;
  }
  if (hasBlank) line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes count only right before a quote: double them, then
      // escape the quote itself.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (hasBlank) {
    // The closing quote must not be escaped by the argument's own trailing backslashes.
    line.append(backslashes, '\\');
    line += '"';
  }
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    appendQuoted(line, args[i]);
  }
  return line;
}

}  // namespace process
