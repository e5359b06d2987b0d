// Waiting for the child: only Win32 specific code.
#include "reap.h"

#include <string>
#include <utility>

#include "subprocess.h"

namespace process {

Exit WaitForExit(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return {false, GetLastError(), 0};
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return {false, GetLastError(), 0};
  return {true, 0, code};
}

Error ExitReason(const Exit& exit, DWORD stdoutErr, DWORD stderrErr) {
  if (exit.waited && exit.code == 0 && stdoutErr == 0 && stderrErr == 0) return {};
  // A run whose output could not be read whole failed, whatever its code.
  std::string reason =
      exit.waited ? ExitStatusText(exit.code)
                  : "waiting for the exit failed: " + SystemMessage(static_cast<int>(exit.err));
  int first = exit.waited ? 0 : static_cast<int>(exit.err);
  for (auto [name, readErr] : {std::pair{"stdout", stdoutErr}, std::pair{"stderr", stderrErr}}) {
    if (readErr == 0) continue;
    reason +=
        std::string("; reading ") + name + " failed: " + SystemMessage(static_cast<int>(readErr));
    if (first == 0) first = static_cast<int>(readErr);
  }
  return Error(std::move(reason), first);
}

}  // namespace process
