// Child processes: start a program with an argument list, feed its standard
// input from the null device (or a file), drain its standard output and error
// into in-memory buffers at the same time, and wait for it to exit and for
// both streams to reach their end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.h"
#include "context.h"
#include "error.h"

namespace process {

class StopRelay;

// The description of one child process. Fill it in (or use Make), then Run.
class Cmd {
 public:
  // The program to start. Used as it stands: any lookup happened in Make.
  std::string Path;
  // The argument list, the program's own name first.
  std::vector<std::string> Args;
  // "NAME=value" entries; unset means the caller's environment. On Windows a
  // name given more than once (compared without letter case) is passed once,
  // with its last value, and SYSTEMROOT is added from the caller when missing.
  std::optional<std::vector<std::string>> Env;
  // The child's current directory; empty means the caller's.
  std::string Dir;
  // A file to read standard input from; empty means the null device.
  std::string StdinFile;
  // Where standard output and standard error go; null means the null device.
  std::shared_ptr<ByteBuffer> Stdout;
  std::shared_ptr<ByteBuffer> Stderr;
  // Cancelling it kills the child (an already cancelled one starts nothing).
  Context Ctx;
  // Why the lookup of the program in Make failed; Run reports it.
  Error LookErr;
  // When set, the stop requests that this relay holds back reach this child
  // (see StopRelay). At most one run at a time may use a relay.
  StopRelay* Relay = nullptr;
  // When set, called once on the calling thread as soon as the child exists,
  // before its output is read: what the caller held only for the way to the
  // start can be given back there. It must not fail.
  void (*OnStarted)() = nullptr;

  // Starts the child and waits until it has exited and both of its output
  // streams have ended. Empty when it exited with code 0; otherwise the
  // reason: "exit status N" ("exit status 0x..." in lower-case hex for
  // Windows codes of 65536 and above), "signal: NAME" for a POSIX child killed
  // by a signal, "start PATH: <system message>" when it could not start
  // ("start PATH: STEP: <system message>" when a step before the program's
  // own loading failed), or the context's error when it was cancelled before
  // the start. A read or a poll of its output that failed is added to the
  // reason ("exit status 0" when it exited with 0), as in "exit status 3;
  // reading stdout failed: <system message>" or, on POSIX where poll itself
  // failed, "; waiting for output failed: ..."; a wait that failed is
  // "waiting for the exit failed: <system message>".
  // On POSIX it first makes SIGCHLD leave the child to us, for the whole
  // process: an ignored SIGCHLD is put back to its default, and SA_NOCLDWAIT
  // is cleared from a handler, which stays. The system would otherwise reap
  // the child itself, and its exit could not be had.
  Error Run();

  // One line: the program path, then each further argument after one blank,
  // without quoting. After a failed lookup, the argument list joined by blanks.
  std::string String() const;
};

// Stop requests while a child runs: on POSIX the signals SIGINT, SIGTERM,
// SIGHUP and SIGQUIT; on Windows the console's Ctrl+C, Ctrl+Break and close
// events (and the log-off and shut-down events a service gets).
//
// While a StopRelay lives, such a request does not end this process. Its
// owner runs a child with Cmd::Relay pointing here, waits for it as usual and
// reports how it ended. The child gets each request exactly once:
// - POSIX: a signal sent to this process alone is passed on to the child as
//   the same signal. One that the terminal sent to its foreground process
//   group (Ctrl+C, Ctrl+\) has reached the child already and is not sent
//   again. One that comes before the child runs is passed on as soon as it
//   does. A signal that was ignored when the relay was made stays ignored
//   and is not passed on; one that was blocked in the thread that made it is
//   unblocked there while the relay lives.
// - Windows: Ctrl+C and Ctrl+Break reach every process on the console, the
//   child included; the close and shut-down events hold this process for as
//   long as the system lets it wait. A log-off, sent to a service's console
//   processes whenever any user logs off, is no stop request: it is passed
//   on at once. One that comes before the child has joined the console
//   (which it does while the system sets it up) could have missed it: the
//   child is ended as it starts, and Run reports "start PATH: a stop request
//   came before the start". Where it cannot be ended, it runs on, and the
//   reason for its outcome ends with "; the stop request could not be
//   carried out: <message>".
// A relay serves one run after another: what comes from the relay's making,
// or from a later run's start, is that run's. A request that comes after a run's
// child has ended reaches no process (on POSIX, between the child's exit and
// its reaping it goes to the exited child, which cannot act on it), and one
// that comes between two runs goes nowhere. Only one relay may live at a
// time. On POSIX the process's other threads, if any, must block these
// signals, and nothing else in the process may reap the child (a wait for
// any child): its pid could then go to another process while the relay
// still holds it.
class StopRelay {
 public:
  StopRelay();
  ~StopRelay();
  StopRelay(const StopRelay&) = delete;
  StopRelay& operator=(const StopRelay&) = delete;
};

// A description for program `name` with the argument list `name` + `args`,
// stdio on the null device, the caller's environment and directory.
// A bare name is looked up on PATH (on Windows with the PATHEXT extensions);
// the current directory is never searched implicitly. A name with a
// directory part is used as given.
Cmd Make(Context ctx, std::string_view name, std::vector<std::string> args);

// The lookup that Make performs: the program's path, or why none was found.
Result<std::string> LookPath(std::string_view name);

// The reason text for exit code `code` of a child: "exit status N", or on
// Windows "exit status 0x<hex>" for codes of 65536 and above.
std::string ExitStatusText(unsigned long code);

// The Windows command line for `args`, by the quoting rules that
// CommandLineToArgvW and the C runtime undo: an empty argument becomes "",
// one with a blank or tab is enclosed in double quotes, a double quote is
// preceded by a backslash with the backslashes before it doubled, and in an
// enclosed argument the trailing backslashes are doubled. Nothing else changes.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace process
