// The log sink: only Win32 specific code.
#include <windows.h>

#include <cstdio>

#include "log.h"
#include "utf.h"

std::string LocalTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond);
  return buf;
}

namespace {

// Entries up to this size are joined into one buffer so they reach a file or
// pipe in a single WriteFile; larger ones (captured output of a worker) are
// written piece by piece rather than copied once more.
constexpr size_t kJoinLimit = 1 << 20;

void writeAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace

void WriteStderr(std::span<const std::string_view> pieces) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;

  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();

  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    std::string joined;
    joined.reserve(total);
    for (std::string_view p : pieces) joined += p;
    std::wstring wide = Widen(joined);
    const wchar_t* data = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!WriteConsoleW(h, data, chunk, &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
    return;
  }

  if (total <= kJoinLimit) {
    std::string joined;
    joined.reserve(total);
    for (std::string_view p : pieces) joined += p;
    writeAll(h, joined.data(), joined.size());
    return;
  }
  for (std::string_view p : pieces) writeAll(h, p.data(), p.size());
}
