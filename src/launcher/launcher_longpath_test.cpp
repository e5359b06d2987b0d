// Long paths. Windows starts no process whose working directory has more
// than 258 characters (and no program whose path has 260 or more), so an
// installation there cannot work; the facility must say so rather than let
// the system start the worker somewhere else. POSIX systems have no such
// limit short of PATH_MAX.
#include <gtest/gtest.h>

#include "testing.h"

namespace {

using testing_support::CopyProgram;
using testing_support::DirOfLength;
using testing_support::kExe;
using testing_support::kSep;
using testing_support::kWindows;
using testing_support::TempDir;

class LongInstallTest : public ::testing::TestWithParam<size_t> {};

// The demo worker, asked to fail, shows its current directory in the report.
TEST_P(LongInstallTest, WorkerRunsInTheInstallation) {
  TempDir base;
  size_t length = GetParam();
  ASSERT_LT(base.Path().size() + 2, length);
  std::string dir = DirOfLength(base, length);
  ASSERT_EQ(dir.size(), length);
  std::string launcher = dir + kSep + "launcher" + kExe;
  CopyProgram("launcher", launcher);
  std::string epoch = dir + kSep + "bins" + kSep + "e1";
  testing_support::MakeDirs(epoch);
  CopyProgram("worker", epoch + kSep + "worker" + kExe);

  testing_support::RunResult r = testing_support::Run(launcher, {launcher, "--fail"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 1");
  EXPECT_NE(r.errOut.find("Err: exit status 3."), std::string::npos) << r.errOut;
  EXPECT_NE(r.errOut.find("current directory: " + dir + (kWindows ? "\r\n" : "\n")),
            std::string::npos)
      << r.errOut;

  // Started from that directory, the launcher reads it as its current one.
  r = testing_support::Run(launcher, {launcher, "--fail"}, dir);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 1");
  EXPECT_NE(r.errOut.find("Err: exit status 3."), std::string::npos) << r.errOut;
  EXPECT_EQ(r.errOut.find("Updating working directory"), std::string::npos) << r.errOut;
}

// On Windows the launcher itself cannot be started from a longer path.
INSTANTIATE_TEST_SUITE_P(Lengths, LongInstallTest,
                         ::testing::ValuesIn(kWindows ? std::vector<size_t>{200, 240}
                                                      : std::vector<size_t>{240, 300, 1000, 3000}));

}  // namespace
