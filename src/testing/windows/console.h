// What the Windows tests share beside testing.h: consoles of their own, and
// programs started on them with standard error on a handle of the test's.
#pragma once

#include <memory>
#include <string>

namespace testing_support {

// Gives this test program a console of its own, so that the console events
// it sends reach nobody else; a handler of its own (not the inheritable
// "ignore Ctrl+C" flag) keeps it alive. Its standard handles stay as they
// were.
void UseOwnConsole();

// A pseudo console that this test program is on while the object lives,
// in place of the console it had: unlike a console made by AllocConsole
// where there is no display (as under Wine without one), its screen can be
// written to and read back. A child started without console flags shares
// it. What it shows also leaves through its output pipe, which is drained
// here so that it never waits for a reader. Our standard handles stay as
// they were; a console of our own, if we had one, is made again afterwards
// (the one we had cannot be rejoined).
class PseudoConsole {
 public:
  PseudoConsole();
  ~PseudoConsole();
  PseudoConsole(const PseudoConsole&) = delete;
  PseudoConsole& operator=(const PseudoConsole&) = delete;

  // Whether the system has pseudo consoles (Windows 10 1809 and Server 2019
  // on); a test that needs one is skipped elsewhere, saying so.
  static bool Available();
  // Why a test that needs one is skipped without it.
  static const char* const kMissing;
  // Whether we are on it; when not, the reason has failed the test.
  bool Joined() const { return joined_; }
  // A new inheritable handle (a HANDLE, the caller's to close) to its
  // screen: CONOUT$.
  void* Screen() const;
  // The screen's characters, row after row, each row as wide as the screen.
  std::wstring Text() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool joined_ = false;
};

// Starts `program` with the command line `commandLine` in `dir` (empty:
// ours), standard input and output on the null device and standard error on
// the inheritable handle `stderrWrite`, on our console (or as the creation
// flags `flags` say: DETACHED_PROCESS for none); its process handle (a
// HANDLE, the caller's to close), or null when it did not start (the
// start's error is then the last error). A start that Wine itself failed is
// made again. With a `job`, the process is put into it before its first
// instruction, as a starter that keeps what it starts in a job does; one
// that cannot be put in is ended, and counts as not started.
void* StartWithStderr(const std::string& program, const std::string& commandLine, void* stderrWrite,
                      const std::string& dir = "", unsigned long flags = 0, void* job = nullptr);

}  // namespace testing_support
