// Endurance of the captured command and the child-process facility beneath
// it: a long-lived launcher process runs children over and over, so every
// run, whatever its outcome, must give back each pipe end, null-device
// handle, process and thread handle it took.
// Counted here as the descriptors (Linux: /proc/self/fd) or handles
// (Windows) the test process holds before and after many runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "subprocess.h"
#include "testing.h"
#include "zncommand.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace {

using testing_support::BuiltProgram;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int kFailedStarts = 1000;
// Runs before counting starts.
constexpr int kWarmUpRuns = 20;
// Under Wine a single handle sometimes appears at a random point of a long
// series of runs (seen: 24 before, 25 after, in about half of the series,
// also after the warm-up), never more. A handle lost per run, or every few
// runs, shows as tens or hundreds, far beyond this. Windows itself is given
// none.
const size_t kSlack = testing_support::RunningUnderWine() ? 2 : 0;
// A process start under Wine takes about 0.2 s, so a thousand would take over
// three minutes: under Wine 300 captured runs, still enough for a handle
// lost per run (or every few runs) to stand out.
const int kCapturedRuns = testing_support::RunningUnderWine() ? 300 : 1000;

// What this process holds right now: on Linux its descriptors; on Windows
// the system's count of its handles and the handles found by probing.
struct Held {
  size_t count = 0;
  size_t probed = 0;
};

// Whether `after` holds no more than `before` and the slack above.
bool GaveBack(const Held& before, const Held& after) {
  return after.count <= before.count + kSlack && after.probed <= before.probed + kSlack;
}

std::ostream& operator<<(std::ostream& os, const Held& h) {
#ifdef _WIN32
  return os << h.count << " handles by the system's count, " << h.probed << " found by probing";
#else
  return os << h.count << " descriptors";
#endif
}

Held OpenHandles() {
  Held held;
#ifdef _WIN32
  // GetProcessHandleCount is the system's own count, but Wine answers 0; so
  // the handle values are probed as well. Handles are multiples of 4 from 4
  // up, and a freed value is given out again first, so a small process's
  // handles lie far below the bound.
  DWORD n = 0;
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
  held.count = n;
  for (uintptr_t h = 4; h < (uintptr_t{1} << 16); h += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++held.probed;
  }
  EXPECT_GT(held.probed, 0u);
#else
  // The listing's own descriptor is counted too, the same way every time.
  DIR* d = opendir("/proc/self/fd");
  EXPECT_NE(d, nullptr);
  if (!d) return held;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++held.count;
  closedir(d);
  EXPECT_GE(held.count, 3u);
#endif
  return held;
}

void Record(const Held& before, const Held& after) {
  ::testing::Test::RecordProperty("before", ::testing::PrintToString(before));
  ::testing::Test::RecordProperty("after", ::testing::PrintToString(after));
}

// Runs `child` through the captured command, exiting with `code`, and checks
// the outcome and both captures.
void RunCapturedOnce(const std::string& child, int code, int run) {
  ZNCommand c = Command(child, {std::to_string(code)});
  Error err = c.Run();
  ASSERT_EQ(c.Stdout()->String(), "out") << "run " << run;
  ASSERT_EQ(c.Stderr()->String(), "err") << "run " << run;
  if (code == 0) {
    ASSERT_FALSE(err) << "run " << run << ": " << err.Message();
  } else {
    ASSERT_EQ(c.ExitCode().Message(), "exit status " + std::to_string(code)) << "run " << run;
    ASSERT_NE(err.Message().find(". Stdout: out. Stderr: err"), std::string::npos)
        << "run " << run << ": " << err.Message();
  }
}

// Both kinds of exit alternate: success, and a failure whose error refers to
// the captured buffers.
TEST(SubprocessEndurance, CapturedRunsGiveBackEverything) {
  std::string child = BuiltProgram("minimal_child");
  // The first start may set up things a process keeps for good (loaded
  // libraries, on Windows the system's per-process state for creating
  // processes); they are no leak, so counting starts after it.
  for (int i = 0; i < kWarmUpRuns; ++i)
    ASSERT_NO_FATAL_FAILURE(RunCapturedOnce(child, i % 2 ? 3 : 0, -1 - i));

  Held before = OpenHandles();
  for (int i = 0; i < kCapturedRuns; ++i)
    ASSERT_NO_FATAL_FAILURE(RunCapturedOnce(child, i % 2 ? 3 : 0, i));
  Held after = OpenHandles();
  EXPECT_TRUE(GaveBack(before, after))
      << kCapturedRuns << " captured runs: before " << ::testing::PrintToString(before)
      << ", after " << ::testing::PrintToString(after);
  Record(before, after);
}

// A start fails after the standard input and both output pipes are open, so
// a failed start has everything to give back. Two causes alternate: a
// program that is not there, and a file that is no program.
TEST(SubprocessEndurance, FailedStartsGiveBackEverything) {
  TempDir dir;
  std::string missing = dir / ("missing" EXE_SUFFIX);
  std::string notProgram = dir / ("not-a-program" EXE_SUFFIX);
  WriteFile(notProgram, "neither a script nor a program\n");
#ifndef _WIN32
  ASSERT_EQ(chmod(notProgram.c_str(), 0755), 0);
#endif

  auto startOnce = [](const std::string& program, int run) {
    testing_support::RunResult r = testing_support::Run(program, {program});
    const Error& err = r.err;
    // "start PATH: <system message>"; the message's wording is the system's.
    std::string prefix = "start " + program + ": ";
    ASSERT_TRUE(err) << "run " << run << ": " << program << " started";
    ASSERT_EQ(err.Message().rfind(prefix, 0), 0u) << "run " << run << ": " << err.Message();
    ASSERT_GT(err.Message().size(), prefix.size()) << "run " << run;
    ASSERT_NE(err.Code(), 0) << "run " << run;
    ASSERT_EQ(r.out.size() + r.errOut.size(), 0u) << "run " << run;
  };

  ASSERT_NO_FATAL_FAILURE(startOnce(missing, -1));
  ASSERT_NO_FATAL_FAILURE(startOnce(notProgram, -1));

  Held before = OpenHandles();
  for (int i = 0; i < kFailedStarts; ++i)
    ASSERT_NO_FATAL_FAILURE(startOnce(i % 2 ? notProgram : missing, i));
  Held after = OpenHandles();
  EXPECT_TRUE(GaveBack(before, after))
      << kFailedStarts << " failed starts: before " << ::testing::PrintToString(before)
      << ", after " << ::testing::PrintToString(after);
  Record(before, after);
}

}  // namespace
