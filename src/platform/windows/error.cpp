// Error values: only Win32 specific code.
#include "error.h"

#include <windows.h>

#include <iterator>

void AppendSystemMessage(FixedText& out, int code) {
  // Storage of our own rather than the system's (FORMAT_MESSAGE_ALLOCATE_BUFFER):
  // the message may be the report of a run that memory ran out in. System
  // messages are a line or two.
  wchar_t wide[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, wide, static_cast<DWORD>(std::size(wide)),
                           nullptr);
  std::wstring_view msg(wide, n);
  // System messages end with CR LF (and sometimes a blank); an error's text must not.
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' '))
    msg.remove_suffix(1);
  char utf8[3 * std::size(wide)];
  int len = msg.empty()
                ? 0
                : WideCharToMultiByte(CP_UTF8, 0, msg.data(), static_cast<int>(msg.size()), utf8,
                                      static_cast<int>(sizeof utf8), nullptr, nullptr);
  if (len <= 0) {
    out << "system error " << static_cast<unsigned long>(code);
    return;
  }
  out << std::string_view(utf8, static_cast<size_t>(len));
}

std::string SystemMessage(int code) {
  char buf[4096];
  FixedText text(buf, sizeof buf);
  AppendSystemMessage(text, code);
  return std::string(text.View());
}
