// The process's command-line arguments as UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The full argument list; the first element is the path by which the program
// was invoked. When the command line yields no argument at all (an empty or
// all-blank Windows command line, an exec with an empty argv), the list holds
// the executable's own path alone, so the first argument is always present.
// `argc` and `argv` are main's; Windows reads its own command line instead.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Where the running executable lies, as the operating system records it.
std::string OwnExecutablePath();

// Splits a Windows command line into its arguments, by the rules of the
// system's CommandLineToArgvW:
//   - the program name runs up to the first blank or tab, or, when it starts
//     with a double quote, up to the next one; backslashes in it are plain;
//   - after it, arguments are separated by blanks and tabs outside quotes;
//   - 2n backslashes and a quote give n backslashes and open or close quoting;
//     2n+1 backslashes and a quote give n backslashes and a literal quote;
//     backslashes before anything else stay as they are;
//   - inside quotes, a doubled quote gives a literal quote and ends quoting.
// A line of blanks only gives no argument at all (where CommandLineToArgvW
// would make up the program's path). The delimiters are all ASCII, so the
// line is split as UTF-8 and every other byte is kept as it stands.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);
