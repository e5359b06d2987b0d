// Memory held back: a reserve is given back once, and what it gives back can
// be had again.
#include "memory.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

TEST(MemoryReserveTest, ReleasedOnceOnly) {
  MemoryReserve reserve(1 << 20);
  EXPECT_TRUE(reserve.Release());
  EXPECT_FALSE(reserve.Release());
}

#ifndef _WIN32
// The process's address space in use now, in bytes.
size_t addressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  return got == 1 ? pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(MemoryReserveTest, ReleaseMakesRoomUnderAnAddressSpaceLimit) {
  // In a child of its own, whose address space is then limited to what it
  // uses plus a little: an allocation larger than that little fails while
  // the reserve is held and goes through once it is given back.
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "a sanitizer's shadow memory takes far more address space than the limit";
  constexpr size_t kReserve = 16 << 20, kMargin = 2 << 20, kWanted = 8 << 20;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    MemoryReserve reserve(kReserve);
    size_t inUse = addressSpaceInUse();
    rlimit limit{inUse + kMargin, inUse + kMargin};
    if (inUse == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    if (void* p = std::malloc(kWanted)) {
      std::free(p);
      _exit(11);  // the limit did not bite
    }
    if (!reserve.Release()) _exit(12);
    void* p = std::malloc(kWanted);
    _exit(p ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no limit could be set, 11: the limit did not bite, 12: nothing to release, "
         "13: the released memory could not be had";
}
#endif

}  // namespace
