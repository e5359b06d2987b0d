// Tests of directory listings and file status: byte order of names, entry
// types as the listing reports them, and which failures mean "does not exist".
#include "fs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include "faults.h"
#include "windows/utf.h"
#else
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "path.h"
#include "testing.h"

namespace {

using testing_support::MakeDirs;
using testing_support::MakeSymlink;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string describe(const std::vector<DirEntry>& entries) {
  std::string s;
  for (const DirEntry& e : entries) s += "[" + e.name + (e.isDir ? "/" : "") + "] ";
  return s;
}

#ifdef _WIN32
// Whether `path` is a reparse point itself (not following it).
bool isReparsePoint(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes `link` a junction (mount point) to the directory `target`; gives why
// not when the system cannot, or an empty text. The reparse data is laid out
// as the system's MountPointReparseBuffer, which the mingw headers lack.
std::string makeJunction(const std::string& target, const std::string& link) {
  std::wstring wlink = Widen(link);
  if (!CreateDirectoryW(wlink.c_str(), nullptr))
    return "CreateDirectory: error " + std::to_string(GetLastError());
  HANDLE h = CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  std::string why;
  if (h == INVALID_HANDLE_VALUE) {
    why = "CreateFile: error " + std::to_string(GetLastError());
  } else {
    std::wstring substitute = L"\\??\\" + Widen(target);
    std::wstring print = Widen(target);
    // Both names with their terminators, one after the other.
    std::wstring names = substitute + L'\0' + print + L'\0';
    const size_t header = 8;       // tag, data length, reserved
    const size_t mountHeader = 8;  // four name offsets and lengths
    std::vector<unsigned char> buf(header + mountHeader + names.size() * sizeof(wchar_t));
    auto put16 = [&](size_t at, size_t v) {
      buf[at] = static_cast<unsigned char>(v);
      buf[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, sizeof tag);
    put16(4, buf.size() - header);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buf.data() + header + mountHeader, names.data(), names.size() * sizeof(wchar_t));
    DWORD returned = 0;
    if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                         nullptr, 0, &returned, nullptr))
      why = "FSCTL_SET_REPARSE_POINT: error " + std::to_string(GetLastError());
    else if (!isReparsePoint(link))
      why = "FSCTL_SET_REPARSE_POINT reported success but made no reparse point";
    CloseHandle(h);
  }
  if (!why.empty()) RemoveDirectoryW(wlink.c_str());
  return why;
}
#endif

TEST(ListDir, SortsByUnsignedBytesOfUtf8) {
  TempDir tmp;
  // Upper case before lower case, digits as text, a prefix before the longer
  // name, and non-ASCII by its UTF-8 bytes: U+FF5A (EF BD 9A) before U+1D11E
  // (F0 9D 84 9E), although UTF-16 orders them the other way round.
  const std::vector<DirEntry> want = {
      {"10", true},
      {"9", true},
      {"B", false},
      {"a", true},
      {"ab", false},
      {"abc", true},
      {"z", false},
      {"\xC3\xA4", true} /* ä */,
      {"\xC3\xA9", false} /* é */,
      {"\xEF\xBD\x9A", true} /* ｚ */,
      {"\xF0\x9D\x84\x9E", false} /* 𝄞 */,
  };
  // Created shuffled: some file systems list in creation order, some in
  // its reverse, and neither may pass for sorted.
  for (size_t i : {5, 0, 9, 3, 7, 1, 10, 4, 8, 2, 6}) {
    if (want[i].isDir)
      MakeDirs(tmp / want[i].name);
    else
      WriteFile(tmp / want[i].name, "x");
  }
  Result<std::vector<DirEntry>> got = ListDir(tmp.Path());
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.value.size(), want.size()) << describe(got.value);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.value[i].name, want[i].name) << "at " << i << ": " << describe(got.value);
    EXPECT_EQ(got.value[i].isDir, want[i].isDir) << want[i].name;
  }
}

