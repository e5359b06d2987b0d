// A small worker for the demo installation: it reports what it received and
// fails on request, so both outcomes of the launcher can be seen.
//
//   worker [--fail] [ARGS...]
#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
  std::printf("demo worker started as %s\n", argv[0]);
  std::printf("current directory: %s\n", std::filesystem::current_path().string().c_str());
  bool fail = false;
  for (int i = 1; i < argc; ++i) {
    std::printf("argument %d: %s\n", i, argv[i]);
    if (std::strcmp(argv[i], "--fail") == 0) fail = true;
  }
  if (fail) {
    std::fprintf(stderr, "demo worker: asked to fail\nexiting with code 3\n");
    return 3;
  }
  return 0;
}
