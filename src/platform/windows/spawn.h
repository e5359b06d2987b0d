// Starting a child process: the program, its command line, environment and
// directory, its standard streams, and the report of a start that failed.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "handle.h"
#include "outcome.h"
#include "pipe.h"
#include "subprocess.h"

namespace process {

// The value of the environment variable `name`; empty when it is unset.
std::wstring GetEnv(const wchar_t* name);
// The non-empty entries of a ";"-separated list such as PATH or PATHEXT.
std::vector<std::wstring> SplitList(std::wstring_view list);
// The executable extensions (PATHEXT), lower case, each with its dot.
std::vector<std::wstring> ExecutableExtensions();
// `file` itself when it carries one of `exts` and exists, else the first of
// `file` + extension that exists.
std::optional<std::wstring> FindExecutable(const std::wstring& file,
                                           const std::vector<std::wstring>& exts);
// Whether `p` starts at a drive's root or is a UNC path.
bool IsAbsolute(std::wstring_view p);

// What CreateProcessW is given for one child.
struct StartPlan {
  std::wstring app;  // the program, with the extension found for it
  std::wstring commandLine;
  std::wstring env;  // the environment block
  std::wstring dir;  // empty: ours
};

// Makes the plan for `cmd`, or says why it cannot start (as a failure to
// start cmd.Path): a batch file, a command line or working directory too
// long for the system, an environment that cannot be read.
Error PlanStart(const Cmd& cmd, StartPlan& plan);

// The child's three standard streams.
struct Stdio {
  Handle in;
  Output out;
  Output err;
};

// Opens standard input (the null device, or `stdinFile`) and the two output
// streams. A failure is a failure to start `path`.
Error OpenStdio(const std::string& path, Stdio& stdio, const std::string& stdinFile);

// A job that kills what is in it once its last handle closes, which at the
// latest is when this process ends, however it ends. Processes that the
// child starts are not in it (silent breakaway): a child may leave a helper
// running on purpose. Our handle to it is not inherited, so only we hold it.
// A failure is a failure to start `path`.
Result<Handle> KillOnCloseJob(const std::string& path);

// Whether this process has a console, which a child started without console
// flags shares: false only when neither of two ways of asking finds one.
bool HaveConsole();

// The creation flags that start a console child on our console when we have
// one (none); when we have none, as unseen as we are: CREATE_NO_WINDOW, a
// console of its own without a window, where the system would otherwise open
// a new console window on the user's desktop.
DWORD ConsoleFlags(bool haveConsole);

// Which job of ours holds a started child, so that one that is not to run
// and cannot be terminated is known to end with that job.
enum class ChildJob {
  kOwn,   // `job`, which closing ends
  kHeld,  // the job that holds this process as well, which our end ends
  kNone,  // none: it outlives us
};

// Starts the child suspended, inside `job` from its first instruction, with
// exactly the three standard handles inherited (each listed once), on our
// console or, without one, on a console of its own that has no window. The
// job is had by the job list where the system takes it; else (or when the
// start with it fails) this process goes into a job (`job`, the first time;
// it is then kept for every later start of this kind, never closed, as
// closing it would end us) and the child is born in it, and `job` is left
// empty: the child is in a job that holds us. Where we cannot go into it,
// the child starts in the job we are in, put into ours where that job lets
// it. No start leaves a job that we are in. `in` tells which job of ours
// the child is in. A failure is a failure to start `path`; only that of
// CreateProcessW itself, the loading of the program, names no step. Where
// the start with the job list failed and the one without it failed
// otherwise, both errors are named, the first one's first.
Error StartSuspended(const std::string& path, StartPlan& plan, const Stdio& stdio, Handle& job,
                     PROCESS_INFORMATION& pi, ChildJob& in);

}  // namespace process
