// The child-process facility at the system's limits. Windows starts no
// process whose working directory has more than 258 characters, and takes no
// command line of more than 32766: the facility must say so rather than let
// the child run somewhere else or with a cut command line. POSIX systems
// have no such limits short of PATH_MAX and the argument space.
#include <gtest/gtest.h>

#include "bytes.h"
#include "subprocess.h"
#include "testing.h"
#ifdef _WIN32
#include "windows/utf.h"
#endif

namespace {

using testing_support::kWindows;
using testing_support::RunCaptured;
using testing_support::SameBytes;
using testing_support::ScriptedChild;
using testing_support::TempDir;

struct WorkingDirCase {
  size_t length;
  bool starts;
};

class LongWorkingDirTest : public ::testing::TestWithParam<WorkingDirCase> {};

TEST_P(LongWorkingDirTest, StartsThereOrSaysWhyNot) {
  TempDir base;
  ASSERT_LT(base.Path().size() + 2, GetParam().length);
  std::string dir = testing_support::DirOfLength(base, GetParam().length);

  process::Cmd cmd = process::Make(Context(), ScriptedChild(), {"cwd", "exit", "3"});
  cmd.Dir = dir;
  testing_support::RunResult r = RunCaptured(cmd);

  ASSERT_TRUE(r.err);
  if (GetParam().starts) {
    EXPECT_EQ(r.err.Message(), "exit status 3");
    EXPECT_EQ(r.out, dir + "\n");
  } else {
    EXPECT_EQ(r.err.Message(), "start " + ScriptedChild() +
                                   ": the working directory has more than 258 characters: " + dir);
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongWorkingDirTest,
    ::testing::ValuesIn(kWindows
                            ? std::vector<WorkingDirCase>{{258, true}, {259, false}, {400, false}}
                            : std::vector<WorkingDirCase>{{258, true}, {259, true}, {3000, true}}));

// The child's arguments after "args", as its own parser gives them.
std::vector<std::string> ArgsSeen(const testing_support::RunResult& r) {
  std::vector<std::string> seen;
  for (const std::string& line : testing_support::SplitLines(r.out))
    seen.push_back(testing_support::Unhex(line));
  if (seen.size() < 2) return {};
  return std::vector<std::string>(seen.begin() + 2, seen.end());
}

#ifdef _WIN32
// The length of a command line as the system counts it: in UTF-16 units, not
// in the UTF-8 bytes of a path with letters beyond ASCII.
size_t Characters(const std::vector<std::string>& args) {
  return Widen(process::WindowsCommandLine(args)).size();
}

// A command line of exactly the limit reaches the child whole; one character
// more is refused before anything starts.
TEST(LongCommandLineTest, UpToTheLimitRunsBeyondItIsRefused) {
  const size_t limit = 32766;
  const std::string child = ScriptedChild();
  // The line without the last argument, and the blank before it.
  const size_t before = Characters({child, "args"}) + 1;
  for (size_t length : {limit, limit + 1}) {
    SCOPED_TRACE(length);
    std::string big(length - before, 'a');
    process::Cmd cmd = process::Make(Context(), child, {"args", big});
    ASSERT_EQ(Characters(cmd.Args), length);
    testing_support::RunResult r = RunCaptured(cmd);
    if (length <= limit) {
      EXPECT_FALSE(r.err) << r.err.Message();
      std::vector<std::string> seen = ArgsSeen(r);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(SameBytes(seen[0], big));
    } else {
      EXPECT_EQ(
          r.err.Message(),
          "start " + child + ": command line too long (32767 characters; the limit is 32766)");
      EXPECT_EQ(r.out, "");
    }
  }
}
#else
TEST(LongCommandLineTest, LargeArgumentsReachTheChildWhole) {
  const std::string first = testing_support::FloodText('a', 100 * 1024);
  const std::string second = testing_support::FloodText('b', 100 * 1024);
  process::Cmd cmd = process::Make(Context(), ScriptedChild(), {"args", first, second});
  testing_support::RunResult r = RunCaptured(cmd);
  EXPECT_FALSE(r.err) << r.err.Message();
  std::vector<std::string> seen = ArgsSeen(r);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(SameBytes(seen[0], first));
  EXPECT_TRUE(SameBytes(seen[1], second));
}
#endif

}  // namespace
