// Owned handles of the child-process units: closed when their owner goes, so
// no early return of a start or a run leaks one; moved but never copied.
#pragma once

#include <windows.h>

#include <utility>

namespace process {

// An owned kernel handle; INVALID_HANDLE_VALUE is taken for none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  // Closes the handle now.
  void reset();
  // Gives the handle up without closing it: the process's end closes it.
  void leave() { h_ = nullptr; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace process
