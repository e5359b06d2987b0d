// Starts a trivial child again and again, with a console handler that takes
// Ctrl+C, and writes the number of each start on standard output: under
// Wine, a SIGINT that arrives while the process is inside CreateProcessW
// (Wine's fork) makes a thread from the signal handler and waits for ever
// for the allocator's lock that the fork holds. run.sh sends the SIGINTs.
//
// "starter.exe child" is the child: it exits at once.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

volatile LONG taken = 0;

BOOL WINAPI onCtrl(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;
  InterlockedIncrement(&taken);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wcscmp(argv[1], L"child") == 0) return 0;
  SetConsoleCtrlHandler(onCtrl, TRUE);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t line[MAX_PATH + 16];
  for (unsigned long n = 1;; ++n) {
    std::swprintf(line, MAX_PATH + 16, L"\"%ls\" child", self);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      std::printf("start %lu failed: %lu\n", n, GetLastError());
    } else {
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    std::printf("started %lu (Ctrl+C taken %ld)\n", n, taken);
    std::fflush(stdout);
  }
}
