// Tests of directory listings on a file system that reports no entry types
// (DT_UNKNOWN, as some network and older file systems do). readdir is
// wrapped at link time in this program: while a test asks for it, every
// record that the listing reads comes without its type, so the listing has
// to ask for each entry itself.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fs.h"
#include "testing.h"

extern "C" dirent* __real_readdir(DIR* dir);

namespace {

using testing_support::MakeDirs;
using testing_support::MakeSymlink;
using testing_support::TempDir;
using testing_support::WriteFile;

// Whether records lose their type, and how many did.
std::atomic<bool> untyped{false};
std::atomic<int> untypedRecords{0};
// An entry of this name is removed as it is listed, before the listing can
// ask about it.
constexpr const char* kVanishing = "vanishing";

// Makes listings untyped while it lives.
class Untyped {
 public:
  Untyped() {
    untypedRecords = 0;
    untyped = true;
  }
  ~Untyped() { untyped = false; }
  Untyped(const Untyped&) = delete;
  Untyped& operator=(const Untyped&) = delete;
};

std::string describe(const std::vector<DirEntry>& entries) {
  std::string s;
  for (const DirEntry& e : entries) s += "[" + e.name + (e.isDir ? "/" : "") + "] ";
  return s;
}

// Lists `dir` with and without the types in its records: the same entries,
// with the same types, both times.
void expectListingEitherWay(const std::string& dir, const std::vector<DirEntry>& want) {
  for (bool withoutTypes : {false, true}) {
    SCOPED_TRACE(withoutTypes ? "records without types" : "records with types");
    Result<std::vector<DirEntry>> got;
    if (withoutTypes) {
      Untyped untypedHere;
      got = ListDir(dir);
      EXPECT_GE(untypedRecords.load(), static_cast<int>(want.size()));
    } else {
      got = ListDir(dir);
    }
    ASSERT_FALSE(got.err) << got.err.Message();
    ASSERT_EQ(got.value.size(), want.size()) << describe(got.value);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.value[i].name, want[i].name) << describe(got.value);
      EXPECT_EQ(got.value[i].isDir, want[i].isDir) << want[i].name;
    }
  }
}

// A link is judged by itself, not by its target, when the listing has to ask.
TEST(ListDirUntyped, EntriesAreJudgedByThemselvesNotByTheirTargets) {
  TempDir tmp;
  MakeDirs(tmp / "real");
  WriteFile(tmp / "file", "x");
  ASSERT_EQ(MakeSymlink(tmp / "real", tmp / "linkdir", true), "");
  ASSERT_EQ(MakeSymlink(tmp / "file", tmp / "linkfile", false), "");
  ASSERT_EQ(MakeSymlink(tmp / "gone", tmp / "dangling", false), "");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  expectListingEitherWay(tmp.Path(), {{"dangling", false},
                                      {"fifo", false},
                                      {"file", false},
                                      {"linkdir", false},
                                      {"linkfile", false},
                                      {"real", true}});
}

// An entry removed between the listing's read and its question is left out:
// it is no longer there, and the rest of the listing stands.
TEST(ListDirUntyped, EntryRemovedAsItIsListedIsLeftOut) {
  TempDir tmp;
  MakeDirs(tmp / "e1");
  WriteFile(tmp / kVanishing, "x");
  WriteFile(tmp / "notes.txt", "x");
  Untyped untypedHere;
  Result<std::vector<DirEntry>> got = ListDir(tmp.Path());
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.value.size(), 2u) << describe(got.value);
  EXPECT_EQ(got.value[0].name, "e1");
  EXPECT_TRUE(got.value[0].isDir);
  EXPECT_EQ(got.value[1].name, "notes.txt");
  EXPECT_FALSE(got.value[1].isDir);
}

}  // namespace

extern "C" dirent* __wrap_readdir(DIR* dir) {
  dirent* e = __real_readdir(dir);
  if (e != nullptr && untyped) {
    e->d_type = DT_UNKNOWN;
    ++untypedRecords;
    if (strcmp(e->d_name, kVanishing) == 0) unlinkat(dirfd(dir), e->d_name, 0);
  }
  return e;
}
