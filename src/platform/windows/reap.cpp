// Waiting for the child: only Win32 specific code.
#include "reap.h"

namespace process {

Outcome WaitForExit(HANDLE process) {
  Outcome o;
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &code)) {
    o.end = Outcome::End::kUnknown;
    code = GetLastError();
  }
  o.value = code;
  return o;
}

}  // namespace process
