// Tests of the text that tells how a started child's run ended, the same on
// both platforms: the outcome first, then each failure in draining the
// output, and the first failure's code.
#include "outcome.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

namespace {

using process::Outcome;

#ifdef _WIN32
const int kDenied = ERROR_ACCESS_DENIED, kAborted = ERROR_OPERATION_ABORTED,
          kNoData = ERROR_NO_DATA;
#else
const int kDenied = ECHILD, kAborted = EIO, kNoData = EINVAL;
#endif

TEST(OutcomeTest, ReasonNamesTheOutcomeThenEachFailureInDraining) {
  const std::string denied = SystemMessage(kDenied), aborted = SystemMessage(kAborted),
                    noData = SystemMessage(kNoData);
  const Outcome::End exited = Outcome::End::kExited, signalled = Outcome::End::kSignalled,
                     unknown = Outcome::End::kUnknown;
  struct Case {
    Outcome o;
    std::string reason;  // empty for success
    int code;
  } cases[] = {
      {{exited, 0, nullptr, {0, 0}, 0}, "", 0},
      {{exited, 3, nullptr, {0, 0}, 0}, "exit status 3", 0},
      {{exited, 65535, nullptr, {0, 0}, 0}, "exit status 65535", 0},
      {{exited, 0xC0000005, nullptr, {0, 0}, 0}, "exit status 0xc0000005", 0},
      {{signalled, 9, "killed", {0, 0}, 0}, "signal: killed", 0},
      {{signalled, 34, nullptr, {0, 0}, 0}, "signal: signal 34", 0},
      {{unknown, static_cast<unsigned long>(kDenied), nullptr, {0, 0}, 0},
       "waiting for the exit failed: " + denied,
       kDenied},
      // Output that could not be read whole fails the run, whatever its code.
      {{exited, 0, nullptr, {kAborted, 0}, 0},
       "exit status 0; reading stdout failed: " + aborted,
       kAborted},
      {{exited, 0, nullptr, {0, kNoData}, 0},
       "exit status 0; reading stderr failed: " + noData,
       kNoData},
      {{exited, 0xC0000005, nullptr, {kAborted, kNoData}, 0},
       "exit status 0xc0000005; reading stdout failed: " + aborted +
           "; reading stderr failed: " + noData,
       kAborted},
      {{exited, 3, nullptr, {0, 0}, kNoData},
       "exit status 3; waiting for output failed: " + noData,
       kNoData},
      {{exited, 0, nullptr, {0, 0}, kNoData},
       "exit status 0; waiting for output failed: " + noData,
       kNoData},
      // An exit that could not be had does not hide what was lost of the
      // output, and its own failure comes first.
      {{unknown, static_cast<unsigned long>(kDenied), nullptr, {0, kNoData}, kAborted},
       "waiting for the exit failed: " + denied + "; reading stderr failed: " + noData +
           "; waiting for output failed: " + aborted,
       kDenied},
      // A stop request that could not be carried out fails even a run that
      // exited with 0, and comes last.
      {{exited, 0, nullptr, {0, 0}, 0, kDenied},
       "exit status 0; the stop request could not be carried out: " + denied,
       kDenied},
      {{exited, 3, nullptr, {kAborted, 0}, 0, kDenied},
       "exit status 3; reading stdout failed: " + aborted +
           "; the stop request could not be carried out: " + denied,
       kAborted},
  };
  for (const Case& c : cases) {
    Error::Draft draft(process::ReasonCapacity("bins/e1/worker"));
    Error e = process::Reason(c.o, draft);
    EXPECT_EQ(e.Message(), c.reason);
    EXPECT_EQ(static_cast<bool>(e), !c.reason.empty()) << c.reason;
    EXPECT_EQ(e.Code(), c.code) << c.reason;
  }
}

TEST(OutcomeTest, StartFailedNamesThePathAndTheStep) {
  Error e = process::StartFailed("bins/e 1/worker", "pipe", kDenied);
  EXPECT_EQ(e.Message(), "start bins/e 1/worker: pipe: " + SystemMessage(kDenied));
  EXPECT_EQ(e.Code(), kDenied);
}

}  // namespace
