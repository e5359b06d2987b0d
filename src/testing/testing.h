// Helpers shared by the tests: temporary directories, files, and running the
// programs that the build made.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "subprocess.h"

namespace testing_support {

// A UTF-8 path as a filesystem path (on Windows the narrow constructor would
// take the ANSI code page), and back.
std::filesystem::path U8Path(std::string_view utf8);
std::string U8String(const std::filesystem::path& p);

// A new empty directory under the system's temporary directory, removed with
// everything in it when the object goes.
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

void WriteFile(const std::string& path, std::string_view contents);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);

// The directory that holds the built programs (the running test's own).
std::string BinDir();
// A built program by its base name: BinDir() + name + ".exe" on Windows.
std::string BuiltProgram(std::string_view name);

// Outcome of running a program to its end.
struct RunResult {
  Error err;        // empty for exit code 0, else the facility's reason
  std::string out;  // standard output
  std::string errOut;  // standard error
};

// Runs `cmd` to its end with both streams captured into new buffers.
RunResult RunCaptured(process::Cmd& cmd);

// Runs `program` with the argument list `argv` (its first element is what
// the program sees as its own name), in `dir` (empty: ours), standard input
// from the null device or `stdinFile`, with the environment `env` ("NAME=value"
// entries, the whole environment; unset: ours).
RunResult Run(const std::string& program, std::vector<std::string> argv, const std::string& dir = "",
              const std::string& stdinFile = "",
              std::optional<std::vector<std::string>> env = std::nullopt);

// The lines of `text`, without their "\n"; a last line without one counts.
std::vector<std::string> SplitLines(const std::string& text);

// A thread that calls `cancel` once the file `marker` exists (and a moment
// later, so that it hits a child that is running), or after a minute.
std::thread CancelOnceExists(const std::string& marker, std::function<void()> cancel);

}  // namespace testing_support