TEST(ListDir, EmptyDirectoryAndRelativeName) {
  TempDir tmp;
  Result<std::vector<DirEntry>> got = ListDir(tmp.Path());
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_TRUE(got.value.empty()) << describe(got.value);

  // A relative name, as the launcher lists "bins", resolves against the
  // current directory.
  MakeDirs(tmp / "bins/e1");
  WriteFile(tmp / "bins/notes.txt", "x");
  std::filesystem::path saved = std::filesystem::current_path();
  ASSERT_FALSE(ChangeDir(tmp.Path()));
  got = ListDir("bins");
  std::filesystem::current_path(saved);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.value.size(), 2u) << describe(got.value);
  EXPECT_EQ(got.value[0].name, "e1");
  EXPECT_TRUE(got.value[0].isDir);
  EXPECT_EQ(got.value[1].name, "notes.txt");
  EXPECT_FALSE(got.value[1].isDir);
}

TEST(ListDir, FailuresReturnNoEntries) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  const std::string cases[] = {tmp / "missing", tmp / "missing/deeper", tmp / "file"};
  for (const std::string& dir : cases) {
    Result<std::vector<DirEntry>> got = ListDir(dir);
    ASSERT_TRUE(got.err) << dir << " listed as " << describe(got.value);
    EXPECT_TRUE(got.value.empty()) << describe(got.value);
    EXPECT_NE(got.err.Message().find(dir), std::string::npos) << got.err.Message();
  }
}

void expectListing(const std::string& dir, const std::vector<DirEntry>& want) {
  Result<std::vector<DirEntry>> got = ListDir(dir);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.value.size(), want.size()) << describe(got.value);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.value[i].name, want[i].name) << describe(got.value);
    EXPECT_EQ(got.value[i].isDir, want[i].isDir) << want[i].name;
  }
}

// Links are judged by the type of the link itself, never by its target.
TEST(ListDir, SymlinksAreNotDirectories) {
  TempDir tmp;
  MakeDirs(tmp / "real");
  WriteFile(tmp / "file", "x");
  std::string why = MakeSymlink(tmp / "real", tmp / "linkdir", true);
#ifndef _WIN32
  ASSERT_EQ(why, "");  // always possible here
#endif
  if (!why.empty()) GTEST_SKIP() << "cannot make a symbolic link to a directory here: " << why;
  ASSERT_EQ(MakeSymlink(tmp / "gone", tmp / "dangling", false), "");
  expectListing(tmp.Path(),
                {{"dangling", false}, {"file", false}, {"linkdir", false}, {"real", true}});
}

#ifdef _WIN32
TEST(ListDir, JunctionsAreNotDirectories) {
  TempDir tmp;
  MakeDirs(tmp / "real");
  if (std::string why = makeJunction(tmp / "real", tmp / "junction"); !why.empty())
    GTEST_SKIP() << "cannot make a junction here: " << why;
  expectListing(tmp.Path(), {{"junction", false}, {"real", true}});
}
#endif

// What the system gives back is classified in StatPath.NotExistClasses; an
// error that is no system failure never means "does not exist".
TEST(IsNotExist, OnlySystemFailures) {
  EXPECT_FALSE(IsNotExist(Error()));
  EXPECT_FALSE(IsNotExist(Error("no code")));
}

enum class Want { Exists, NotExist, OtherError };

