// The least a capturing launcher does on Windows: start PROGRAM with both
// output streams on pipes (CreateProcessW), drain them, wait for it and exit
// with its code. The floor for the start-up figure under Wine.
//
//   spawnwrap.exe [--bare] PROGRAM
//
// With --bare it only starts PROGRAM and waits for it (no pipes, no thread):
// the cost of one process start from inside a process, and nothing else.
#include <windows.h>

static HANDLE errRead;

static DWORD WINAPI drain(void* handle) {
  char buf[4096];
  DWORD got;
  while (ReadFile((HANDLE)handle, buf, sizeof buf, &got, NULL)) {
  }
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  int bare = argc > 2 && lstrcmpW(argv[1], L"--bare") == 0;
  if (bare) --argc, ++argv;
  if (argc < 2) return 2;
  if (bare) {
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(argv[1], NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 2;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
  }
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  HANDLE outRead, outWrite, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &sa, 1 << 20) ||
      !CreatePipe(&errRead, &errWrite, &sa, 1 << 20))
    return 2;
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi;
  // Both pipes were made inheritable as a whole; only the child's ends are.
  if (!CreateProcessW(argv[1], NULL, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 2;
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  // Both streams at once, as the launcher does: one on a thread of its own.
  HANDLE t = CreateThread(NULL, 0, drain, errRead, 0, NULL);
  drain(outRead);
  WaitForSingleObject(t, INFINITE);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
