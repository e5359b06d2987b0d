// The child of the endurance tests: writes one short word to each output
// stream (no line end, which Windows' text mode would rewrite) and exits at
// once, with the code given as its only argument (0 when none is given).
// Kept as small as a program can be, so that a run costs little more than
// the start and the end of a process.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::fputs("out", stdout);
  std::fputs("err", stderr);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
