// Extended-length paths: only Win32 specific code.
#include "longpath.h"

#include <windows.h>

#include "utf.h"

namespace {

bool startsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::wstring> SystemFullPath(std::string_view path) {
  std::wstring wide = Widen(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0)
      return {{}, Error::System("GetFullPathName", path, static_cast<int>(GetLastError()))};
    if (n < full.size()) {
      full.resize(n);
      return {std::move(full), {}};
    }
    full.resize(n);  // n is the size needed, terminator included
  }
}

Result<std::wstring> ExtendedLengthPath(std::string_view path) {
  // "\??\" is the same prefix as the system's own object manager spells it.
  if (path.starts_with("\\\\?\\") || path.starts_with("\\??\\")) return {Widen(path), {}};

  // Resolved and normalised by the system itself, so that the result names
  // what the system takes the path for.
  Result<std::wstring> full = SystemFullPath(path);
  if (full.err) return full;
  const std::wstring& f = full.value;
  if (startsWith(f, L"\\\\.\\") || startsWith(f, L"\\\\?\\")) return full;
  if (startsWith(f, L"\\\\")) return {L"\\\\?\\UNC\\" + f.substr(2), {}};
  return {L"\\\\?\\" + f, {}};
}
