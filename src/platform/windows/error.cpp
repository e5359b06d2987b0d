// Error values: only Win32 specific code.
#include "error.h"

#include <windows.h>

#include "utf.h"

std::string SystemMessage(int code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) return "system error " + std::to_string(static_cast<unsigned long>(code));
  std::wstring_view msg(text, n);
  // System messages end with CR LF (and sometimes a blank); an error's text must not.
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' '))
    msg.remove_suffix(1);
  std::string out = Narrow(msg);
  LocalFree(text);
  return out;
}
