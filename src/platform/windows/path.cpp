// Path handling: only Win32 specific code.
#include "path.h"

#include <windows.h>

#include "longpath.h"
#include "utf.h"

PathStyle NativePathStyle() { return PathStyle::Windows; }

Result<std::string> CurrentDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return {{}, Error::System("getwd", "", static_cast<int>(GetLastError()))};
    if (n < buf.size()) {
      buf.resize(n);
      return {Narrow(buf), {}};
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
}

Result<std::string> FullPath(std::string_view path) {
  // The system does not resolve an empty name; it stands for the current directory.
  Result<std::wstring> full = SystemFullPath(path.empty() ? std::string_view(".") : path);
  if (full.err)
    return {{}, Error::System("GetFullPathName", path, static_cast<int>(full.err.Code()))};
  return {CleanPath(Narrow(full.value)), {}};
}

Error ChangeDir(std::string_view dir) {
  if (!SetCurrentDirectoryW(Widen(dir).c_str()))
    return Error::System("chdir", dir, static_cast<int>(GetLastError()));
  return {};
}
