// Starting the child: only Win32 specific code.
#include "spawn.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "lock.h"
#include "utf.h"

namespace process {

namespace {

// Letter case mapped the same way whatever the user's locale (kernel32 only:
// user32's CharUpper would load a DLL this unit otherwise does without).
std::wstring mapCase(std::wstring s, DWORD flag) {
  if (s.empty()) return s;
  std::wstring out(s.size(), L'\0');
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flag, s.data(), static_cast<int>(s.size()),
                        out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  return n > 0 ? out.substr(0, n) : s;
}

std::wstring upper(std::wstring s) { return mapCase(std::move(s), LCMAP_UPPERCASE); }
std::wstring lower(std::wstring s) { return mapCase(std::move(s), LCMAP_LOWERCASE); }

}  // namespace

std::wstring GetEnv(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::vector<std::wstring> SplitList(std::wstring_view list) {
  std::vector<std::wstring> entries;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = std::min(list.find(L';', at), list.size());
    if (end > at) entries.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

std::vector<std::wstring> ExecutableExtensions() {
  std::wstring list = GetEnv(L"PATHEXT");
  if (list.empty()) list = L".com;.exe;.bat;.cmd";
  std::vector<std::wstring> exts;
  for (std::wstring& e : SplitList(list)) {
    if (e[0] != L'.') e.insert(e.begin(), L'.');
    exts.push_back(lower(std::move(e)));
  }
  return exts;
}

namespace {

// The extension of the last element of `file`, lower case with its dot;
// empty when it has none.
std::wstring extensionOf(std::wstring_view file) {
  size_t dot = file.find_last_of(L".\\/:");
  if (dot == std::wstring_view::npos || file[dot] != L'.') return {};
  return lower(std::wstring(file.substr(dot)));
}

bool hasExecutableExtension(std::wstring_view file, const std::vector<std::wstring>& exts) {
  std::wstring ext = extensionOf(file);
  return !ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end();
}

bool isBatchFile(std::wstring_view file) {
  // The system drops trailing dots and blanks from a file name, so "x.bat. "
  // names x.bat.
  while (!file.empty() && (file.back() == L'.' || file.back() == L' ')) file.remove_suffix(1);
  std::wstring ext = extensionOf(file);
  return ext == L".bat" || ext == L".cmd";
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::optional<std::wstring> FindExecutable(const std::wstring& file,
                                           const std::vector<std::wstring>& exts) {
  if (hasExecutableExtension(file, exts) && isFile(file)) return file;
  for (const std::wstring& e : exts)
    if (isFile(file + e)) return file + e;
  return std::nullopt;
}

bool IsAbsolute(std::wstring_view p) {
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
         (p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/'));
}

namespace {

// The environment block for CreateProcessW: each "NAME=value" once, with the
// last value given for a name in any letter case, SYSTEMROOT present when
// the caller has one (without it many system DLLs fail to initialise), and
// the block's closing empty entry.
// A failure is a failure to start `path`.
Result<std::wstring> environmentBlock(const std::string& path,
                                      const std::optional<std::vector<std::string>>& env) {
  std::vector<std::wstring> entries;
  if (env) {
    for (const std::string& e : *env) entries.push_back(Widen(e));
  } else {
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return {{}, StartFailed(path, "environment", static_cast<int>(GetLastError()))};
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }

  std::vector<std::wstring> kept;
  std::map<std::wstring, size_t> at;  // upper-case name -> index in kept
  for (std::wstring& e : entries) {
    // The name ends at the first '=' after its first character, so the
    // hidden per-drive entries such as "=C:=C:\dir" keep their names.
    size_t eq = e.find(L'=', 1);
    std::wstring name = upper(e.substr(0, eq));
    auto [it, added] = at.emplace(name, kept.size());
    if (added)
      kept.push_back(std::move(e));
    else
      kept[it->second] = std::move(e);
  }
  if (!at.count(L"SYSTEMROOT")) {
    std::wstring root = GetEnv(L"SYSTEMROOT");
    if (!root.empty()) kept.push_back(L"SYSTEMROOT=" + root);
  }

  // Had in one allocation, so that how many the start makes does not hang
  // on how long the environment is.
  size_t size = 2;
  for (const std::wstring& e : kept) size += e.size() + 1;
  std::wstring block;
  block.reserve(size);
  for (const std::wstring& e : kept) {
    block += e;
    block += L'\0';
  }
  if (kept.empty()) block += L'\0';
  block += L'\0';
  return {std::move(block), {}};
}

// The program to start: `path` with an executable extension found for it
// when it has none, never a batch file.
Result<std::wstring> applicationName(const std::string& path, const std::string& dir) {
  std::wstring app = Widen(path);
  std::vector<std::wstring> exts = ExecutableExtensions();
  if (!dir.empty() && !IsAbsolute(app)) app = Widen(dir) + L"\\" + app;
  if (!hasExecutableExtension(app, exts))
    if (auto found = FindExecutable(app, exts)) app = *found;
  // cmd.exe parses a batch file's command line again by rules of its own
  // (&, |, %VAR%, ^, line breaks), so no quoting of ours keeps an outside
  // argument from becoming another command. Batch files are not started.
  if (isBatchFile(app))
    return {{},
            Error("start " + path + ": batch files (.bat, .cmd) are not started: " +
                  "cmd.exe would re-parse their arguments as commands")};
  return {app, {}};
}

// The longest command line CreateProcessW takes, terminator included.
constexpr size_t kMaxCommandLine = 32767;

Result<std::wstring> commandLineFor(const std::string& path, const std::vector<std::string>& args) {
  std::wstring line = Widen(WindowsCommandLine(args.empty() ? std::vector{path} : args));
  if (line.size() >= kMaxCommandLine)
    return {{},
            Error("start " + path + ": command line too long (" + std::to_string(line.size()) +
                  " characters; the limit is " + std::to_string(kMaxCommandLine - 1) + ")")};
  return {line, {}};
}

// The longest current directory a new process can have.
constexpr size_t kMaxWorkingDirectory = MAX_PATH - 2;

// Empty when it cannot be read.
std::wstring currentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring d(n, L'\0');
  d.resize(GetCurrentDirectoryW(n, d.data()));
  return d;
}

std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(p.c_str(), n, full.data(), nullptr));
  return full;
}

// A process cannot be started in a directory of more than MAX_PATH - 2
// characters: the system fails or, worse, starts it somewhere else. Say so
// rather than let the child run in the wrong place.
Error checkWorkingDirectory(const std::string& path, const std::wstring& dir) {
  std::wstring childDir = dir.empty() ? currentDirectory() : fullPath(dir);
  if (childDir.empty())
    return StartFailed(path, "current directory", static_cast<int>(GetLastError()));
  if (childDir.size() <= kMaxWorkingDirectory) return {};
  return Error("start " + path + ": the working directory has more than " +
               std::to_string(kMaxWorkingDirectory) + " characters: " + Narrow(childDir));
}

}  // namespace

Error PlanStart(const Cmd& cmd, StartPlan& plan) {
  Result<std::wstring> app = applicationName(cmd.Path, cmd.Dir);
  if (app.err) return app.err;
  Result<std::wstring> commandLine = commandLineFor(cmd.Path, cmd.Args);
  if (commandLine.err) return commandLine.err;
  Result<std::wstring> env = environmentBlock(cmd.Path, cmd.Env);
  if (env.err) return env.err;
  std::wstring dir = Widen(cmd.Dir);
  if (Error e = checkWorkingDirectory(cmd.Path, dir)) return e;
  plan = {std::move(app.value), std::move(commandLine.value), std::move(env.value), std::move(dir)};
  return {};
}

Error OpenStdio(const std::string& path, Stdio& stdio, const std::string& stdinFile) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  stdio.in =
      stdinFile.empty()
          ? OpenNul(GENERIC_READ)
          : Handle(CreateFileW(Widen(stdinFile).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!stdio.in.get())
    return StartFailed(path, "open " + (stdinFile.empty() ? std::string("NUL") : stdinFile),
                       GetLastError());
  if (Error e = OpenOutput(path, stdio.out)) return e;
  return OpenOutput(path, stdio.err);
}

namespace {

// The job's limits: what is in it is killed when its last handle closes;
// a process in it may start a child outside it, and does so unasked once
// the job also lets children go silently.
constexpr DWORD kJobHolds = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
constexpr DWORD kJobLetsGo = kJobHolds | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;

bool setJobLimits(HANDLE job, DWORD limits) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = limits;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
}

}  // namespace

Result<Handle> KillOnCloseJob(const std::string& path) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.get()) return {{}, StartFailed(path, "job", static_cast<int>(GetLastError()))};
  if (!setJobLimits(job.get(), kJobLetsGo))
    return {{}, StartFailed(path, "job", static_cast<int>(GetLastError()))};
  return {std::move(job), {}};
}

