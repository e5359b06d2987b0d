// The log sink: only POSIX specific code.
#include "log.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>

#include "pause.h"

Timestamp LocalTimestamp() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return MakeTimestamp(static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                       static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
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

// Writes `count` pieces of `iov` whole, going on where a short write (a pipe
// that was nearly full, a huge entry) stopped; false when standard error
// takes no more.
bool writeAll(iovec* iov, size_t count) {
  size_t first = 0;
  while (first < count) {
    ssize_t n = writev(2, &iov[first], static_cast<int>(count - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking standard error (left so by an event loop of the
      // process that started us) whose reader is slower than we are: wait
      // until it takes more, then go on where the write stopped.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) continue;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace

void WriteStderr(const EntryPieces& entry) {
  // A reader that went away must cost us the entry, not the process: without
  // this, writing to a closed pipe kills the launcher before it can exit with
  // its own status. Child processes still start with the disposition that
  // this process was started with (see the process starter).
  static const bool ignoringSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoringSigpipe;

  // Gathered writes from an array on the stack: one write for up to IOV_MAX
  // pieces.
  iovec iov[IOV_MAX];
  size_t count = 0;
  bool writing = true;
  entry.ForEach([&](std::string_view p) {
    if (!writing) return;
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    if (count == IOV_MAX) {
      writing = writeAll(iov, count);
      count = 0;
    }
  });
  if (writing && count > 0) writeAll(iov, count);
}
