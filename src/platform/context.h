// Cancellation contexts for long-running operations such as child processes.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "error.h"

class Context {
  struct State;

 public:
  // A context that is never cancelled; watching it costs nothing.
  Context() = default;

  // A new context and the function that cancels it (safe to call repeatedly
  // and from any thread).
  static std::pair<Context, std::function<void()>> WithCancel();

  bool CanBeCancelled() const { return state_ != nullptr; }
  // Empty until the context is cancelled; then "context canceled".
  Error Err() const;

  // While the returned value lives, `onCancel` runs once when the context is
  // cancelled (on the cancelling thread, or at once if it already is). Its
  // destruction waits for a call in progress, so `onCancel` may refer to the
  // caller's locals.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) noexcept;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class Context;
    std::shared_ptr<Context::State> ctx_;
    size_t id_ = 0;
  };
  Watch OnCancel(std::function<void()> onCancel) const;

 private:
  std::shared_ptr<State> state_;
  friend class Watch;
};