// StatPath on the marker paths that the epoch scan meets.
TEST(StatPath, NotExistClasses) {
  TempDir tmp;
  MakeDirs(tmp / "dirmarker/VERIFIED");
  MakeDirs(tmp / "empty");
  MakeDirs(tmp / "filemarker");
  WriteFile(tmp / "filemarker/VERIFIED", "");
  WriteFile(tmp / "plainfile", "x");
  struct Case {
    std::string path;
    Want want;
  };
  std::vector<Case> cases = {
      {tmp / "empty/VERIFIED", Want::NotExist},        {tmp / "nodir/VERIFIED", Want::NotExist},
      {tmp / "nodir/deeper/VERIFIED", Want::NotExist}, {tmp / "dirmarker/VERIFIED", Want::Exists},
      {tmp / "filemarker/VERIFIED", Want::Exists},     {tmp / "empty", Want::Exists},
  };
#ifdef _WIN32
  // A server that is not there (ERROR_BAD_NETPATH). Wine 8 answers
  // ERROR_BAD_DEV_TYPE instead, so the case shows nothing there.
  if (!testing_support::RunningUnderWine())
    cases.push_back({"\\\\no-such-server.invalid\\share\\VERIFIED", Want::NotExist});
  // Characters that no Windows name may hold (ERROR_INVALID_NAME).
  cases.push_back({tmp / "wild?card/VERIFIED", Want::OtherError});
  cases.push_back({tmp / "a<b", Want::OtherError});
#else
  // A name longer than any the file system holds (ENAMETOOLONG).
  cases.push_back({tmp / (std::string(300, 'n') + "/VERIFIED"), Want::OtherError});
  // A directory that may not be searched (EACCES); root may search any.
  if (geteuid() != 0) {
    MakeDirs(tmp / "locked");
    ASSERT_EQ(chmod((tmp / "locked").c_str(), 0), 0);
    cases.push_back({tmp / "locked/VERIFIED", Want::OtherError});
  }
  // A path that runs through a regular file (ENOTDIR) cannot exist either.
  cases.push_back({tmp / "plainfile/VERIFIED", Want::NotExist});
  ASSERT_EQ(symlink("gone", (tmp / "dangling").c_str()), 0);
  cases.push_back({tmp / "dangling", Want::NotExist});
  ASSERT_EQ(symlink("plainfile", (tmp / "tofile").c_str()), 0);
  cases.push_back({tmp / "tofile", Want::Exists});
  ASSERT_EQ(symlink("dirmarker", (tmp / "todir").c_str()), 0);
  cases.push_back({tmp / "todir/VERIFIED", Want::Exists});
  // A loop (ELOOP) is a failure, but not one of "does not exist".
  ASSERT_EQ(symlink("loop", (tmp / "loop").c_str()), 0);
  cases.push_back({tmp / "loop", Want::OtherError});
  cases.push_back({tmp / "loop/VERIFIED", Want::OtherError});
#endif
  for (const Case& c : cases) {
    Error err = StatPath(c.path);
    switch (c.want) {
      case Want::Exists: EXPECT_FALSE(err) << c.path << ": " << err.Message(); break;
      case Want::NotExist:
        ASSERT_TRUE(err) << c.path;
        EXPECT_TRUE(IsNotExist(err)) << c.path << ": code " << err.Code() << ": " << err.Message();
        break;
      case Want::OtherError:
        ASSERT_TRUE(err) << c.path;
        EXPECT_FALSE(IsNotExist(err)) << c.path << ": code " << err.Code() << ": " << err.Message();
        break;
    }
    if (err) {
      EXPECT_NE(err.Message().find(c.path), std::string::npos) << err.Message();
      // The class goes by the system's code alone, whatever the text.
      EXPECT_EQ(IsNotExist(Error("carried", err.Code())), IsNotExist(err)) << c.path;
    }
  }
#ifndef _WIN32
  chmod((tmp / "locked").c_str(), 0700);  // for the removal of the directory
#endif
}

