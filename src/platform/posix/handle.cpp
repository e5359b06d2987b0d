// Owned descriptors: only POSIX specific code.
#include "handle.h"

#include <unistd.h>

namespace process {

void Fd::reset(int fd) {
  // Not retried on EINTR: on Linux the descriptor is gone whatever close
  // returns, and a second close could hit one that another thread opened.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

}  // namespace process
