// How a run whose child was started ended, and the text that tells it, for
// both platforms' child-process units alike. Once a child runs, nothing may
// fail for want of memory: the outcome is kept as plain values, and its text
// is written into an error drafted before the start.
#pragma once

#include <string_view>

#include "error.h"

namespace process {

struct Outcome {
  enum class End {
    kExited,     // `value` is the exit code
    kSignalled,  // `value` is the signal's number, `signalName` its name (POSIX)
    kUnknown,    // no wait could tell: `value` is the failed wait's error
  };
  End end = End::kExited;
  unsigned long value = 0;
  const char* signalName = nullptr;  // null: "signal N"
  // The first failure to read standard output and standard error; 0: none.
  int readErr[2] = {0, 0};
  // A wait for output that failed for good (POSIX, where the streams are
  // then read without one); 0: none.
  int pollErr = 0;
  // A stop request that the child may have missed, which ending it could
  // not carry out: the error of the last try (Windows); 0: none.
  int stopErr = 0;
};

// The reason for `o`, written into `draft`: empty only when the child exited
// with code 0 and its output was read whole, as a run that lost output
// failed whatever its code. Otherwise "exit status N", "signal: NAME" or,
// when the exit could not be had, "waiting for the exit failed: <message>";
// then for each failure in draining the output "; reading stdout failed:
// <message>", "; reading stderr failed: <message>", "; waiting for output
// failed: <message>", in that order, and "; the stop request could not be
// carried out: <message>" for a stop that failed (which makes even a child
// that exited with code 0 a failure). The error's code is the first failure's.
// Allocates nothing.
Error Reason(const Outcome& o, Error::Draft& draft);

// Room enough for any reason that a run of `path` is given after its start:
// the draft's capacity.
size_t ReasonCapacity(std::string_view path);

// "exit status N", in hexadecimal ("exit status 0x...") for codes of 65536
// and above.
void AppendExitStatus(FixedText& out, unsigned long code);

// "start PATH: STEP: <system message>": a step of starting `path` failed.
void AppendStartFailed(FixedText& out, std::string_view path, std::string_view step, int code);
Error StartFailed(std::string_view path, std::string_view step, int code);

}  // namespace process
