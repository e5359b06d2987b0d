// Test helpers: only POSIX specific code.
#include "testing.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace testing_support {

bool RunningUnderWine() { return false; }

bool WineFailedAStart(const std::vector<std::string>&) { return false; }

bool WineFailedToStart(const std::string&, const std::string&) { return false; }

StreamCapture::StreamCapture(int stream) : stream_(stream), file_(dir_ / "captured.txt") {
  std::fflush(stream == 1 ? stdout : stderr);
  saved_ = dup(stream);
  int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << file_;
  dup2(fd, stream);
  close(fd);
}

void StreamCapture::restore() {
  if (restored_) return;
  restored_ = true;
  std::fflush(stream_ == 1 ? stdout : stderr);
  dup2(saved_, stream_);
  close(saved_);
}

std::string MakeSymlink(const std::string& target, const std::string& link, bool) {
  if (symlink(target.c_str(), link.c_str()) != 0) return "symlink: errno " + std::to_string(errno);
  return "";
}

struct Thread::Impl {
  std::thread thread;
};

Thread::Thread(std::function<void()> body) : impl_(new Impl{std::thread(std::move(body))}) {}

Thread::Thread(Thread&& o) noexcept : impl_(std::move(o.impl_)) {}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (impl_ && impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace testing_support
