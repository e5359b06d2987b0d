// The log sink: only POSIX specific code.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "log.h"

std::string LocalTimestamp() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void WriteStderr(std::span<const std::string_view> pieces) {
  // A reader that went away must cost us the entry, not the process: without
  // this, writing to a closed pipe kills the launcher before it can exit with
  // its own status.
  static const bool ignoringSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoringSigpipe;

  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces)
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});

  // One gathered write; a short write (a pipe that was nearly full, a huge
  // entry, more pieces than IOV_MAX) continues where it stopped.
  size_t first = 0;
  while (first < iov.size()) {
    int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = writev(2, &iov[first], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t done = static_cast<size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}
