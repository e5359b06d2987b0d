// The log sink: only POSIX specific code.
#include "log.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "pause.h"

Timestamp LocalTimestamp() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  Timestamp stamp;
  int n = snprintf(stamp.text, sizeof stamp.text, "%04d/%02d/%02d %02d:%02d:%02d ",
                   t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  stamp.size = std::min(static_cast<size_t>(std::max(n, 0)), sizeof stamp.text - 1);
  return stamp;
}

namespace {

// Waits until standard error can take more; false when that cannot be
// waited for.
bool waitWritable() {
  for (;;) {
    pollfd p{2, POLLOUT, 0};
    if (poll(&p, 1, -1) >= 0) return true;
    if (errno == EAGAIN || errno == ENOMEM) {
      PauseBriefly();
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

void WriteStderr(std::span<const std::string_view> pieces) {
  // A reader that went away must cost us the entry, not the process: without
  // this, writing to a closed pipe kills the launcher before it can exit with
  // its own status. Child processes still start with the disposition that
  // this process was started with (see the process starter).
  static const bool ignoringSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoringSigpipe;

  // Gathered writes from an array on the stack, as the entry may be the
  // report that memory ran out: one write for up to IOV_MAX pieces. A short
  // write (a pipe that was nearly full, a huge entry) continues where it
  // stopped.
  iovec iov[IOV_MAX];
  size_t next = 0;
  while (next < pieces.size()) {
    size_t count = 0;
    for (; next < pieces.size() && count < IOV_MAX; ++next)
      if (!pieces[next].empty())
        iov[count++] = iovec{const_cast<char*>(pieces[next].data()), pieces[next].size()};
    size_t first = 0;
    while (first < count) {
      ssize_t n = writev(2, &iov[first], static_cast<int>(count - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        // A non-blocking standard error (left so by an event loop of the
        // process that started us) whose reader is slower than we are:
        // wait until it takes more, then go on where the write stopped.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) continue;
        return;
      }
      size_t done = static_cast<size_t>(n);
      while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }
}
