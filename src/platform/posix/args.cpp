// Command-line arguments: only POSIX specific code.
#include "args.h"

#include <unistd.h>

std::string OwnExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Linux (since 5.18) hands a program exec'd with an empty argv the single
  // argument "" instead, so a lone empty argument means the same.
  if (args.empty() || (args.size() == 1 && args[0].empty())) return {OwnExecutablePath()};
  return args;
}
