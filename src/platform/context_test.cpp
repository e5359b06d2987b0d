// Tests of cancellation contexts: when watchers run, and the context's error.
#include "context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "testing.h"

namespace {

TEST(Context, BackgroundIsNeverCancelled) {
  Context ctx;
  EXPECT_FALSE(ctx.CanBeCancelled());
  EXPECT_FALSE(ctx.Err());
  int runs = 0;
  {
    Context::Watch w = ctx.OnCancel([&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

TEST(Context, OnCancelRunsOnceOnCancel) {
  auto [ctx, cancel] = Context::WithCancel();
  EXPECT_TRUE(ctx.CanBeCancelled());
  int first = 0, second = 0;
  Context::Watch w1 = ctx.OnCancel([&] { ++first; });
  Context::Watch w2 = ctx.OnCancel([&] { ++second; });
  EXPECT_FALSE(ctx.Err());
  EXPECT_EQ(first, 0);

  cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err().Message(), "context canceled");

  cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // Copies of the context see the same state.
  Context copy = ctx;
  EXPECT_EQ(copy.Err().Message(), "context canceled");
}

TEST(Context, OnCancelRunsAtOnceWhenAlreadyCancelled) {
  auto [ctx, cancel] = Context::WithCancel();
  cancel();
  int runs = 0;
  Context::Watch w = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, DestroyedWatchDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel();
  int gone = 0, kept = 0;
  {
    Context::Watch w = ctx.OnCancel([&] { ++gone; });
  }
  Context::Watch keep = ctx.OnCancel([&] { ++kept; });
  cancel();
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(kept, 1);
}

TEST(Context, MovedWatchStaysRegistered) {
  auto [ctx, cancel] = Context::WithCancel();
  int runs = 0;
  std::optional<Context::Watch> target;
  {
    Context::Watch w = ctx.OnCancel([&] { ++runs; });
    target.emplace(std::move(w));
  }  // the moved-from watch is destroyed here
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, CancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel();
  std::atomic<int> ranOn{0};
  std::atomic<int> cancelling{0};
  Context::Watch w = ctx.OnCancel([&] { ranOn = cancelling.load(); });
  // Captured by an init-capture: clang before 16 cannot capture a
  // structured binding, which C++20 allows.
  testing_support::Thread t([&, &cancel = cancel] {
    cancelling = 1;
    cancel();
  });
  t.Join();
  // The cancel has returned, so the function has run by now or never will,
  // and on the cancelling thread.
  EXPECT_EQ(ranOn, 1);
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
}

// Destroying a watch while its function runs waits for the function, so the
// function may use the destroyer's locals.
TEST(Context, DestroyingWatchWaitsForRunningCall) {
  auto [ctx, cancel] = Context::WithCancel();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto watch = std::make_unique<Context::Watch>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  }));
  testing_support::Thread t(cancel);
  // Bounded, so that a watch that never runs fails instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!started) {
    t.Join();
    FAIL() << "the watch did not run on cancel";
  }
  watch.reset();
  EXPECT_TRUE(finished) << "the watch was destroyed while its function still ran";
  t.Join();
}

}  // namespace
