// Command-line arguments: only POSIX specific code.
#include <unistd.h>

#include "args.h"

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    args.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return args;
}
