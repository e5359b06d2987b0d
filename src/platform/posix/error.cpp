// Error values: only POSIX specific code.
#include "error.h"

#include <string.h>

// strerror texts have neither a full stop nor a place for a name.
std::string SystemMessage(int code, std::string_view) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}

void AppendSystemMessage(FixedText& out, int code, std::string_view) {
  char buf[256];
  out << strerror_r(code, buf, sizeof buf);
}
