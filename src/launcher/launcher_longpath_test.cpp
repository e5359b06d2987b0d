// Long paths. Windows starts no process whose working directory has more
// than 258 characters (and no program whose path has 260 or more), so an
// installation there cannot work; the facility must say so rather than let
// the system start the worker somewhere else. POSIX systems have no such
// limit short of PATH_MAX.
#include <gtest/gtest.h>

#include "subprocess.h"
#include "testing.h"

namespace {

using testing_support::TempDir;

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr char kSep = '\\';
constexpr const char* kExe = ".exe";
#else
constexpr bool kWindows = false;
constexpr char kSep = '/';
constexpr const char* kExe = "";
#endif

// A directory under `base` whose full path has exactly `length` characters.
std::string dirOfLength(const TempDir& base, size_t length) {
  std::string dir = base.Path();
  while (dir.size() < length) {
    size_t element = std::min<size_t>(100, length - dir.size() - 1);
    dir += kSep;
    dir += std::string(element, 'x');
  }
  testing_support::MakeDirs(dir);
  return dir;
}

void copyProgram(const std::string& name, const std::string& to) {
  testing_support::WriteFile(to, testing_support::ReadFile(testing_support::BuiltProgram(name)));
  std::filesystem::permissions(testing_support::U8Path(to), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
}

class LongInstallTest : public ::testing::TestWithParam<size_t> {};

// The demo worker, asked to fail, shows its current directory in the report.
TEST_P(LongInstallTest, WorkerRunsInTheInstallation) {
  TempDir base;
  size_t length = GetParam();
  ASSERT_LT(base.Path().size() + 2, length);
  std::string dir = dirOfLength(base, length);
  ASSERT_EQ(dir.size(), length);
  std::string launcher = dir + kSep + "launcher" + kExe;
  copyProgram("launcher", launcher);
  std::string epoch = dir + kSep + "bins" + kSep + "e1";
  testing_support::MakeDirs(epoch);
  copyProgram("worker", epoch + kSep + "worker" + kExe);

  testing_support::RunResult r = testing_support::Run(launcher, {launcher, "--fail"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 1");
  EXPECT_NE(r.errOut.find("Err: exit status 3."), std::string::npos) << r.errOut;
  EXPECT_NE(r.errOut.find("current directory: " + dir + (kWindows ? "\r\n" : "\n")),
            std::string::npos)
      << r.errOut;
}

// On Windows the launcher itself cannot be started from a longer path.
INSTANTIATE_TEST_SUITE_P(Lengths, LongInstallTest,
                         ::testing::ValuesIn(kWindows ? std::vector<size_t>{200, 240}
                                                      : std::vector<size_t>{240, 300, 1000, 3000}));

struct WorkingDirCase {
  size_t length;
  bool starts;
};

class LongWorkingDirTest : public ::testing::TestWithParam<WorkingDirCase> {};

TEST_P(LongWorkingDirTest, StartsThereOrSaysWhyNot) {
  TempDir base;
  ASSERT_LT(base.Path().size() + 2, GetParam().length);
  std::string dir = dirOfLength(base, GetParam().length);
  std::string worker = base / (std::string("worker") + kExe);
  copyProgram("worker", worker);

  process::Cmd cmd = process::Make(Context(), worker, {"--fail"});
  cmd.Dir = dir;
  cmd.Stdout = std::make_shared<ByteBuffer>();
  Error err = cmd.Run();

  ASSERT_TRUE(err);
  if (GetParam().starts) {
    EXPECT_EQ(err.Message(), "exit status 3");
    EXPECT_NE(cmd.Stdout->String().find("current directory: " + dir), std::string::npos)
        << cmd.Stdout->String();
  } else {
    EXPECT_EQ(err.Message(), "start " + worker +
                                 ": the working directory has more than 258 characters: " + dir);
    EXPECT_EQ(cmd.Stdout->Size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongWorkingDirTest,
    ::testing::ValuesIn(kWindows ? std::vector<WorkingDirCase>{{258, true}, {259, false}, {400, false}}
                                 : std::vector<WorkingDirCase>{{258, true}, {259, true}, {3000, true}}));

}  // namespace