bool HaveConsole() {
  DWORD id = 0;
  // With room for one process only, the call gives the number on the
  // console, never 0; it fails when we have none, and may fail for a reason
  // of its own, which no error code tells apart. So a failure is asked
  // again of the console itself: the active screen buffer (CONOUT$) opens
  // for a process on a console, whatever its standard handles are. Only
  // when neither answers is there taken to be none; a child started as
  // with a console where there is none gets one of its own (with a window),
  // while one started as without where there is one could never be reached
  // by a stop request.
  if (GetConsoleProcessList(&id, 1) != 0) return true;
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return false;
  CloseHandle(screen);
  return true;
}

DWORD ConsoleFlags(bool haveConsole) { return haveConsole ? 0 : CREATE_NO_WINDOW; }

namespace {

// The job that holds this process, once a start has put us into one; null
// until then. Never closed. Its lock is held for the whole of a start in it,
// whose limits hold the child only for that start.
constinit Lock heldLock;
HANDLE heldJob = nullptr;

// The attributes of a start: the handles that the child inherits and, where
// the system takes it, the job that it starts in.
class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList() { clear(); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  // Makes the list anew with the handles `inherit` and, when `jobs` is not
  // null, the job list `jobs` of one job; both arrays must outlive the list,
  // which refers to them. A job list that the system refuses (before
  // Windows 10 it knows none) is left out: HasJob() says whether it is in.
  // Any other failure is a failure to start `path`.
  Error Make(const std::string& path, const std::vector<HANDLE>& inherit, HANDLE* jobs) {
    clear();
    SIZE_T size = 0;
    // Asked for the size of the list, the call fails with
    // ERROR_INSUFFICIENT_BUFFER; any other failure is this step's own.
    if (!InitializeProcThreadAttributeList(nullptr, 2, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return StartFailed(path, "attribute list", static_cast<int>(GetLastError()));
    storage_.assign(size, 0);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 2, 0, &size))
      return StartFailed(path, "attribute list", static_cast<int>(GetLastError()));
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   const_cast<HANDLE*>(inherit.data()),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
      return StartFailed(path, "attribute list", static_cast<int>(GetLastError()));
    hasJob_ = jobs && UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs,
                                                sizeof(HANDLE), nullptr, nullptr);
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }
  bool HasJob() const { return hasJob_; }

