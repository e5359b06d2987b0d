// The launcher: settles in its installation directory, chooses the worker
// epoch to run from "bins", runs that epoch's worker with the launcher's own
// arguments and reports the outcome in the log and the exit status.
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "args.h"
#include "fs.h"
#include "log.h"
#include "memory.h"
#include "path.h"
#include "zncommand.h"

#ifdef _WIN32
#include "const_windows.h"
#else
#include "const_posix.h"
#endif

namespace {

constexpr std::string_view binsDir = "bins";
constexpr std::string_view verifiedMarker = "VERIFIED";

std::vector<std::string> commandLine;

// Memory held back for the way to the worker's start. A shortage there (for
// the worker's command line, its environment, the report drafted before it
// starts, each output stream's first chunk) gets this once: the new_handler gives it back and
// operator new tries again. Once the worker has started it is given back (OnStarted), as memory for
// the capture. Never touched, it costs no resident memory. Its size is about three times the
// longest command line it must carry; the measurements behind 4 MiB are in docs/memory.md.
MemoryReserve startReserve(4 << 20);

void releaseReserve() {
  if (!startReserve.Release()) throw std::bad_alloc();
}

#ifdef _WIN32
// The first exception thrown on a thread needs memory for the thread's
// exception state (in the Windows build's threads model, emulated
// thread-local storage had on first use), and the process aborts where it
// cannot be had. One thrown as the program starts, with the runtime's own
// start-up, has it had, so that a bad_alloc thrown once memory has run out
// is caught and reported. (Elsewhere that state is the thread's own from
// its start.)
const bool exceptionStateHad = [] {
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  return true;
}();
#endif

// The launcher's entries. Every message ends with lineEnd, added here and
// nowhere else, so the line end of each entry is the launcher's own choice
// (CR LF on Windows): the sink's rule of adding a line feed to a message that
// lacks one never comes into play, and an entry that quotes worker output
// ending in a line feed still ends with lineEnd of its own.
void logLine(std::string_view message, std::string_view detail = {}) {
  Log({message, detail, lineEnd});
}
[[noreturn]] void fatalLine(std::string_view message) { Fatal({message, lineEnd}); }
[[noreturn]] void fatalLine(std::string_view prefix, const Error& err) {
  FatalError(prefix, err, lineEnd);
}

// Makes the directory holding the launcher the current directory, so "bins"
// and the worker's own current directory resolve inside the installation
// wherever the launcher was started from.
void normalizeWorkingDir() {
  Result<std::string> p = FullPath(commandLine[0]);
  if (p.err) fatalLine("Unable to get executable path: ", p.err);
  std::string d = DirPath(p.value);

  Result<std::string> dCur = CurrentDir();
  if (dCur.err) fatalLine("Unable to get working directory: ", dCur.err);
  // Compared byte for byte: a difference in letter case alone still moves us.
  if (d == dCur.value) return;

  logLine("Updating working directory: ", d);
  if (Error err = ChangeDir(d)) fatalLine("Unable to change directory: " + d + " Err: ", err);
}

// The verified epoch with the greatest name or, when none is verified, the
// epoch with the greatest name.
std::string selectWorkerEpoch() {
  Result<std::vector<DirEntry>> fis = ListDir(binsDir);
  if (fis.err) fatalLine("Unable to list bins directory: ", fis.err);

  std::string fallback;
  for (auto it = fis.value.rbegin(); it != fis.value.rend(); ++it) {
    // The listing's own type decides: a link to a directory is no epoch.
    if (!it->isDir) continue;
    if (fallback.empty()) fallback = it->name;

    std::string verify = JoinPath({binsDir, it->name, verifiedMarker});
    Error err = StatPath(verify);
    if (!err) return it->name;
    if (IsNotExist(err)) continue;
    // An epoch whose marker cannot be checked must not silently lose to an
    // older one.
    fatalLine("Error checking for file: " + verify + " Err: ", err);
  }
  if (fallback.empty()) fatalLine("No candidate worker binaries");
  return fallback;
}

// An entry of its own, before the outcome, for worker output that memory did
// not suffice to keep: what is kept of a stream is its beginning and its
// end, and the bytes between them are counted (the outcome's quote marks
// where they are missing). Nothing when all of it was kept. Written in
// storage of its own, as memory has run out.
void logLostOutput(const ZNCommand& cmd) {
  char storage[512];
  FixedText notice(storage, sizeof storage);
  auto add = [&](const char* name, const std::shared_ptr<const ByteBuffer>& buf) {
    if (!buf || buf->Lost() == 0) return;
    if (!notice.View().empty()) notice << ". ";
    notice << name << ": the first " << buf->Head() << " bytes and the last "
           << buf->Size() - buf->Head() << " bytes kept, the " << buf->Lost()
           << " bytes between them lost";
  };
  add("Stdout", cmd.Stdout());
  add("Stderr", cmd.Stderr());
  if (!notice.View().empty())
    logLine("Worker output not kept in full, out of memory: ", notice.View());
}

// Runs the chosen epoch's worker from the installation directory with the
// launcher's own arguments; returns only when it succeeded.
void runWorker(const std::string& epoch) {
  std::string bin = JoinPath({binsDir, epoch, workerFile});
  std::vector<std::string> args;
  // Moved, not copied: nothing needs them here after this, and the way to the
  // start already holds them twice more (the description and the failure
  // text drafted before the start).
  if (commandLine.size() >= 2)
    args.assign(std::make_move_iterator(commandLine.begin() + 1),
                std::make_move_iterator(commandLine.end()));

  // From here on a stop request (Ctrl+C, a service stop) is the worker's to
  // act on: we stay, wait for it and report how it ended.
  process::StopRelay stops;
  ZNCommand cmd = Command(bin, std::move(args));
  cmd->Relay = &stops;
  cmd->OnStarted = [] { startReserve.Release(); };
  cmd.LineEnd = lineEnd;
  logLine("Running: ", bin);
  // The failure text quotes everything the worker wrote; it is written out
  // from the capture buffers as it stands.
  Error err = cmd.Run();
  logLostOutput(cmd);
  if (err) fatalLine("Worker failed: ", err);
  logLine("Worker succeeded");
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(releaseReserve);
  try {
    commandLine = CommandLineArgs(argc, argv);
    normalizeWorkingDir();
    std::string epoch = selectWorkerEpoch();
    runWorker(epoch);
  } catch (const std::bad_alloc&) {
    // Writing this entry allocates nothing.
    fatalLine("Unable to continue: out of memory");
  } catch (const std::exception& e) {
    fatalLine("Unable to continue: ", Error(e.what()));
  }
  return 0;
}
