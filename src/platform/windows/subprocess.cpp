// Child processes: only Win32 specific code. A run ties the units together:
// spawn starts the child suspended, relay lets it run, pipe drains its
// output, reap waits for it and gives the outcome.
#include "subprocess.h"

#include <windows.h>

#include <atomic>

#include "handle.h"
#include "outcome.h"
#include "pipe.h"
#include "reap.h"
#include "relay.h"
#include "spawn.h"
#include "utf.h"

namespace process {

namespace {

// How long a child that is not to run is given to end once terminated.
constexpr DWORD kNotRunEndMs = 5000;

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find_first_of(":\\/") != std::string_view::npos) return {std::string(name), {}};
  std::vector<std::wstring> exts = ExecutableExtensions();
  std::wstring wname = Widen(name);
  for (std::wstring& dir : SplitList(GetEnv(L"PATH"))) {
    if (wname.empty()) break;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    // Only absolute entries: a relative one would search the current
    // directory, where anything may have been dropped.
    if (!IsAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (auto found = FindExecutable(dir + wname, exts)) return {Narrow(*found), {}};
  }
  return {{},
          Error("look up " + std::string(name) + ": executable file not found in PATH",
                ERROR_FILE_NOT_FOUND)};
}

Error Cmd::Run() {
  RelayedRun relayed(Relay != nullptr);
  if (LookErr) return LookErr;
  if (Error cancelled = Ctx.Err()) return cancelled;

  StartPlan plan;
  if (Error e = PlanStart(*this, plan)) return e;
  Stdio stdio{{}, {Stdout, {}, {}, {}}, {Stderr, {}, {}, {}}};
  if (Error e = OpenStdio(Path, stdio, StdinFile)) return e;
  Result<Handle> job = KillOnCloseJob(Path);
  if (job.err) return job.err;
  // Made now, as everything that the run holds: once the child has started
  // it is too late to ask the system for a thread.
  SecondReader errReader(stdio.out, stdio.err);

  // Everything that needs memory is had before the start: from the start to
  // the wait nothing may fail, or the child would be left neither drained
  // nor waited for, and the reason is written into a draft. A cancellation
  // before the start is seen by the check after it, one after by the watch.
  Error::Draft reason(ReasonCapacity(Path));
  // Declared before the watch, so closed only once the watch has gone: a
  // late cancellation never terminates through a closed handle, whose value
  // may be another process's by then.
  Handle process, thread;
  std::atomic<HANDLE> started{nullptr};
  std::atomic<bool> cancelled{false};
  Context::Watch watch = Ctx.OnCancel([&] {
    cancelled = true;
    if (HANDLE h = started.load()) TerminateProcess(h, 1);
  });

  PROCESS_INFORMATION pi{};
  ChildJob in = ChildJob::kNone;
  Error startErr = StartSuspended(Path, plan, stdio, job.value, pi, in);
  // Our copies of the child's ends must go now: a pipe reports its end only
  // once every write handle to it is closed.
  stdio.in.reset();
  stdio.out.childEnd.reset();
  stdio.err.childEnd.reset();
  if (startErr) return startErr;
  process = Handle(pi.hProcess);
  thread = Handle(pi.hThread);
  started = process.get();
  if (cancelled) TerminateProcess(process.get(), 1);
  if (OnStarted) OnStarted();

  DWORD resumeErr = 0;
  NotRun notRun =
      LetRun(process.get(), thread.get(), pi.dwProcessId, job.value, Relay != nullptr, resumeErr);
  thread.reset();
  // A child that was not to run has been terminated or, where that failed,
  // its job closed, which ends it where the job is `job`. One that has not
  // ended holds its ends of the pipes, and would be waited for for ever:
  // in a job that holds us as well (which we never close) it is left to
  // our end, which closes the job; in no job of ours it is terminated once
  // more, for the error of the call, and where that fails as well nothing
  // is left to end it: the failure names it, and it is not waited for.
  const bool notEnded =
      notRun != NotRun::kRuns && WaitForSingleObject(process.get(), kNotRunEndMs) == WAIT_TIMEOUT;
  const bool leftToOurEnd = notEnded && in == ChildJob::kHeld;
  DWORD endErr = 0;
  if (notEnded && !leftToOurEnd && !TerminateProcess(process.get(), 1)) endErr = GetLastError();
  const bool cannotEnd =
      notEnded && !leftToOurEnd &&
      (endErr != 0 || WaitForSingleObject(process.get(), kNotRunEndMs) == WAIT_TIMEOUT);
  Outcome outcome{};
  if (!leftToOurEnd && !cannotEnd) {
    DrainOutputs(stdio.out, stdio.err, errReader);
    outcome = WaitForExit(process.get());
  }
  DWORD stopErr = 0;
  if (notRun == NotRun::kRuns && EndedAsItJoined(Relay != nullptr, stopErr))
    notRun = NotRun::kStopRequest;
  auto cannotEndNote = [&] {
    if (!cannotEnd) return;
    reason.Text() << "; the worker (process " << static_cast<unsigned long long>(pi.dwProcessId)
                  << ") could not be ended";
    if (endErr != 0) {
      reason.Text() << ": ";
      AppendSystemMessage(reason.Text(), static_cast<int>(endErr));
    }
  };
  switch (notRun) {
    case NotRun::kStopRequest:
      reason.Text() << "start " << Path << ": a stop request came before the start";
      cannotEndNote();
      return reason.Finish();
    case NotRun::kResumeFailed:
      AppendStartFailed(reason.Text(), Path, "resume", static_cast<int>(resumeErr));
      cannotEndNote();
      return reason.Finish(static_cast<int>(resumeErr));
    case NotRun::kRuns: break;
  }
  outcome.readErr[0] = static_cast<int>(stdio.out.readErr);
  outcome.readErr[1] = static_cast<int>(stdio.err.readErr);
  outcome.stopErr = static_cast<int>(stopErr);
  return Reason(outcome, reason);
}

}  // namespace process
