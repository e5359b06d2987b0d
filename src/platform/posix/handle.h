// Owned descriptors and handles of the child-process units: closed when their
// owner goes, so no early return of a start or a run leaks one; moved but
// never copied.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <utility>

namespace process {

#ifdef _WIN32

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

 private:
  HANDLE h_ = nullptr;
};

#else

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

#endif

}  // namespace process
