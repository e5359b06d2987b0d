// A short pause: only POSIX specific code.
#include "pause.h"

#include <errno.h>
#include <time.h>

void PauseBriefly() {
  timespec t{0, 5 * 1000 * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}
