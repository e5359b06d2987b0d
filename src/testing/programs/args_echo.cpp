// Test helper: prints each argument that CommandLineArgs gives, followed by a
// line feed, to standard output as raw UTF-8 bytes.
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "args.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // No "\r\n" translation: the test compares bytes.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  for (const std::string& arg : CommandLineArgs(argc, argv)) {
    std::fwrite(arg.data(), 1, arg.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