 private:
  void clear() {
    if (list_) DeleteProcThreadAttributeList(list_);
    list_ = nullptr;
    hasJob_ = false;
  }

  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool hasJob_ = false;
};

}  // namespace

namespace {

// The failure of a start whose first try (with the job list, when `first`
// is not 0) failed with `first` and whose last with `last`: the first
// error is the start's own (a program that cannot be had fails both), and
// a last one that differs is named after it.
Error startFailed(const std::string& path, DWORD first, DWORD last) {
  if (first == 0 || first == last) return Error::System("start", path, static_cast<int>(last));
  return Error(
      "start " + path + ": " + SystemMessage(static_cast<int>(first), path) +
          "; started again without the job list: " + SystemMessage(static_cast<int>(last), path),
      static_cast<int>(first));
}

}  // namespace

Error StartSuspended(const std::string& path, StartPlan& plan, const Stdio& stdio, Handle& job,
                     PROCESS_INFORMATION& pi, ChildJob& in) {
  std::vector<HANDLE> inherit = {stdio.in.get(), stdio.out.childEnd.get()};
  if (stdio.err.childEnd.get() != stdio.out.childEnd.get())
    inherit.push_back(stdio.err.childEnd.get());
  HANDLE jobs[] = {job.get()};
  AttributeList attributes;
  if (Error e = attributes.Make(path, inherit, jobs)) return e;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio.in.get();
  si.StartupInfo.hStdOutput = stdio.out.childEnd.get();
  si.StartupInfo.hStdError = stdio.err.childEnd.get();
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                      ConsoleFlags(HaveConsole());
  // The application name is always given, so the system makes no search of
  // its own (which would include the current directory). Never with
  // CREATE_BREAKAWAY_FROM_JOB: a child that asks leaves every job up the
  // chain that allows it, a job that our starter put us in among them.
  auto create = [&] {
    si.lpAttributeList = attributes.Get();
    return CreateProcessW(plan.app.c_str(), plan.commandLine.data(), nullptr, nullptr, TRUE, flags,
                          plan.env.data(), plan.dir.empty() ? nullptr : plan.dir.c_str(),
                          &si.StartupInfo, &pi);
  };
  // With the job list the child is born in the job, and a launcher killed
  // at any moment of the start takes it along.
  if (attributes.HasJob() && create()) {
    in = ChildJob::kOwn;
    return {};
  }
  // The job is ours, an addition that must never cost the run. The system
  // refused the list (before Windows 10), or the start with it failed:
  // inside a job that takes no job of ours (one that cannot be nested), or
  // for a reason no page names, or for the program's own (which the start
  // without the list meets again). Without the list, a child put into the
  // job after its creation would, with a launcher killed before that, be
  // left suspended for good, holding its program's file open; so we go into
  // a job ourselves, and the child is born in it.
  const DWORD first = attributes.HasJob() ? GetLastError() : 0;
  if (attributes.HasJob())
    if (Error e = attributes.Make(path, inherit, nullptr)) return e;
  std::lock_guard<Lock> guard(heldLock);
  if (!heldJob && AssignProcessToJobObject(job.get(), GetCurrentProcess())) {
    // Closing a kill-on-close job that holds us would end us (and Wine's
    // server with us): it is kept for every later start of this kind, and
    // closed by our end, with all else in it.
    heldJob = job.get();
    job.leave();
  }
  if (heldJob) {
    // This start's own job, empty, goes: the one that holds us holds the
    // child, which `job` being empty tells our caller.
    job.reset();
    // The child must not let go of the job at its birth, as our children
    // do while the job lets them go silently; once born it may again.
    if (setJobLimits(heldJob, kJobHolds)) {
      if (!create()) {
        DWORD error = GetLastError();
        setJobLimits(heldJob, kJobLetsGo);
        return startFailed(path, first, error);
      }
      in = ChildJob::kHeld;
      // Where the job cannot be set to let the child's own children go
      // again, the child stays in it all the same, its helpers bound to
      // us: out of it, it would be out of every job that we are in.
      setJobLimits(heldJob, kJobLetsGo);
      return {};
    }
  }
  // We could not go into a job (inside a job before Windows 8, or one that
  // cannot be nested) or make it hold the child: the child starts in
  // whatever job we are in (never broken away from: its owner relies on
  // it), and is put into ours while suspended where that job let it go.
  // The one moment left when a launcher killed leaves it behind.
  if (!create()) return startFailed(path, first, GetLastError());
  HANDLE ours = heldJob ? heldJob : job.get();
  in = !AssignProcessToJobObject(ours, pi.hProcess) ? ChildJob::kNone
       : heldJob                                    ? ChildJob::kHeld
                                                    : ChildJob::kOwn;
  return {};
}

}  // namespace process
