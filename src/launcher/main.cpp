// The launcher: settles in its installation directory, chooses the worker
// epoch to run from "bins", runs that epoch's worker with the launcher's own
// arguments and reports the outcome in the log and the exit status.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "args.h"
#include "fs.h"
#include "log.h"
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

// Memory held back for the report. When the worker's output has taken all
// there is, the small allocations that compose and write the outcome get
// this: the new_handler frees it once and operator new tries again. It is
// never touched, so it costs no resident memory, and the capture buffers
// take theirs from malloc directly, never from it. Four times glibc's 1 MiB
// step for growing its heap by a mapping.
constexpr size_t reserveSize = 4 << 20;
std::atomic<void*> reserve;

void releaseReserve() {
  if (void* r = reserve.exchange(nullptr)) {
    std::free(r);
    return;
  }
  throw std::bad_alloc();
}

// Makes the directory holding the launcher the current directory, so "bins"
// and the worker's own current directory resolve inside the installation
// wherever the launcher was started from.
void normalizeWorkingDir() {
  Result<std::string> p = FullPath(commandLine[0]);
  if (p.err) FatalPieces(ErrorEntry("Unable to get executable path: ", p.err, lineEnd).Pieces());
  std::string d = DirPath(p.value);

  Result<std::string> dCur = CurrentDir();
  if (dCur.err)
    FatalPieces(ErrorEntry("Unable to get working directory: ", dCur.err, lineEnd).Pieces());
  // Compared byte for byte: a difference in letter case alone still moves us.
  if (d == dCur.value) return;

  Log({"Updating working directory: ", d, lineEnd});
  if (Error err = ChangeDir(d))
    FatalPieces(ErrorEntry("Unable to change directory: " + d + " Err: ", err, lineEnd).Pieces());
}

// The verified epoch with the greatest name or, when none is verified, the
// epoch with the greatest name.
std::string selectWorkerEpoch() {
  Result<std::vector<DirEntry>> fis = ListDir(binsDir);
  if (fis.err) FatalPieces(ErrorEntry("Unable to list bins directory: ", fis.err, lineEnd).Pieces());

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
    FatalPieces(ErrorEntry("Error checking for file: " + verify + " Err: ", err, lineEnd).Pieces());
  }
  if (fallback.empty()) Fatal({"No candidate worker binaries", lineEnd});
  return fallback;
}

// An entry of its own, before the outcome, for worker output that memory did
// not suffice to keep: what is kept of a stream is its beginning, the rest
// is counted. Nothing when all of it was kept.
void logLostOutput(const ZNCommand& cmd) {
  std::string notice;
  auto add = [&](const char* name, const std::shared_ptr<const ByteBuffer>& buf) {
    if (!buf || buf->Lost() == 0) return;
    if (!notice.empty()) notice += ". ";
    notice += std::string(name) + ": the first " + std::to_string(buf->Size()) +
              " bytes kept, the remaining " + std::to_string(buf->Lost()) + " lost";
  };
  add("Stdout", cmd.Stdout());
  add("Stderr", cmd.Stderr());
  if (!notice.empty()) Log({"Worker output not kept in full, out of memory: ", notice, lineEnd});
}

// Runs the chosen epoch's worker from the installation directory with the
// launcher's own arguments; returns only when it succeeded.
void runWorker(const std::string& epoch) {
  std::string bin = JoinPath({binsDir, epoch, workerFile});
  std::vector<std::string> args;
  if (commandLine.size() >= 2) args.assign(commandLine.begin() + 1, commandLine.end());

  // From here on a stop request (Ctrl+C, a service stop) is the worker's to
  // act on: we stay, wait for it and report how it ended.
  process::StopRelay stops;
  ZNCommand cmd = Command(bin, std::move(args));
  cmd->Relay = &stops;
  Log({"Running: ", bin, lineEnd});
  // The failure text quotes everything the worker wrote; it is written out
  // from the capture buffers as it stands.
  Error err = cmd.Run();
  logLostOutput(cmd);
  if (err) FatalPieces(ErrorEntry("Worker failed: ", err, lineEnd).Pieces());
  Log({"Worker succeeded", lineEnd});
}

}  // namespace

int main(int argc, char** argv) {
  reserve = std::malloc(reserveSize);
  std::set_new_handler(releaseReserve);
  try {
    commandLine = CommandLineArgs(argc, argv);
    normalizeWorkingDir();
    std::string epoch = selectWorkerEpoch();
    runWorker(epoch);
  } catch (const std::bad_alloc&) {
    // Writing this entry allocates nothing.
    Fatal({"Unable to continue: out of memory", lineEnd});
  } catch (const std::exception& e) {
    Fatal({"Unable to continue: ", e.what(), lineEnd});
  }
  return 0;
}
