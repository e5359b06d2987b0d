// An installation of the built launcher for end-to-end tests: a copy of the
// launcher in a temporary directory beside "bins", whose epochs hold copies of
// a test worker; one run of that launcher; and its log split into entries.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing.h"

namespace testing_support {

inline const std::string kLauncher = "launcher" + kExe;
inline const std::string kWorker = "worker" + kExe;

// `rel` with "/" turned into the platform's separator.
std::string Native(std::string_view rel);

// The worker's path as the launcher names it, relative to the installation.
std::string WorkerPath(std::string_view epoch);

// A log entry's message: `message` and the line end.
std::string Entry(std::string_view message);

// Our own environment with `overrides` ("NAME=value") replacing the entries
// of the same names.
std::vector<std::string> Environment(const std::vector<std::string>& overrides);

// Splits the log into the messages of its entries (the text after each
// timestamp, line end included). An entry starts at the beginning and after
// any line feed that a timestamp follows; the worker output that the tests
// have it write never looks like one.
::testing::AssertionResult SplitEntries(const std::string& log, std::vector<std::string>& entries);

// What the reporting worker wrote of itself (programs/reporting_worker.cpp).
struct Report {
  unsigned long pid = 0;
  std::string exe;
  std::string cwd;
  std::optional<std::string> probe;
  std::string stdinBytes;
  std::vector<std::string> args;
  // POSIX: what it started with, as lists of decimal numbers separated by
  // blanks: the signals ignored, the signals blocked, the descriptors above 2.
  std::string ignored, blocked, fds;
  // Windows: its console, "none" or "window N" or "no window N" (N processes
  // on it).
  std::string console;
};

// The report at `path`; unset when there is none (the worker did not run).
std::optional<Report> ReadReport(const std::string& path);

// How the launcher is started. Relative paths use "/" and are made native.
struct Launch {
  // The launcher's first argument; unset: its full path.
  std::optional<std::string> argv0;
  // The launcher's further arguments, for the worker.
  std::vector<std::string> args;
  // The current directory to start in, relative to the temporary root that
  // holds the installation; unset: the installation directory.
  std::optional<std::string> from;
  // Environment entries to set on top of ours, or in place of it.
  std::vector<std::string> env;
  bool envAlone = false;
  // Standard input; empty: the null device.
  std::string stdinFile;
  // How long the launcher may take: past it, it is killed (and the worker
  // with it, as with any launcher killed) and the outcome says so. Zero: no
  // limit.
  std::chrono::seconds limit{0};

  Launch& Argv0(std::optional<std::string> v) {
    argv0 = std::move(v);
    return *this;
  }
  Launch& Args(std::vector<std::string> v) {
    args = std::move(v);
    return *this;
  }
  Launch& From(std::optional<std::string> v) {
    from = std::move(v);
    return *this;
  }
  Launch& Env(std::vector<std::string> v) {
    env = std::move(v);
    return *this;
  }
  // The launcher's whole environment: `v` and nothing of ours.
  Launch& EnvAlone(std::vector<std::string> v) {
    env = std::move(v);
    envAlone = true;
    return *this;
  }
  Launch& Stdin(std::string v) {
    stdinFile = std::move(v);
    return *this;
  }
  Launch& Limit(std::chrono::seconds v) {
    limit = v;
    return *this;
  }
};

struct Outcome {
  int status = -1;         // exit status; -1 when it did not simply exit
  std::string statusText;  // the reason when it did not exit with 0
  std::string out;         // the launcher's standard output
  std::string log;         // its standard error, whole
  std::vector<std::string> entries;
  bool hung = false;  // killed at the end of its time limit
};

enum class Kind {
  Unverified,     // an epoch with a worker, no marker
  Verified,       // an epoch with a worker and a marker file
  VerifiedByDir,  // an epoch with a worker and a marker directory
  File,           // a plain file in "bins"
};

class Installation {
 public:
  // Directory `name` (relative to a new temporary root) with a copy of the
  // built program `launcher` in it, as the launcher; its epochs get copies of
  // the built program `worker`.
  explicit Installation(std::string_view name = "install",
                        std::string_view worker = "reporting_worker",
                        std::string_view launcher = "launcher");

  const std::string& Dir() const { return dir_; }
  const TempDir& Root() const { return root_; }
  std::string Launcher() const { return Path(kLauncher); }
  // A path inside the installation.
  std::string Path(std::string_view rel) const { return root_ / (Rel() + "/" + std::string(rel)); }

