// Cancellation contexts: only truly operating-system-independent code.
#include "context.h"

#include <map>
#include <mutex>

#include "lock.h"

struct Context::State {
  Lock mu;
  bool cancelled = false;
  size_t nextId = 1;
  std::map<size_t, std::function<void()>> watchers;
};

std::pair<Context, std::function<void()>> Context::WithCancel() {
  Context ctx;
  ctx.state_ = std::make_shared<State>();
  std::function<void()> cancel = [state = ctx.state_] {
    // Watchers run under the lock, so a Watch being destroyed waits for them.
    std::lock_guard<Lock> lock(state->mu);
    if (state->cancelled) return;
    state->cancelled = true;
    for (auto& [id, fn] : state->watchers) fn();
    state->watchers.clear();
  };
  return {std::move(ctx), std::move(cancel)};
}

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard<Lock> lock(state_->mu);
  return state_->cancelled ? Error("context canceled") : Error();
}

Context::Watch Context::OnCancel(std::function<void()> onCancel) const {
  Watch w;
  if (!state_) return w;
  {
    std::lock_guard<Lock> lock(state_->mu);
    if (!state_->cancelled) {
      w.ctx_ = state_;
      w.id_ = state_->nextId++;
      state_->watchers.emplace(w.id_, std::move(onCancel));
      return w;
    }
  }
  onCancel();
  return w;
}

Context::Watch::Watch(Watch&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Watch::~Watch() {
  if (!ctx_) return;
  std::lock_guard<Lock> lock(ctx_->mu);
  ctx_->watchers.erase(id_);
}
