// Helpers shared by the tests: temporary directories, files, and running the
// programs that the build made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "subprocess.h"

namespace testing_support {

// The platform's line end of log entries, path separator and program suffix,
// as the tests expect them (stated here, not taken from the product).
#ifdef _WIN32
inline constexpr bool kWindows = true;
inline const std::string kLineEnd = "\r\n";
inline constexpr char kSep = '\\';
#else
inline constexpr bool kWindows = false;
inline const std::string kLineEnd = "\n";
inline constexpr char kSep = '/';
#endif
inline const std::string kExe = EXE_SUFFIX;

// Whether this is a sanitizer build, whose shadow memory takes far more
// address space than a test's limit on it leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
inline constexpr bool kSanitizedBuild =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A UTF-8 path as a filesystem path (on Windows the narrow constructor would
// take the ANSI code page), and back.
std::filesystem::path U8Path(std::string_view utf8);
std::string U8String(const std::filesystem::path& p);

// A new empty directory under the system's temporary directory, removed with
// everything in it when the object goes. When none can be made, the
// constructor throws the reason, which fails the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Full path, UTF-8, with the platform's separators.
  const std::string& Path() const { return path_; }
  // Path() joined with `rel` ("/" in `rel` is accepted on every platform).
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// A new directory under `base` whose full path has exactly `length`
// characters (elements of "x" up to 100 long).
std::string DirOfLength(const TempDir& base, size_t length);

void WriteFile(const std::string& path, std::string_view contents);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);

// The directory that holds the built programs (the running test's own).
std::string BinDir();
// A built program by its base name: BinDir() + name + ".exe" on Windows.
std::string BuiltProgram(std::string_view name);
// The process tests' helper child (programs/scripted_child.cpp).
std::string ScriptedChild();
// A copy of the built program `name` at `to`, executable by its owner.
void CopyProgram(std::string_view name, const std::string& to);

// Whether this is a Windows build running under Wine.
bool RunningUnderWine();

// Whether the last of a launcher's log entries (messages, as SplitEntries
// gives them) tells of a worker that Wine itself failed to start: now and
// then a new process dies in Wine's own set-up, before any code of the
// program runs, and CreateProcessW reports ERROR_INTERNAL_ERROR. Only the
// whole entry of such a start counts: "Worker failed: Command <path>[ <args>].
// Err: start <path>: <that error's message>. Stdout: . Stderr: ", with no
// step of the launcher's named before the message, nothing read, and no
// read that failed. Always false elsewhere.
bool WineFailedAStart(const std::vector<std::string>& entries);

// Whether `reason`, the outcome of running `program`, tells that Wine
// itself failed to start that program: the same failure, met by the tests'
// own start of a program ("start <program>: <ERROR_INTERNAL_ERROR's
// message>", no step named). Always false elsewhere.
bool WineFailedToStart(const std::string& reason, const std::string& program);

// Makes a symbolic link at `link` to `target`; gives why not when the system
// refuses or claims success without making a link (Wine 8 reports success
// for CreateSymbolicLinkW but makes none), else an empty text.
std::string MakeSymlink(const std::string& target, const std::string& link, bool toDirectory);

// A literal's bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// Equality of two byte strings that may be megabytes long: on a mismatch it
// tells the sizes and the first differing offset instead of printing both.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

// Outcome of running a program to its end.
struct RunResult {
  Error err;           // empty for exit code 0, else the facility's reason
  std::string out;     // standard output
  std::string errOut;  // standard error
};

// Runs `cmd` to its end with both streams captured into new buffers.
RunResult RunCaptured(process::Cmd& cmd);

// Runs `program` with the argument list `argv` (its first element is what
// the program sees as its own name), in `dir` (empty: ours), standard input
// from the null device or `stdinFile`, with the environment `env` ("NAME=value"
// entries, the whole environment; unset: ours).
RunResult Run(const std::string& program, std::vector<std::string> argv,
              const std::string& dir = "", const std::string& stdinFile = "",
              std::optional<std::vector<std::string>> env = std::nullopt);

// The lines of `text`, without their "\n"; a last line without one counts.
std::vector<std::string> SplitLines(const std::string& text);

// Sends this process's standard output (1) or standard error (2) to a file
// while it lives; Finish() restores the stream and gives what was written.
class StreamCapture {
 public:
  explicit StreamCapture(int stream);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string Finish();

 private:
  void restore();

  int stream_;
  TempDir dir_;
  std::string file_;
  bool restored_ = false;
#ifdef _WIN32
  void* saved_ = nullptr;   // HANDLE
  void* handle_ = nullptr;  // HANDLE
#else
  int saved_ = -1;
#endif
};

// A thread of the test's own, running `body` from its making; joined when
// the object goes, or by Join. (The Windows build's threads model has no
// std::thread.)
class Thread {
 public:
  explicit Thread(std::function<void()> body);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&&) = delete;
  ~Thread();
  // Waits for the thread's end.
  void Join();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A thread that calls `cancel` once the file `marker` exists (and a moment
// later, so that it hits a child that is running), or after a minute.
Thread CancelOnceExists(const std::string& marker, std::function<void()> cancel);

// The test's side of the fault injector's holds (faults.h, the action
// "hold"): a program run with TEST_FAULTS_REPORT=`report` and
// TEST_FAULTS_RELEASE=`releaseDir` holds a call until the test releases it.
class Holds {
 public:
  Holds(std::string report, std::string releaseDir)
      : report_(std::move(report)), releaseDir_(std::move(releaseDir)) {}
  // The environment entries that give the program the report and the
  // release directory.
  std::vector<std::string> Env() const;
  // Waits up to `limit` until the report has "held <call> <occurrence>"; a
  // failure names `stage` and what it waited for.
  ::testing::AssertionResult Await(
      std::string_view call, unsigned long occurrence, std::string_view stage,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The same for the first held occurrence of `call`, whichever it is,
  // given in `occurrence`.
  ::testing::AssertionResult AwaitFirst(
      std::string_view call, unsigned long& occurrence, std::string_view stage,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits up to `limit` until the report has the line `line` (as "console 0
  // 1", a console handler's answer); a failure names `stage`.
  ::testing::AssertionResult AwaitLine(
      std::string_view line, std::string_view stage,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Lets the held occurrence of `call` go on to the real call.
  void Release(std::string_view call, unsigned long occurrence) const;

 private:
  std::string report_, releaseDir_;
};

}  // namespace testing_support
