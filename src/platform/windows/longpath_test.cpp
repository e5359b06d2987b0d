// The extended-length form of the paths that the file functions are given:
// full, normalised as the system normalises a path it is given, then
// prefixed, so that it names the same file with no limit of MAX_PATH.
#include "longpath.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "path.h"
#include "testing.h"
#include "utf.h"

namespace {

using testing_support::TempDir;

// Makes `dir` the current directory while it lives.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    Result<std::string> cur = CurrentDir();
    EXPECT_FALSE(cur.err) << cur.err.Message();
    saved_ = cur.value;
    EXPECT_FALSE(ChangeDir(dir)) << dir;
  }
  ~InDirectory() { ChangeDir(saved_); }

 private:
  std::string saved_;
};

TEST(ExtendedLengthPath, FullAndNormalisedThenPrefixed) {
  TempDir tmp;
  InDirectory in(tmp.Path());
  Result<std::string> cwd = CurrentDir();
  ASSERT_FALSE(cwd.err) << cwd.err.Message();
  const std::string here = cwd.value;
  ASSERT_GE(here.size(), 3u);
  ASSERT_EQ(here[1], ':') << here;
  const std::string longName(250, 'n');
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // On a drive.
      {"C:\\apps\\svc\\bins\\e07\\VERIFIED", "\\\\?\\C:\\apps\\svc\\bins\\e07\\VERIFIED"},
      {"C:\\", "\\\\?\\C:\\"},
      // On a share: the extended form of a UNC path has a prefix of its own.
      {"\\\\server\\share\\bins\\e07\\VERIFIED", "\\\\?\\UNC\\server\\share\\bins\\e07\\VERIFIED"},
      {"//server/share/bins/e07/VERIFIED", "\\\\?\\UNC\\server\\share\\bins\\e07\\VERIFIED"},
      // Already extended: taken as it stands, as the system takes it.
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      // A device path is left as the system makes it.
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      // What the extended form would take literally is normalised first:
      // forward slashes, doubled separators, "." and "..", and the trailing
      // dots and blanks that the system drops from the last element.
      {"C:/apps/svc/bins/e07/VERIFIED", "\\\\?\\C:\\apps\\svc\\bins\\e07\\VERIFIED"},
      {"C:\\apps\\\\svc\\.\\old\\..\\bins\\VERIFIED", "\\\\?\\C:\\apps\\svc\\bins\\VERIFIED"},
      {"C:\\apps\\svc\\VERIFIED. .", "\\\\?\\C:\\apps\\svc\\VERIFIED"},
      // Relative to the current directory, as the launcher's paths are.
      {"bins\\e07\\VERIFIED", "\\\\?\\" + here + "\\bins\\e07\\VERIFIED"},
      {"bins/e07/VERIFIED", "\\\\?\\" + here + "\\bins\\e07\\VERIFIED"},
      {"..\\x", "\\\\?\\" + DirPath(here) + "\\x"},
      {"\\apps\\svc", "\\\\?\\" + here.substr(0, 2) + "\\apps\\svc"},
      // Longer than MAX_PATH in full, and kept whole.
      {"bins\\" + longName + "\\VERIFIED", "\\\\?\\" + here + "\\bins\\" + longName + "\\VERIFIED"},
  };
  for (const Case& c : cases) {
    Result<std::wstring> got = ExtendedLengthPath(c.in);
    ASSERT_FALSE(got.err) << c.in << ": " << got.err.Message();
    EXPECT_EQ(Narrow(got.value), c.want) << "path: \"" << c.in << '"';
  }
}

}  // namespace
