// The process's command-line arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

// The full argument list; the first element is the path by which the program
// was invoked. When the command line yields no argument at all (an empty or
// all-blank Windows command line, an exec with an empty argv), the list holds
// the executable's own path alone, so the first argument is always present.
// `argc` and `argv` are main's; Windows reads its own command line instead.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Where the running executable lies, as the operating system records it.
std::string OwnExecutablePath();
