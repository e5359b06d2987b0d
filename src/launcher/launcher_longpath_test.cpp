// Long paths. Windows starts no process whose working directory has more
// than 258 characters (and no program whose path has 260 or more), so an
// installation there cannot work; the facility must say so rather than let
// the system start the worker somewhere else. An epoch's marker is seen at
// any length. POSIX systems have no such limit short of PATH_MAX.
#include <gtest/gtest.h>

#include "installation.h"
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

// An epoch with a long name in a deep installation, its marker path in full
// just under MAX_PATH (260 characters with the terminator, so 259 is the
// longest that Windows takes as it is), just over it, and far over it.
// Where the system's long paths are disabled, a relative path longer than
// that fails as "path not found": the marker is checked in a form that no
// such limit applies to, so that the verified epoch is chosen over an older
// verified one, and an unverified one is passed over for it, as at any
// other length. (Wine applies no such limit, and starts the worker from
// there too.)
struct LongMarkerCase {
  size_t markerLength;
  bool verified;
};

class LongMarkerTest : public ::testing::TestWithParam<LongMarkerCase> {};

TEST_P(LongMarkerTest, MarkerIsSeenOrMissedAsItIs) {
  using testing_support::Entry;
  using testing_support::Kind;
  using testing_support::WorkerPath;
  const LongMarkerCase& c = GetParam();
  testing_support::Installation inst;
  inst.Add("e0", Kind::Verified);
  const size_t around = inst.Dir().size() + std::string_view("/bins//VERIFIED").size();
  ASSERT_LT(around, c.markerLength);
  const std::string epoch = 'f' + std::string(c.markerLength - around - 1, 'x');
  ASSERT_LE(epoch.size(), 255u) << "no file system takes a longer name";
  inst.Add(epoch, c.verified ? Kind::Verified : Kind::Unverified);
  ASSERT_EQ(inst.Path("bins/" + epoch + "/VERIFIED").size(), c.markerLength);

  const std::string chosen = c.verified ? epoch : "e0";
  testing_support::Outcome o = inst.Run();
  EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + WorkerPath(chosen)),
                                                 Entry("Worker succeeded")}))
      << o.log;
  EXPECT_EQ(o.status, 0) << o.log;
  inst.ExpectWorkerRan(chosen);
}

const LongMarkerCase kLongMarkers[] = {
    {257, true},  {259, true},  {260, true},  {261, true},  {300, true},
    {259, false}, {260, false}, {261, false}, {300, false},
};

INSTANTIATE_TEST_SUITE_P(Lengths, LongMarkerTest, ::testing::ValuesIn(kLongMarkers),
                         [](const ::testing::TestParamInfo<LongMarkerCase>& info) {
                           return (info.param.verified ? "Verified" : "Unverified") +
                                  std::to_string(info.param.markerLength);
                         });

#ifdef _WIN32
// The same under the rule of the launcher's test build that refuses, as
// Windows does where long paths are not enabled, a path of MAX_PATH
// characters or more that is not in extended-length form, with either error
// that Windows may give for it (no page says which a function gives). The
// marker is still seen at any length. A worker whose own path, in full,
// reaches MAX_PATH is chosen as its epoch is, and its start then fails: the
// system starts no program from there.
struct MaxPathCase {
  LongMarkerCase marker;
  unsigned long error;
};

class LongMarkerUnderMaxPathTest : public ::testing::TestWithParam<MaxPathCase> {};

TEST_P(LongMarkerUnderMaxPathTest, MarkerIsSeenOrMissedAsItIs) {
  using testing_support::Entry;
  using testing_support::Kind;
  using testing_support::WorkerPath;
  const MaxPathCase& c = GetParam();
  testing_support::Installation inst("install", "reporting_worker", "launcher_faults");
  inst.Add("e0", Kind::Verified);
  const size_t around = inst.Dir().size() + std::string_view("/bins//VERIFIED").size();
  ASSERT_LT(around, c.marker.markerLength);
  const std::string epoch = "f" + std::string(c.marker.markerLength - around - 1, 'x');
  inst.Add(epoch, c.marker.verified ? Kind::Verified : Kind::Unverified);
  const std::string report = inst.Path("faults-report.txt");
  testing_support::Outcome o = inst.Run(testing_support::Launch().Env(
      {"TEST_FAULTS_MAX_PATH=" + std::to_string(c.error), "TEST_FAULTS_REPORT=" + report}));

  const std::string chosen = c.marker.verified ? epoch : "e0";
  const std::string worker = inst.Path("bins/" + chosen + "/worker.exe");
  ASSERT_FALSE(o.entries.empty()) << o.log;
  EXPECT_EQ(o.entries[0], Entry("Running: " + WorkerPath(chosen))) << o.log;
  if (worker.size() < 260) {
    EXPECT_EQ(o.entries, (std::vector<std::string>{Entry("Running: " + WorkerPath(chosen)),
                                                   Entry("Worker succeeded")}))
        << o.log;
    EXPECT_EQ(o.status, 0) << o.log;
    inst.ExpectWorkerRan(chosen);
  } else {
    EXPECT_EQ(o.status, 1) << o.log;
    ASSERT_EQ(o.entries.size(), 2u) << o.log;
    const std::string head = "Worker failed: Command " + WorkerPath(chosen) + ". Err: start " +
                             WorkerPath(chosen) + ": ";
    EXPECT_TRUE(o.entries[1].starts_with(head)) << o.entries[1];
    EXPECT_TRUE(o.entries[1].ends_with(". Stdout: . Stderr: " + testing_support::kLineEnd))
        << o.entries[1];
    EXPECT_FALSE(inst.WorkerReport()) << "the worker ran from a path the system would refuse";
  }
  // The rule was in force: the start of a worker whose path reaches
  // MAX_PATH met it.
  if (worker.size() >= 260) {
    EXPECT_NE(testing_support::ReadFile(report).find("too long for CreateProcessW"),
              std::string::npos)
        << "the rule refused no start: the case proves nothing";
  }
}

std::vector<MaxPathCase> MaxPathCases() {
  std::vector<MaxPathCase> cases;
  for (unsigned long error :
       {3ul /* ERROR_PATH_NOT_FOUND */, 206ul /* ERROR_FILENAME_EXCED_RANGE */})
    for (const LongMarkerCase& m : kLongMarkers) cases.push_back({m, error});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongMarkerUnderMaxPathTest, ::testing::ValuesIn(MaxPathCases()),
                         [](const ::testing::TestParamInfo<MaxPathCase>& info) {
                           return (info.param.marker.verified ? "Verified" : "Unverified") +
                                  std::to_string(info.param.marker.markerLength) + "Error" +
                                  std::to_string(info.param.error);
                         });
#endif

}  // namespace
