// Error values: only Win32 specific code.
#include "error.h"

#include <windows.h>

#include <iterator>

void AppendSystemMessage(FixedText& out, int code, std::string_view insert) {
  // Storage of our own rather than the system's (FORMAT_MESSAGE_ALLOCATE_BUFFER):
  // the message may be the report of a run that memory ran out in. System
  // messages are a line or two. Their inserts are left as they are
  // (FORMAT_MESSAGE_IGNORE_INSERTS: the system would otherwise read
  // arguments that are not there), and "%1" is given `insert` below.
  wchar_t wide[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, wide, static_cast<DWORD>(std::size(wide)),
                           nullptr);
  std::wstring_view msg(wide, n);
  // System messages end with CR LF (and sometimes a blank); an error's text must not.
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' '))
    msg.remove_suffix(1);
  // Nor with the message's full stop: the entry goes on after it.
  if (!msg.empty() && msg.back() == L'.') msg.remove_suffix(1);
  char utf8[3 * std::size(wide)];
  int len = msg.empty()
                ? 0
                : WideCharToMultiByte(CP_UTF8, 0, msg.data(), static_cast<int>(msg.size()), utf8,
                                      static_cast<int>(sizeof utf8), nullptr, nullptr);
  if (len <= 0) {
    out << "system error " << static_cast<unsigned long>(code);
    return;
  }
  // Written piece by piece into `out`, each "%1" (not the start of "%10")
  // as `insert`; without an insert, as it came.
  std::string_view text(utf8, static_cast<size_t>(len));
  for (size_t at = 0; !insert.empty() && (at = text.find("%1", at)) != std::string_view::npos;) {
    if (at + 2 < text.size() && text[at + 2] >= '0' && text[at + 2] <= '9') {
      at += 2;
      continue;
    }
    out << text.substr(0, at) << insert;
    text.remove_prefix(at + 2);
    at = 0;
  }
  out << text;
}

std::string SystemMessage(int code, std::string_view insert) {
  char buf[4096];
  FixedText text(buf, sizeof buf);
  AppendSystemMessage(text, code, insert);
  return std::string(text.View());
}
