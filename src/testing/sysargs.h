// What a helper program started by the tests received, read the way an
// ordinary program reads it: independently of the launcher's own code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The program's arguments in UTF-8, as the platform's own parser gives them:
// on Windows CommandLineToArgvW over the process's command line, elsewhere
// main's `argv`.
std::vector<std::string> SystemArgs(int argc, char** argv);

// UTF-16 to UTF-8 (Windows only).
std::string Utf8(std::wstring_view text);

}  // namespace testing_support
