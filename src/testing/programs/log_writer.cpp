// Writes log entries through the sink, for the log tests; its arguments say
// what:
//   log_writer big N        one entry "big:" + N pattern bytes + ":end", exit 0
//   log_writer fatal        a fatal report "fatal entry" (exit status 1)
//   log_writer log STATUS   a few entries, then exit with STATUS
//   log_writer raw STATUS   writes to standard error through stdio instead of
//                           the sink, then exits with STATUS
#include <cstdio>
#include <string>

#include "log.h"

namespace {

// The bytes of the large entry; not periodic at any power of two, so a piece
// written twice or out of order shows.
char patternByte(size_t i) { return static_cast<char>('a' + ((i * 2654435761u) >> 7) % 26); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string mode = argv[1];
  int arg = argc >= 3 ? std::stoi(argv[2]) : 0;
  if (mode == "big") {
    std::string big(static_cast<size_t>(arg), '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = patternByte(i);
    Log({"big:", big, ":end"});
    return 0;
  }
  if (mode == "fatal") {
    Fatal({"fatal ", "entry"});
  }
  if (mode == "log") {
    std::string big(1 << 20, 'x');
    Log({"first entry"});
    Log({"second entry ", big});
    Log({"third entry"});
    return arg;
  }
  if (mode == "raw") {
    std::fputs("raw line\n", stderr);
    std::fflush(stderr);
    std::fputs("raw line\n", stderr);
    std::fflush(stderr);
    return arg;
  }
  return 101;
}
