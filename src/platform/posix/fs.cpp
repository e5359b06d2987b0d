// Directory listings and file status: only POSIX specific code.
#include "fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

Result<std::vector<DirEntry>> ListDir(std::string_view dir) {
  std::string path(dir);
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
  if (!d) return {{}, Error::System("open", dir, errno)};

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return {{}, Error::System("readdirent", dir, errno)};
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out; ask for the entry itself, not its target.
      struct stat st;
      if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return {{}, Error::System("lstat", path + "/" + e->d_name, errno)};
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), isDir});
  }
  SortByName(entries);
  return {std::move(entries), {}};
}

Error StatPath(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return Error::System("stat", path, errno);
  return {};
}

bool IsNotExist(const Error& err) {
  // ENOTDIR means an element on the way is not a directory, so nothing can
  // exist below it: the same verdict as Windows' "path not found".
  return err && (err.Code() == ENOENT || err.Code() == ENOTDIR);
}
