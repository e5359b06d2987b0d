// The runner's temporary folder (runner_temp.h). Only Win32 specific code.
#include "runner_temp.h"

#include <cwchar>
#include <optional>

#include "runner_processes.h"
#include "windows/utf.h"

namespace runner {

namespace {

// makeIn puts this before a run's process id and start time, and runOf looks for the same text, so
// the two must keep one format or earlier folders are no longer recognised.
constexpr wchar_t kPrefix[] = L"launcher-tests-";

std::string errorText(DWORD code) { return "error " + std::to_string(code); }

// The process id and start time that a run's folder is named for.
std::optional<std::pair<DWORD, ULONGLONG>> runOf(const std::wstring& name) {
  // With position 0, rfind tests only the start of the name.
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  const wchar_t* p = name.c_str() + std::wcslen(kPrefix);
  wchar_t* end = nullptr;
  // wcstoull would also take leading spaces or a sign, so a digit is asked for first;
  // launcher-tests-notes ends here.
  if (!iswdigit(*p)) return std::nullopt;
  unsigned long long pid = std::wcstoull(p, &end, 10);
  if (*end != L'-' || !iswdigit(end[1])) return std::nullopt;
  unsigned long long started = std::wcstoull(end + 1, &end, 10);
  // The name must end with the second number, and the id must fit a DWORD, or the cast below would
  // cut it down to another process's id. launcher-tests-4000000000-132000000000000000 passes and
  // gives those two numbers.
  if (*end != L'\0' || pid > 0xffffffffull) return std::nullopt;
  return std::make_pair(static_cast<DWORD>(pid), static_cast<ULONGLONG>(started));
}

void removeEarlierRuns(const std::wstring& dir, std::vector<std::string>& notes) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((dir + L"\\" + kPrefix + L"*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::optional<std::pair<DWORD, ULONGLONG>> run = runOf(fd.cFileName);
    // Files, and folders whose names do not parse as a run's, are left without a note.
    if (!run || !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    std::wstring path = dir + L"\\" + fd.cFileName;
    if (RunStillGoing(run->first, run->second)) {
      notes.push_back("kept " + Narrow(path) + ": the run of process " +
                      std::to_string(run->first) + " that made it still goes");
    } else if (RemoveTree(path)) {
      notes.push_back("removed " + Narrow(path) + ", which an earlier run left");
    } else {
      notes.push_back("could not remove " + Narrow(path) +
                      ", which an earlier run left: " + errorText(GetLastError()));
    }
  } while (FindNextFileW(find, &fd));
  FindClose(find);
}

// Makes the run's folder in `base` and a file in it; why not, where it fails.
bool makeIn(const std::wstring& base, std::wstring& made, std::string& why) {
  std::wstring path = base + L"\\" + kPrefix + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(StartTime(GetCurrentProcess()));
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    why = "cannot make a folder in " + Narrow(base) + ": " + errorText(GetLastError());
    return false;
  }
  // Making a folder does not prove that files can be written in it, so one is tried. It is deleted
  // when its handle closes, which leaves the folder empty.
  HANDLE probe = CreateFileW((path + L"\\probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    why = "cannot write in " + Narrow(base) + ": " + errorText(GetLastError());
    // Done after `why` is built, as this call may change the last error. `made` stays untouched on
    // failure.
    RemoveDirectoryW(path.c_str());
    return false;
  }
  CloseHandle(probe);
  made = path;
  return true;
}

}  // namespace

std::optional<std::wstring> SystemTemp(std::string& why) {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0) {
    why = "the system gave no temporary folder (GetTempPathW: " + errorText(GetLastError()) +
          "; a %TEMP% longer than MAX_PATH is one cause)";
    return std::nullopt;
  }
  // For a buffer that is too small GetTempPathW returns the size it needs, so `buf` holds no path
  // here.
  if (n > MAX_PATH + 1) {
    why = "the temporary folder's path is longer than MAX_PATH";
    return std::nullopt;
  }
  std::wstring base(buf, n);
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  return base;
}

bool RunStillGoing(DWORD pid, ULONGLONG started) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // ERROR_INVALID_PARAMETER means that no process has this id. Another error, such as access
  // denied, counts as running, so that run's folder is kept.
  if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  // The start time tells the run's process from a later one given the same id.
  bool going = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE && StartTime(h) == started;
  CloseHandle(h);
  return going;
}

RunFolder MakeRunFolder(const std::wstring& beside) {
  RunFolder f;
  std::optional<std::wstring> base = SystemTemp(f.failure);
  // Sweeping comes before makeIn, so the run's own new folder is not among those found.
  if (base) removeEarlierRuns(*base, f.notes);
  if (!base || *base != beside) removeEarlierRuns(beside, f.notes);
  if (base && makeIn(*base, f.path, f.failure)) return f;
  std::string whyNotBeside;
  if (makeIn(beside, f.path, whyNotBeside)) {
    // `failure` stays set though a folder was made, so a caller must look at `path` to learn
    // whether there is one.
    f.failure += "; the run's temporary folder is beside the runner: " + Narrow(f.path);
  } else {
    f.failure += "; and " + whyNotBeside;
  }
  return f;
}

bool RemoveTree(const std::wstring& dir) {
  // A link is removed as itself, whatever it leads to.
  DWORD self = GetFileAttributesW(dir.c_str());
  // Listing a link's contents would list its target's, so this comes before the search.
  if (self != INVALID_FILE_ATTRIBUTES && (self & FILE_ATTRIBUTE_REPARSE_POINT))
    return RemoveDirectoryW(dir.c_str()) || DeleteFileW(dir.c_str());
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // The result can be ignored: whatever stays behind keeps `dir` from being empty, and the
        // last call then fails.
        RemoveTree(path);
      } else {
        // DeleteFileW refuses a read-only file.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
          SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // A link to a folder is not deleted by DeleteFileW; RemoveDirectoryW takes the link alone.
        if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
      }
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  return RemoveDirectoryW(dir.c_str());
}

}  // namespace runner
