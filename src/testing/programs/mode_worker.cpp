// A worker for the odd-input tests. Its first argument picks what it does:
//   ok ...   exit 0 whatever else it was given
//   fail     write 1 MiB to standard error, exit 3
//   wait     write its process id to "worker.pid" in its current directory,
//            then sleep (at most two minutes) until someone kills it
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "ok";
  if (mode == "fail") {
    std::string block(1 << 20, 'e');
    std::fwrite(block.data(), 1, block.size(), stderr);
    return 3;
  }
  if (mode == "wait") {
    {
      std::ofstream pid("worker.pid.tmp");
      pid << getpid();
    }
    std::rename("worker.pid.tmp", "worker.pid");
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  return 0;
}
