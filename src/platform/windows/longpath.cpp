// Extended-length paths: only Win32 specific code.
#include "longpath.h"

#include <windows.h>

#include "utf.h"

namespace {

bool startsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::wstring> ExtendedLengthPath(std::string_view path) {
  std::wstring wide = Widen(path);
  // "\??\" is the same prefix as the system's own object manager spells it.
  if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\??\\")) return {std::move(wide), {}};

  // Resolved and normalised by the system itself, so that the result names
  // what the system takes the path for; what it gives back may be longer
  // than MAX_PATH.
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0)
      return {{}, Error::System("GetFullPathName", path, static_cast<int>(GetLastError()))};
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n is the size needed, terminator included
  }
  if (startsWith(full, L"\\\\.\\") || startsWith(full, L"\\\\?\\")) return {std::move(full), {}};
  if (startsWith(full, L"\\\\")) return {L"\\\\?\\UNC\\" + full.substr(2), {}};
  return {L"\\\\?\\" + full, {}};
}
