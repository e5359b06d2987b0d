// A trivial C++ program built and linked as the launcher is: what loading
// the C++ runtime alone costs at start-up.
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return args.empty() ? 1 : 0;
}
