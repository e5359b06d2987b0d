// UTF-8 / UTF-16 conversions: only Win32 specific code.
#include <windows.h>

#include <climits>

#include "utf.h"

std::wstring Widen(std::string_view text) {
  std::wstring out;
  // Converted in slices so lengths stay within the int that the call takes;
  // a slice never ends inside a UTF-8 sequence.
  while (!text.empty()) {
    size_t n = text.size();
    if (n > INT_MAX / 2) {
      n = INT_MAX / 2;
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(n), nullptr, 0);
    size_t at = out.size();
    out.resize(at + len);
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(n), out.data() + at, len);
    text.remove_prefix(n);
  }
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(len, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}
