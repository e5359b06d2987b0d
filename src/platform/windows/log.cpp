// The log sink: only Win32 specific code.
#include "log.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "utf.h"

Timestamp LocalTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  Timestamp stamp;
  int n = snprintf(stamp.text, sizeof stamp.text, "%04u/%02u/%02u %02u:%02u:%02u ", t.wYear,
                   t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  stamp.size = std::min(static_cast<size_t>(std::max(n, 0)), sizeof stamp.text - 1);
  return stamp;
}

namespace {

// Entries up to this size are joined into one buffer so they reach a file or
// pipe in a single WriteFile; larger ones (captured output of a worker) are
// written piece by piece rather than copied once more, and so are smaller
// ones when the memory to join them cannot be had.
constexpr size_t kJoinLimit = 1 << 20;

// The most that one WriteFile is given. Its count is a DWORD, so an entry of
// 4 GiB or more needs several calls in any case; 1 GiB keeps each call well
// inside that and inside what a pipe or file write takes at once.
constexpr DWORD kMostPerWrite = 1u << 30;

// Whether `h` is a pipe end set not to wait (PIPE_NOWAIT): a write to it
// that finds the pipe full returns at once, with part or none of its bytes
// taken.
bool doesNotWait(HANDLE h) {
  DWORD state = 0;
  return GetNamedPipeHandleState(h, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
         (state & PIPE_NOWAIT);
}

// Writes all of `data`, going on where each write stopped. On a pipe that
// does not wait, a write that took nothing is tried again a moment later
// with half as much (a pipe may take a write only whole), until the reader
// has made room, and with more again once writes go through; anywhere else,
// and after a failure, the rest is dropped and the result is false.
bool writeAll(HANDLE h, const char* data, size_t size) {
  DWORD most = kMostPerWrite;
  std::optional<bool> noWait;
  while (size > 0) {
    DWORD chunk = size > most ? most : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr)) return false;
    if (written == 0) {
      if (!noWait) noWait = doesNotWait(h);
      if (!*noWait) return false;
      most = std::max<DWORD>(chunk / 2, 1);
      Sleep(chunk <= 4096 ? 1 : 0);
      continue;
    }
    data += written;
    size -= written;
    if (most < kMostPerWrite) most *= 2;
  }
  return true;
}

}  // namespace

void WriteStderr(std::span<const std::string_view> pieces) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;

  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // Converted a few kilobytes at a time in storage on the stack: an entry
    // quoting a worker's output may be gigabytes, and may be written when
    // memory has run out.
    WidenInParts wide;
    auto show = [h](std::wstring_view text) {
      while (!text.empty()) {
        DWORD written = 0;
        if (!WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0)
          return false;
        text.remove_prefix(written);
      }
      return true;
    };
    for (std::string_view p : pieces)
      while (!p.empty())
        if (!show(wide.Next(p))) return;
    show(wide.Finish());
    return;
  }

  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Joined without operator new, so that being short of memory costs the
  // single write rather than the entry.
  if (total <= kJoinLimit && pieces.size() > 1) {
    if (char* joined = static_cast<char*>(std::malloc(total))) {
      size_t at = 0;
      for (std::string_view p : pieces) {
        std::memcpy(joined + at, p.data(), p.size());
        at += p.size();
      }
      writeAll(h, joined, total);
      std::free(joined);
      return;
    }
  }
  // Piece after piece, up to the first that cannot be written: what would
  // follow it would read on as if nothing were missing.
  for (std::string_view p : pieces)
    if (!writeAll(h, p.data(), p.size())) return;
}