  // Adds "bins/<name>" of the given kind.
  Installation& Add(std::string_view name, Kind kind);

  // A copy of the worker at `rel` (relative to the temporary root when
  // `inRoot`, else to the installation).
  void AddWorker(const std::string& rel, bool inRoot = false) const;

  // Runs the launcher to its end; checks that its log is made of entries and
  // that it wrote nothing to its standard output. Under Wine a run whose
  // worker Wine failed to start is made again, up to twice.
  Outcome Run(const Launch& l = {}) const;

  // What the reporting worker wrote of itself into the installation
  // directory, if it ran.
  std::optional<Report> WorkerReport() const;

  // Checks that the reporting worker of `epoch` ran from the installation
  // directory with the argument list `args` after its own path.
  void ExpectWorkerRan(std::string_view epoch, const std::vector<std::string>& args = {}) const;

 private:
  std::string Rel() const { return dir_.substr(root_.Path().size() + 1); }
  Outcome RunOnce(const Launch& l) const;

  TempDir root_;
  std::string dir_;
  std::string worker_;
};

// What the entry on output that could not be kept says of one stream.
struct Lost {
  size_t head = 0, end = 0, lost = 0;
};

// The numbers of a notice "Worker output not kept in full, out of memory:
// Stdout: the first N bytes and the last M bytes kept, the L bytes between
// them lost. Stderr: ..." (an entry's message, line end included).
::testing::AssertionResult ParseNotice(const std::string& entry, std::optional<Lost>& out,
                                       std::optional<Lost>& err);

// How the outcome entry quotes a stream `full` of which `kept` says what was
// kept: its beginning, the line that marks the gap, its end.
std::string Quoted(const std::string& full, const Lost& kept);

// What a run shows of one of the worker's output streams.
struct StreamShown {
  bool readFailed = false;  // the reason names a failed read of it
  bool lostBytes = false;   // the notice names it: memory ran short for it
  // With lostBytes: it was read to its end, so that the end kept is the
  // stream's own and the counts add up to all of it; else they add up to
  // what was read before the reading stopped, where the end kept ends.
  bool toItsEnd = true;
};

// Checks the entries of a run of the worker "e1" that wrote `out` and `err`
// and exited with `code`, and whose failed reads failed with `message`:
// "Running:", the notice when a stream lost bytes, naming those and no
// other, and the outcome, whose reason names each failed read and which
// quotes each stream as `shown` says: whole; its beginning, up to a failed
// read; or its beginning, the gap's line and its end.
void ExpectStreamsShown(const std::vector<std::string>& entries, const std::string& code,
                        const std::string& message, const std::string& out, const std::string& err,
                        StreamShown shownOut, StreamShown shownErr);

// An installation of the launcher's test build, which carries the fault
// injector (faults.h), as its launcher; its only epoch, "e1", holds the
// reporting worker. The injector's report goes into the installation
// directory.
class FaultsInstallation : public Installation {
 public:
  FaultsInstallation();

  std::string ReportPath() const { return Path("faults-report.txt"); }
  // Where the test releases the injector's holds, and its side of them.
  std::string ReleaseDir() const { return Path("faults-release"); }
  Holds FaultHolds() const { return Holds(ReportPath(), ReleaseDir()); }
  // The report's lines.
  std::vector<std::string> FaultsReport() const;
  // The worker's program.
  std::string Worker() const { return Path("bins/e1/" + kWorker); }

  // Runs the launcher with the injector's rules `rules` (none when empty),
  // `env` added to our environment (the report's path and the release
  // directory's come first, so that `env` may replace them), and the time
  // limit `limit`.
  Outcome RunWith(const std::string& rules, std::vector<std::string> env,
                  std::chrono::seconds limit) const;
};

// How many calls of each name come before the worker's run begins (its
// "Running:" entry, the log's first write) and before the child exists, in
// a run of the launcher's test build under `rules` (which may fail a call)
// with every call of `calls` marked by a hold of no time. A test names an
// occurrence from one of those points, so that the calls of the earlier
// stages, which may change, do not shift it.
struct Trace {
  std::map<std::string, unsigned long> beforeRun, beforeStart;
};
Trace TraceRun(const std::set<std::string>& calls, const std::vector<std::string>& env,
               const std::string& rules = "",
               std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace testing_support
