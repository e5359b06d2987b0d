// Command-line arguments: only Win32 specific code.
#include "args.h"

#include <windows.h>

#include "utf.h"

std::string OwnExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> CommandLineArgs(int, char**) {
  // Split here rather than by CommandLineToArgvW: loading SHELL32.dll and
  // what it pulls in costs almost as much as a whole process start on Wine.
  std::vector<std::string> args = SplitWindowsCommandLine(Narrow(GetCommandLineW()));
  if (args.empty()) args.push_back(OwnExecutablePath());
  return args;
}