#ifdef _WIN32
// The failures of the calls that a check makes, as the system may give them:
// told apart by their codes as any others (error 53, a server that is not
// there, is "does not exist" too), and named by the path as it was given,
// whatever form the system was asked in.
TEST(StatPath, WindowsFailuresNameThePathAsGiven) {
  TempDir tmp;
  const std::string marker = tmp / "bins/e1/VERIFIED";
  MakeDirs(tmp / "bins/e1");
  WriteFile(marker, "");
  ASSERT_FALSE(StatPath(marker));
  struct Case {
    const char* call;
    int error;
    Want want;
    const char* op;  // as the error names it
  };
  const Case cases[] = {
      {"GetFileAttributesExW", ERROR_FILE_NOT_FOUND, Want::NotExist, "GetFileAttributesEx"},
      {"GetFileAttributesExW", ERROR_PATH_NOT_FOUND, Want::NotExist, "GetFileAttributesEx"},
      {"GetFileAttributesExW", ERROR_BAD_NETPATH, Want::NotExist, "GetFileAttributesEx"},
      {"GetFileAttributesExW", ERROR_ACCESS_DENIED, Want::OtherError, "GetFileAttributesEx"},
      {"GetFullPathNameW", ERROR_NOT_ENOUGH_MEMORY, Want::OtherError, "GetFullPathName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " failing with " + std::to_string(c.error));
    faults::Scope scope;
    ASSERT_TRUE(faults::Fail(c.call, c.error, 1));
    Error err = StatPath(marker);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), c.error);
    EXPECT_EQ(IsNotExist(err), c.want == Want::NotExist);
    EXPECT_EQ(err.Message(), std::string(c.op) + " " + marker + ": " + SystemMessage(c.error));
  }
}

// The same for the listing of a directory.
TEST(ListDir, WindowsFailuresNameThePathAsGiven) {
  TempDir tmp;
  const std::string dir = tmp / "bins";
  MakeDirs(dir + "/e1");
  ASSERT_FALSE(ListDir(dir).err);
  struct Case {
    const char* call;
    int error;
    const char* op;
  };
  const Case cases[] = {
      {"FindFirstFileExW", ERROR_ACCESS_DENIED, "open"},
      {"GetFullPathNameW", ERROR_NOT_ENOUGH_MEMORY, "GetFullPathName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " failing with " + std::to_string(c.error));
    faults::Scope scope;
    ASSERT_TRUE(faults::Fail(c.call, c.error, 1));
    Result<std::vector<DirEntry>> got = ListDir(dir);
    ASSERT_TRUE(got.err) << describe(got.value);
    EXPECT_TRUE(got.value.empty()) << describe(got.value);
    EXPECT_EQ(got.err.Code(), c.error);
    EXPECT_EQ(got.err.Message(), std::string(c.op) + " " + dir + ": " + SystemMessage(c.error));
  }
}

// StatPath follows Windows links where the system can make them.
TEST(StatPath, WindowsSymlinksAreFollowed) {
  TempDir tmp;
  WriteFile(tmp / "target", "x");
  if (std::string why = MakeSymlink(tmp / "target", tmp / "tofile", false); !why.empty())
    GTEST_SKIP() << "cannot make a symbolic link to a file here: " << why;
  EXPECT_FALSE(StatPath(tmp / "tofile")) << StatPath(tmp / "tofile").Message();
  ASSERT_EQ(MakeSymlink(tmp / "gone", tmp / "dangling", false), "");
  Error err = StatPath(tmp / "dangling");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Code() << ": " << err.Message();
}

TEST(StatPath, WindowsJunctionsAreFollowed) {
  TempDir tmp;
  MakeDirs(tmp / "real/VERIFIED");
  MakeDirs(tmp / "gone");
  if (std::string why = makeJunction(tmp / "real", tmp / "junction"); !why.empty())
    GTEST_SKIP() << "cannot make a junction here: " << why;
  ASSERT_EQ(makeJunction(tmp / "gone", tmp / "dangling"), "");
  std::filesystem::remove(testing_support::U8Path(tmp / "gone"));
  EXPECT_FALSE(StatPath(tmp / "junction/VERIFIED"));
  Error err = StatPath(tmp / "dangling");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Code() << ": " << err.Message();
}
#endif

}  // namespace
