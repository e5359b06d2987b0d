// The field check's runner's temporary folder: where it is made, what an
// earlier run left beside it, and its removal, which never follows a link
// that a program left in it. Only Win32 specific code.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace runner {

// The run's own folder, launcher-tests-<process id>-<its start time>, in
// the system's temporary folder or, where that is unusable, beside the
// runner.
struct RunFolder {
  std::wstring path;               // empty: no folder could be made anywhere
  std::string failure;             // why the system's temporary folder was not used
  std::vector<std::string> notes;  // the folders of earlier runs, removed or kept
};

// The system's temporary folder without its closing backslash, or why
// there is none to use (GetTempPathW gave none, or one longer than MAX_PATH).
std::optional<std::wstring> SystemTemp(std::string& why);

// Removes first, in the system's temporary folder and in `beside`, each
// folder that an earlier run left whose run is over, then makes the run's.
RunFolder MakeRunFolder(const std::wstring& beside);

// Removes `dir` and all in it. A junction or symbolic link in it is removed
// as a link: what it leads to is left alone.
bool RemoveTree(const std::wstring& dir);

// Whether the process of id `pid` that started at `started` (FILETIME
// units) still runs. One that cannot be asked is taken for running.
bool RunStillGoing(DWORD pid, ULONGLONG started);

}  // namespace runner
