// Owned handles: only Win32 specific code.
#include "handle.h"

namespace process {

Handle& Handle::operator=(Handle&& o) noexcept {
  reset();
  h_ = std::exchange(o.h_, nullptr);
  return *this;
}

void Handle::reset() {
  if (h_ != nullptr) CloseHandle(h_);
  h_ = nullptr;
}

}  // namespace process
