// Command-line arguments: only POSIX specific code.
#include <unistd.h>

#include "args.h"

std::string OwnExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.push_back(OwnExecutablePath());
  return args;
}
