// Tests of path handling: lexical cleaning in both styles, directory parts,
// joining, full paths and the current directory.
#include "path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "fs.h"
#include "testing.h"

namespace {

using testing_support::U8Path;

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(CleanPath, PosixStyle) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"../../a/b/../c", "../../a/c"},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../../b", "/b"},
      {"///a//b///", "/a/b"},
      {"/a/./b/./../c", "/a/c"},
      // Only "/" separates: backslashes and drive letters are ordinary bytes.
      {"a\\b", "a\\b"},
      {"a\\..", "a\\.."},
      {"C:", "C:"},
      {"C:/..", "."},
      {"//server/share/x", "/server/share/x"},
      {"é//ü/./..", "é"},
  };
  for (const PathCase& c : cases)
    EXPECT_EQ(CleanPath(c.in, PathStyle::Posix), c.want) << "path: \"" << c.in << '"';
}

TEST(CleanPath, WindowsStyle) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"a/b", "a\\b"},
      {"a\\\\b\\", "a\\b"},
      {"a\\.\\b\\.", "a\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"..\\..\\a", "..\\..\\a"},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\..\\a", "\\a"},
      {"a/b\\c//d\\/e", "a\\b\\c\\d\\e"},
      // Drive letters: a drive alone or with a relative path is relative to
      // that drive's current directory, a drive and a separator is its root.
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\\\", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:\\a/b\\\\c//", "C:\\a\\b\\c"},
      {"c:\\x", "c:\\x"},
      {"C:foo", "C:foo"},
      {"C:foo\\..", "C:."},
      {"C:..\\a", "C:..\\a"},
      {"C:.\\a\\.", "C:a"},
      // UNC volumes stay whole; ".." never climbs out of the share.
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\server\\share\\x\\..\\..\\y", "\\\\server\\share\\y"},
      {"//server/share/x/./y", "\\\\server\\share\\x\\y"},
      {"\\\\server\\share\\\\x\\\\", "\\\\server\\share\\x"},
      // Device paths.
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\C:\\x\\..\\..", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"\\\\?\\UNC\\server\\share\\x\\..\\..", "\\\\?\\UNC\\server\\share\\"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      {"\\\\.\\UNC\\server\\share\\x\\..\\..", "\\\\.\\UNC\\server\\share\\"},
  };
  for (const PathCase& c : cases)
    EXPECT_EQ(CleanPath(c.in, PathStyle::Windows), c.want) << "path: \"" << c.in << '"';
}

TEST(DirPath, PosixStyle) {
  const PathCase cases[] = {
      {"", "."},
      {"launcher", "."},
      {"./launcher", "."},
      {"../launcher", ".."},
      {"/", "/"},
      {"/launcher", "/"},
      {"/opt/app/launcher", "/opt/app"},
      {"/opt//app/./x/../launcher", "/opt/app"},
      {"a/b", "a"},
      {"a/b/", "a/b"},
      {"a//b", "a"},
      {"a\\b", "."},
  };
  for (const PathCase& c : cases)
    EXPECT_EQ(DirPath(c.in, PathStyle::Posix), c.want) << "path: \"" << c.in << '"';
}

TEST(DirPath, WindowsStyle) {
  const PathCase cases[] = {
      {"", "."},
      {"launcher.exe", "."},
      {"a\\b", "a"},
      {"a/b", "a"},
      {"\\a", "\\"},
      {"C:\\", "C:\\"},
      {"C:\\launcher.exe", "C:\\"},
      {"C:\\apps\\svc\\launcher.exe", "C:\\apps\\svc"},
      {"C:/apps/svc/launcher.exe", "C:\\apps\\svc"},
      {"C:\\apps\\.\\x\\..\\svc\\launcher.exe", "C:\\apps\\svc"},
      {"C:launcher.exe", "C:."},
      {"C:", "C:."},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\launcher.exe", "\\\\server\\share\\"},
      {"\\\\server\\share\\x\\launcher.exe", "\\\\server\\share\\x"},
      {"\\\\?\\C:\\x\\launcher.exe", "\\\\?\\C:\\x"},
      {"\\\\?\\C:\\launcher.exe", "\\\\?\\C:\\"},
  };
  for (const PathCase& c : cases)
    EXPECT_EQ(DirPath(c.in, PathStyle::Windows), c.want) << "path: \"" << c.in << '"';
}

