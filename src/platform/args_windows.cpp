// Command-line arguments: only Win32 specific code.
#include <windows.h>

#include <shellapi.h>

#include "args.h"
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
  std::vector<std::string> args;
  // A command line of blanks only holds no argument. It must not reach
  // CommandLineToArgvW, which would give a single empty program name for it.
  std::wstring_view line = GetCommandLineW();
  if (line.find_first_not_of(L" \t") != std::wstring_view::npos) {
    int count = 0;
    wchar_t** wargs = CommandLineToArgvW(line.data(), &count);
    if (wargs != nullptr) {
      for (int i = 0; i < count; ++i) args.push_back(Narrow(wargs[i]));
      LocalFree(wargs);
    }
  }
  if (args.empty()) args.push_back(OwnExecutablePath());
  return args;
}
