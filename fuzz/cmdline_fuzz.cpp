// Fuzzes process::WindowsCommandLine: whatever the arguments, a child that
// splits its command line by the usual Windows rules gets them back unchanged;
// and SplitWindowsCommandLine, which must split like the parser below.
//
// The input is the argument list, arguments separated by NUL bytes (an empty
// input is one empty argument). The line is split here by a parser of our own
// that follows the splitting algorithm of CommandLineToArgvW and the C runtime
// for every argument after the program name:
//   - blanks and tabs outside quotes end an argument;
//   - 2n backslashes and a quote give n backslashes and open or close quoting;
//   - 2n+1 backslashes and a quote give n backslashes and a literal quote;
//   - backslashes before anything else stay as they are;
//   - a quote right after another quote inside a quoted part gives a literal
//     quote. Runtimes disagree on whether quoting then goes on (the newer C
//     runtimes) or ends (older ones and the shell); the line must mean the
//     same to both, so both variants are checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "subprocess.h"

namespace {

enum class DoubledQuote { StaysQuoted, EndsQuoting };

std::vector<std::string> splitCommandLine(std::string_view line, DoubledQuote doubled) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // With an even count the quote is handled on the next round.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++i;
        if (quoted && i < line.size() && line[i] == '"') {
          arg += '"';
          ++i;
          if (doubled == DoubledQuote::EndsQuoting) quoted = false;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
}

std::string withoutQuotingChars(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '"' && c != '\\') out += c;
  return out;
}

std::string show(const std::vector<std::string>& args) {
  std::string s = "[";
  for (const std::string& a : args) {
    s += " <";
    for (unsigned char c : a) {
      if (c >= 0x20 && c < 0x7f) {
        s += static_cast<char>(c);
      } else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
      }
    }
    s += '>';
  }
  return s + " ]";
}

[[noreturn]] void fail(const char* what, const std::vector<std::string>& args,
                       std::string_view line) {
  fprintf(stderr, "%s\n  args: %s\n  line: %.*s\n", what, show(args).c_str(),
          static_cast<int>(line.size()), line.data());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (;;) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  // The raw input as a command line after a program name: our splitter and
  // the parser here must agree on it.
  std::string raw = "prog " + std::string(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> split = SplitWindowsCommandLine(raw);
  if (split.empty() || split[0] != "prog" ||
      std::vector<std::string>(split.begin() + 1, split.end()) !=
          splitCommandLine(raw.substr(5), DoubledQuote::EndsQuoting))
    fail("SplitWindowsCommandLine disagrees with the reference parser", split, raw);

  std::string line = process::WindowsCommandLine(args);

  for (DoubledQuote variant : {DoubledQuote::StaysQuoted, DoubledQuote::EndsQuoting}) {
    if (splitCommandLine(line, variant) != args) {
      fail(variant == DoubledQuote::StaysQuoted
               ? "arguments not recovered (doubled quote stays quoted)"
               : "arguments not recovered (doubled quote ends quoting)",
           args, line);
    }
  }

  std::vector<std::string> named = {"prog"};
  named.insert(named.end(), args.begin(), args.end());
  if (SplitWindowsCommandLine("prog " + line) != named)
    fail("SplitWindowsCommandLine does not recover the arguments", args, line);

  // Each argument is written on its own, one blank between them.
  std::string joined;
  std::string joinedPlain;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ', joinedPlain += ' ';
    std::string one = process::WindowsCommandLine({args[i]});
    // Only an argument that is empty or holds a blank or tab is enclosed.
    bool mustEnclose = args[i].empty() || args[i].find_first_of(" \t") != std::string::npos;
    // A quote of the argument's own is written as \", so a leading quote opens quoting.
    if (mustEnclose != (one.front() == '"')) fail("argument enclosed wrongly", args, one);
    joined += one;
    joinedPlain += args[i];
  }
  if (line != joined) fail("line is not the arguments' own forms joined by blanks", args, line);
  // Nothing but backslashes and quotes is ever added or removed.
  if (withoutQuotingChars(line) != withoutQuotingChars(joinedPlain))
    fail("characters other than quotes and backslashes changed", args, line);
  return 0;
}