TEST(JoinPath, NativeSeparatorAndCleaned) {
#ifdef _WIN32
  EXPECT_EQ(JoinPath({"bins", "e07", "VERIFIED"}), "bins\\e07\\VERIFIED");
  EXPECT_EQ(JoinPath({"a/b", "c"}), "a\\b\\c");
  EXPECT_EQ(JoinPath({"C:\\x", "..", "y"}), "C:\\y");
  EXPECT_EQ(JoinPath({"C:\\", "bins"}), "C:\\bins");
  EXPECT_EQ(JoinPath({"\\\\server\\share", "x"}), "\\\\server\\share\\x");
  EXPECT_EQ(JoinPath({"a\\", "\\b"}), "a\\b");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a\\b");
#else
  EXPECT_EQ(JoinPath({"bins", "e07", "VERIFIED"}), "bins/e07/VERIFIED");
  EXPECT_EQ(JoinPath({"/", "bins"}), "/bins");
  EXPECT_EQ(JoinPath({"a/", "/b"}), "a/b");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a\\b", "c"}), "a\\b/c");
#endif
  EXPECT_EQ(JoinPath({"a", "..", "b"}), "b");
  EXPECT_EQ(JoinPath({"a", "../.."}), "..");
  EXPECT_EQ(JoinPath({".", "a"}), "a");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  // Nothing to join gives nothing, not ".".
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

// Runs each test in a fresh temporary directory as the current directory and
// restores the previous one afterwards (before the directory is removed:
// Windows cannot remove a process's current directory).
class CurrentDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    ASSERT_FALSE(ChangeDir(tmp_.Path()));
    Result<std::string> cwd = CurrentDir();
    ASSERT_FALSE(cwd.err) << cwd.err.Message();
    base_ = cwd.value;
  }
  void TearDown() override { std::filesystem::current_path(saved_); }

  testing_support::TempDir tmp_;
  std::filesystem::path saved_;
  std::string base_;  // the current directory as the platform reports it
};

// The root of the volume that holds `dir`.
std::string rootOf(const std::string& dir) {
  std::string root = dir;
  for (std::string up = DirPath(root); up != root; up = DirPath(root)) root = up;
  return root;
}

TEST_F(CurrentDirTest, FullPathResolvesAgainstCurrentDir) {
  ASSERT_TRUE(std::filesystem::equivalent(U8Path(base_), U8Path(tmp_.Path())));
  std::string parent = DirPath(base_);
  std::string root = rootOf(base_);
#ifdef _WIN32
  ASSERT_EQ(root.size(), 3u) << root;  // "X:\"
  const PathCase absolute[] = {
      {"C:\\apps\\.\\svc\\..\\svc\\\\launcher.exe", "C:\\apps\\svc\\launcher.exe"},
      {"C:/apps/svc/launcher.exe", "C:\\apps\\svc\\launcher.exe"},
      {"C:\\..\\..", "C:\\"},
  };
#else
  ASSERT_EQ(root, "/");
  const PathCase absolute[] = {
      {"/opt/./app/../app//launcher", "/opt/app/launcher"},
      {"/../..", "/"},
      {"/", "/"},
  };
#endif
  for (const PathCase& c : absolute) {
    Result<std::string> full = FullPath(c.in);
    ASSERT_FALSE(full.err) << c.in << ": " << full.err.Message();
    EXPECT_EQ(full.value, c.want) << "path: \"" << c.in << '"';
  }

  struct RelativeCase {
    std::string in;
    std::string want;
  };
  std::string farAbove;
  for (int i = 0; i < 64; ++i) farAbove += "../";
  const RelativeCase relative[] = {
      {"", base_},
      {".", base_},
      {"launcher", JoinPath({base_, "launcher"})},
      {"./a//b/./c/..", JoinPath({base_, "a", "b"})},
      {"..", parent},
      {"../x", JoinPath({parent, "x"})},
      {"a/../..", parent},
      {farAbove, root},
      {farAbove + "x", JoinPath({root, "x"})},
      {"dïr-日本/launcher", JoinPath({base_, "dïr-日本", "launcher"})},
  };
  for (const RelativeCase& c : relative) {
    Result<std::string> full = FullPath(c.in);
    ASSERT_FALSE(full.err) << c.in << ": " << full.err.Message();
    EXPECT_EQ(full.value, c.want) << "path: \"" << c.in << '"';
  }
}

TEST_F(CurrentDirTest, ChangeDirRoundTrip) {
  const std::string sub = "dïr-日本";
  testing_support::MakeDirs(tmp_ / sub);

  ASSERT_FALSE(ChangeDir(sub));
  Result<std::string> cwd = CurrentDir();
  ASSERT_FALSE(cwd.err) << cwd.err.Message();
  EXPECT_EQ(cwd.value, JoinPath({base_, sub}));

  ASSERT_FALSE(ChangeDir(".."));
  cwd = CurrentDir();
  ASSERT_FALSE(cwd.err) << cwd.err.Message();
  EXPECT_EQ(cwd.value, base_);

  ASSERT_FALSE(ChangeDir(JoinPath({base_, sub})));
  cwd = CurrentDir();
  ASSERT_FALSE(cwd.err) << cwd.err.Message();
  EXPECT_EQ(cwd.value, JoinPath({base_, sub}));
}

TEST_F(CurrentDirTest, ChangeDirFailureNamesThePath) {
  testing_support::WriteFile(tmp_ / "file", "x");
  const std::string targets[] = {JoinPath({base_, "missing"}), "missing-é",
                                 JoinPath({base_, "file"})};
  for (const std::string& target : targets) {
    Error err = ChangeDir(target);
    ASSERT_TRUE(err) << target;
    std::string prefix = "chdir " + target + ": ";
    std::string text = err.Message();
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_GT(text.size(), prefix.size()) << "no system message in: " << text;
    EXPECT_NE(err.Code(), 0) << text;
    Result<std::string> cwd = CurrentDir();
    ASSERT_FALSE(cwd.err);
    EXPECT_EQ(cwd.value, base_) << "a failed change moved us";
  }
  EXPECT_TRUE(IsNotExist(ChangeDir(JoinPath({base_, "missing"}))));
}

}  // namespace
