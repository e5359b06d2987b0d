// What a helper program received: Win32.
#include "sysargs.h"

#include <windows.h>
#include <shellapi.h>

namespace testing_support {

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::vector<std::string> SystemArgs(int, char**) {
  int count = 0;
  wchar_t** wargs = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8(wargs[i]));
  LocalFree(wargs);
  return args;
}

}  // namespace testing_support
