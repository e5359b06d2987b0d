// Directory listings and file status: only Win32 specific code.
#include "fs.h"

#include <windows.h>

#include <memory>

#include "longpath.h"
#include "utf.h"

namespace {

struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};

bool listedAsDirectory(const WIN32_FIND_DATAW& fd) {
  if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Symbolic links and junctions lead elsewhere; they are not directories of
  // this listing. Any other reparse point (a placeholder of a sync provider,
  // deduplicated data) still marks a real directory.
  if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fd.dwReserved0 != IO_REPARSE_TAG_SYMLINK && fd.dwReserved0 != IO_REPARSE_TAG_MOUNT_POINT;
  return true;
}

}  // namespace

// Both name their paths to the system in the extended-length form: where
// the system has long paths disabled, a relative path whose full form has
// MAX_PATH characters or more fails as "path not found", which would pass
// over a marker that is there as absent. The errors name the path as given.

Result<std::vector<DirEntry>> ListDir(std::string_view dir) {
  // An empty name stands for the current directory, as the pattern "*" does.
  Result<std::wstring> full = ExtendedLengthPath(dir.empty() ? std::string_view(".") : dir);
  if (full.err) return {{}, full.err};
  std::wstring pattern = std::move(full.value);
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';

  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Only the root of an empty drive has no entries at all, not even "." and "..".
    if (code == ERROR_FILE_NOT_FOUND) return {std::move(entries), {}};
    return {{}, Error::System("open", dir, static_cast<int>(code))};
  }
  std::unique_ptr<void, FindCloser> find(h);
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(DirEntry{Narrow(name), listedAsDirectory(fd)});
  } while (FindNextFileW(h, &fd));
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES)
    return {{}, Error::System("readdir", dir, static_cast<int>(code))};
  SortByName(entries);
  return {std::move(entries), {}};
}

Error StatPath(std::string_view path) {
  Result<std::wstring> full = ExtendedLengthPath(path);
  if (full.err) return full.err;
  const std::wstring& wide = full.value;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return Error::System("GetFileAttributesEx", path, static_cast<int>(GetLastError()));
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return {};

  // A link: open what it leads to (no access rights asked, so no sharing
  // conflicts), which fails when the target is missing.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Error::System("CreateFile", path, static_cast<int>(GetLastError()));
  CloseHandle(h);
  return {};
}

bool IsNotExist(const Error& err) {
  switch (err.Code()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return true;
    default: return false;
  }
}
