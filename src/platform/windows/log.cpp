// The log sink: only Win32 specific code.
#include "log.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "utf.h"

Timestamp LocalTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return MakeTimestamp(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

namespace {

// Entries up to this size are joined into one buffer so they reach a file or
// pipe in a single WriteFile; larger ones (captured output of a worker) are
// written piece by piece rather than copied once more, and so are smaller
// ones while another thread joins an entry. The buffer is the program's
// own, had when it starts, as an entry may be written when memory has run
// out; untouched until the first entry, and no more of it than the largest
// entry joined, it costs no memory that is not used.
constexpr size_t kJoinLimit = 1 << 20;
char joinBuffer[kJoinLimit];
SRWLOCK joinLock = SRWLOCK_INIT;

// The most that one WriteFile is given. Its count is a DWORD, so an entry of
// 4 GiB or more needs several calls in any case; 1 GiB keeps each call well
// inside that and inside what a pipe or file write takes at once.
constexpr DWORD kMostPerWrite = 1u << 30;

// Whether `h` is a pipe. A write to a pipe that goes through but takes
// none of its bytes found it full and set not to wait (PIPE_NOWAIT): a pipe
// that waits returns only once it has taken the whole write. The pipe's own
// state is not asked: that needs the right to read its attributes, which a
// handle opened for writing alone may lack, and the entry must not be cut
// for it. The type needs no right at all.
bool isPipe(HANDLE h) { return GetFileType(h) == FILE_TYPE_PIPE; }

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
      if (!noWait) noWait = isPipe(h);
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

void WriteStderr(const EntryPieces& entry) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;

  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // Converted a few kilobytes at a time in storage on the stack: an entry
    // quoting a worker's output may be gigabytes.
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
    bool showing = true;
    entry.ForEach([&](std::string_view p) {
      while (showing && !p.empty()) showing = show(wide.Next(p));
    });
    if (showing) show(wide.Finish());
    return;
  }

  size_t total = 0, pieces = 0;
  entry.ForEach([&](std::string_view p) {
    total += p.size();
    ++pieces;
  });
  if (total <= kJoinLimit && pieces > 1 && TryAcquireSRWLockExclusive(&joinLock)) {
    size_t at = 0;
    entry.ForEach([&](std::string_view p) {
      std::memcpy(joinBuffer + at, p.data(), p.size());
      at += p.size();
    });
    writeAll(h, joinBuffer, total);
    ReleaseSRWLockExclusive(&joinLock);
    return;
  }
  // Piece after piece, up to the first that cannot be written: what would
  // follow it would read on as if nothing were missing.
  bool writing = true;
  entry.ForEach([&](std::string_view p) { writing = writing && writeAll(h, p.data(), p.size()); });
}
