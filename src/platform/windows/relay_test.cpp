// Tests of the stop relay on Windows, in this process: the console's Ctrl+C
// sent to a console of our own while no child, one child or the next uses
// the relay. The children are scripted_child.
#include "relay.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"
#include "testing.h"
#include "windows/console.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedChild;
using testing_support::TempDir;
using testing_support::U8Path;

std::atomic<int> seen{0};

// Called before the relay's own handler (the handler added last is called
// first), and passes the event on to it.
BOOL WINAPI countCtrl(DWORD) {
  ++seen;
  return FALSE;
}

// Sends Ctrl+C to our console and returns once the relay has had it.
void sendCtrlC() {
  int before = seen.load();
  ASSERT_TRUE(SetConsoleCtrlHandler(countCtrl, TRUE));
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       seen.load() == before && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(seen.load(), before) << "the event did not arrive";
  // The relay's handler runs right after ours, on the same thread.
  std::this_thread::sleep_for(300ms);
  SetConsoleCtrlHandler(countCtrl, FALSE);
}

// One relay for several runs, one after another, with Ctrl+C at chosen
// points: a request before the first run is that run's (its child is ended
// before it runs), one between runs is no run's, and a run after a run
// starts its child as the first did.
TEST(StopRelayTest, WindowsOneRelayServesRunAfterRunAndARequestBetweenRunsGoesNowhere) {
  testing_support::UseOwnConsole();
  const std::string stopped = "start " + ScriptedChild() + ": a stop request came before the start";
  struct Case {
    const char* name;
    std::vector<const char*> steps;    // "run" for a run, "request" for Ctrl+C
    std::vector<std::string> reasons;  // of the runs, in order; empty: success
  } cases[] = {
      {"two runs", {"run", "run"}, {"", ""}},
      {"a request between two runs", {"run", "request", "run", "run"}, {"", "", ""}},
      {"a request before the first run", {"request", "run", "run"}, {stopped, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::StopRelay relay;
    size_t run = 0;
    for (const char* step : c.steps) {
      if (std::string(step) == "request") {
        sendCtrlC();
        continue;
      }
      SCOPED_TRACE("run " + std::to_string(run));
      TempDir tmp;
      std::string marker = tmp / "ran";
      process::Cmd cmd = process::Make({}, ScriptedChild(), {"touch", marker, "out", "done"});
      cmd.Relay = &relay;
      testing_support::RunResult r = testing_support::RunCaptured(cmd);
      ASSERT_LT(run, c.reasons.size());
      const std::string& want = c.reasons[run++];
      EXPECT_EQ(r.err.Message(), want);
      EXPECT_EQ(r.out, want.empty() ? "done" : "");
      EXPECT_EQ(std::filesystem::exists(U8Path(marker)), want.empty())
          << "the child ran, or did not run, against the reason";
    }
    EXPECT_EQ(run, c.reasons.size());
  }
}

// The console handler's decision for each event, before the child has
// joined the console (a stop request is then noted, so that the child is
// ended as it starts), after it when the child may have missed the request
// (the handler then ends the child) and after it when it had its own copy
// of the event. Ctrl+C and Ctrl+Break are answered at once;
// closing the console and shutting down are stop requests that hold the
// system's thread while the launcher waits and reports; a log-off, which
// the system sends for any user's, is no request at all: it is passed on at
// once, state untouched, to the next handler and in the end to the
// system's own.
TEST(StopRelayTest, WindowsConsoleEventsBeforeAsAndAfterTheChildJoinedTheConsole) {
  using process::EventAnswer;
  struct Case {
    const char* name;
    DWORD type;
    EventAnswer answer;
    bool request;  // a stop request: noted before the child joined, ends it just after
  } cases[] = {
      {"Ctrl+C", CTRL_C_EVENT, EventAnswer::kTaken, true},
      {"Ctrl+Break", CTRL_BREAK_EVENT, EventAnswer::kTaken, true},
      {"close", CTRL_CLOSE_EVENT, EventAnswer::kHold, true},
      {"log-off", CTRL_LOGOFF_EVENT, EventAnswer::kPassOn, false},
      {"shut-down", CTRL_SHUTDOWN_EVENT, EventAnswer::kHold, true},
  };
  // After the join, whether the child may have missed the request is the
  // question below.
  enum When { kJoining, kJustJoined, kOnTheConsole };
  auto name = [](EventAnswer a) {
    return a == EventAnswer::kPassOn ? "pass on" : a == EventAnswer::kTaken ? "taken" : "hold";
  };
  for (const Case& c : cases) {
    for (When when : {kJoining, kJustJoined, kOnTheConsole}) {
      SCOPED_TRACE(std::string(c.name) + (when == kJoining      ? ", child joining"
                                          : when == kJustJoined ? ", child may have missed it"
                                                                : ", child on the console"));
      std::atomic<int> phase{when == kJoining ? process::kWaiting : process::kStarted};
      bool (*missed)() = when == kJustJoined ? +[] { return true; } : +[] { return false; };
      process::EventTaken taken = process::TakeConsoleEvent(c.type, phase, missed);
      EXPECT_STREQ(name(taken.answer), name(c.answer));
      EXPECT_EQ(taken.endChild, c.request && when == kJustJoined);
      int want = when == kJoining ? (c.request ? process::kRequested : process::kWaiting)
                 : when == kJustJoined && c.request ? process::kEnding
                                                    : process::kStarted;
      EXPECT_EQ(phase.load(), want);
    }
  }
}

// A request that reaches the handler after the child was seen on the
// console may have been sent before the child joined: when the thread that
// the system made for it is no younger than that sight (the same tick of
// the clock included), or its age cannot be had. Never once the grace after
// the join has passed, whatever the clock says.
TEST(StopRelayTest, WindowsARequestMayHaveBeenMissedOnlyIfSentBeforeTheChildWasSeen) {
  const ULONGLONG seen = 133'000'000'000'000'000;  // a system time, in 100 ns units
  struct Case {
    const char* name;
    ULONGLONG sinceJoinMs, sentAt;
    bool missed;
  } cases[] = {
      {"sent before the child was seen", 3, seen - 10'000, true},
      {"sent in the same tick", 3, seen, true},
      {"sent after", 3, seen + 1, false},
      {"when it was sent is not known", 3, 0, true},
      {"sent before, at the end of the grace", process::kJoinGraceMs - 1, seen - 1, true},
      {"sent before, the grace over", process::kJoinGraceMs, seen - 1, false},
      {"the clock put back, the grace over", 60'000, seen - 10'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process::MayHaveMissed(c.sinceJoinMs, c.sentAt, seen), c.missed);
  }
}

}  // namespace
