// Child processes: only Win32 specific code.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "subprocess.h"
#include "utf.h"

namespace process {

namespace {

// An owned kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

int lastError() { return static_cast<int>(GetLastError()); }

// "start PATH: STEP: <system message>": a step of starting `path` failed.
Error startFailure(const std::string& path, std::string_view step, DWORD code) {
  return Error(
      "start " + path + ": " + std::string(step) + ": " + SystemMessage(static_cast<int>(code)),
      static_cast<int>(code));
}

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

std::wstring getenvW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The non-empty entries of a ";"-separated list such as PATH or PATHEXT.
std::vector<std::wstring> splitList(std::wstring_view list) {
  std::vector<std::wstring> entries;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = std::min(list.find(L';', at), list.size());
    if (end > at) entries.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// The executable extensions, lower case, each with its dot.
std::vector<std::wstring> executableExtensions() {
  std::wstring list = getenvW(L"PATHEXT");
  if (list.empty()) list = L".com;.exe;.bat;.cmd";
  std::vector<std::wstring> exts;
  for (std::wstring& e : splitList(list)) {
    if (e[0] != L'.') e.insert(e.begin(), L'.');
    exts.push_back(lower(std::move(e)));
  }
  return exts;
}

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

// `file` itself when it carries an executable extension and exists, else the
// first of `file` + extension that exists.
std::optional<std::wstring> findExecutable(const std::wstring& file,
                                           const std::vector<std::wstring>& exts) {
  if (hasExecutableExtension(file, exts) && isFile(file)) return file;
  for (const std::wstring& e : exts)
    if (isFile(file + e)) return file + e;
  return std::nullopt;
}

bool isAbsolute(std::wstring_view p) {
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
         (p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/'));
}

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
    if (!block) return {{}, startFailure(path, "environment", GetLastError())};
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
    std::wstring root = getenvW(L"SYSTEMROOT");
    if (!root.empty()) kept.push_back(L"SYSTEMROOT=" + root);
  }

  std::wstring block;
  for (const std::wstring& e : kept) {
    block += e;
    block += L'\0';
  }
  if (kept.empty()) block += L'\0';
  block += L'\0';
  return {std::move(block), {}};
}

// The null device, as a handle the child can inherit.
Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            0, nullptr));
}

// One output stream of the child: a pipe whose read end we drain into
// `sink`, or the null device.
struct Output {
  std::shared_ptr<ByteBuffer> sink;
  Handle readEnd;
  Handle childEnd;
  // The first failure to read the pipe (0: none). Only its code is kept
  // here: the text is made after the child has ended, as a drain must not
  // allocate.
  DWORD readErr = 0;
  // Failed reads since the last one that went through.
  unsigned failuresInRow = 0;
};

// A failure is a failure to start `path`.
Error openOutput(const std::string& path, Output& out) {
  if (!out.sink) {
    out.childEnd = openNul(GENERIC_WRITE);
    if (!out.childEnd.get()) return startFailure(path, "open NUL", GetLastError());
    return {};
  }
  HANDLE r, w;
  if (!CreatePipe(&r, &w, nullptr, 1 << 20)) return startFailure(path, "pipe", GetLastError());
  out.readEnd = Handle(r);
  out.childEnd = Handle(w);
  // Only the child's end is inheritable, and the handle list below limits
  // even that to the child being started.
  if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return startFailure(path, "pipe", GetLastError());
  return {};
}

// A read that keeps failing this many times in a row, a pause apart, is
// given up: the pipe cannot be drained any more.
constexpr unsigned kMostFailuresInRow = 100;

// Takes a failed read or peek of the pipe (its GetLastError). The end of the
// stream (every writer has closed its end) is no failure. Any other is kept
// and the pipe is read on, a moment later, so that the child is neither held
// up by a full pipe nor finds it closed; what comes after a failure is read
// and thrown away, as the stream may already have a gap. False when the
// reading ends.
bool readFailed(Output& out, DWORD code) {
  if (code == ERROR_BROKEN_PIPE) return false;
  if (out.readErr == 0) out.readErr = code;
  if (++out.failuresInRow >= kMostFailuresInRow) return false;
  Sleep(10);
  return true;
}

// One read of at most `most` bytes from the pipe into the buffer or, once
// the buffer can keep no more (out of memory), into `scratch` and handed to
// the buffer, which decides what of it to keep and counts the rest as
// lost: the stream is read to its end all the same, so the child is never
// held up. After a failed read, into `scratch` and thrown away. False when
// the reading ends.
bool readOnce(Output& out, DWORD most, std::span<char> scratch) {
  std::span<char> tail = out.readErr == 0 ? out.sink->Tail(64 * 1024) : std::span<char>();
  bool keep = !tail.empty();
  std::span<char> to = keep ? tail : scratch;
  // ReadFile's count is a DWORD: a buffer's free space may be larger.
  DWORD want = static_cast<DWORD>(std::min<size_t>({to.size(), most, 1u << 30}));
  DWORD got = 0;
  if (!ReadFile(out.readEnd.get(), to.data(), want, &got, nullptr))
    return readFailed(out, GetLastError());
  out.failuresInRow = 0;
  if (keep)
    out.sink->Commit(got);
  else if (out.readErr == 0)
    out.sink->Append(std::string_view(scratch.data(), got));
  return true;
}

// The size of the buffer that bytes which cannot be kept are read into.
constexpr size_t kScratchSize = 16 * 1024;

void drain(Output& out) {
  // For the bytes that cannot be kept. A frame this large is probed page by
  // page on entry (__chkstk), so its stack is committed now, while there is
  // memory, and not when memory has run out; small, so that this costs next
  // to nothing in a run that has the memory.
  char scratch[kScratchSize];
  while (readOnce(out, MAXDWORD, scratch)) {
  }
  out.readEnd.reset();
}

// Quiet passes after which drainByTurns sleeps between passes rather than
// only yields. The count stops there, so however long the child stays quiet
// it cannot wrap round to the yielding passes.
constexpr unsigned kYieldingPasses = 16;

// Both streams on this one thread, for when no second thread can be had:
// whichever pipe holds bytes is read, at most what it holds so the read
// cannot block, and so neither pipe stays full while the other is waited
// on. Slower than a thread per stream (it polls), but it loses nothing.
void drainByTurns(Output& out, Output& err) {
  char scratch[kScratchSize];
  Output* streams[2] = {&out, &err};
  for (unsigned idle = 0;;) {
    bool open = false, moved = false;
    for (Output* s : streams) {
      if (!s->readEnd.get()) continue;
      DWORD pending = 0;
      bool more = true;
      if (!PeekNamedPipe(s->readEnd.get(), nullptr, 0, nullptr, &pending, nullptr))
        more = readFailed(*s, GetLastError());
      else if (pending > 0) {
        more = readOnce(*s, pending, scratch);
        moved = true;
      }
      if (!more) s->readEnd.reset();
      open = open || more;
    }
    if (!open) return;
    idle = moved ? 0 : std::min(idle + 1, kYieldingPasses);
    // A moment's yield first, then real sleeps while the child is quiet.
    if (idle > 0) Sleep(idle < kYieldingPasses ? 0 : 1);
  }
}

}  // namespace

// Set by tests to make the start of the drain thread fail, as it does when
// the system has no memory for another thread.
bool FailDrainThreadForTesting = false;

namespace {

// Drains both output streams to their end: standard error on a thread of its
// own while this one reads standard output, or both here by turns when that
// thread cannot be started.
void drainOutputs(Output& out, Output& err) {
  if (out.readEnd.get() && err.readEnd.get()) {
    std::thread errReader;
    try {
      if (FailDrainThreadForTesting)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      errReader = std::thread([&] { drain(err); });
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
      drainByTurns(out, err);
      return;
    }
    drain(out);
    errReader.join();
    return;
  }
  if (out.readEnd.get()) drain(out);
  if (err.readEnd.get()) drain(err);
}

// ---------------------------------------------------------------------------
// Stop requests

// Where the relay stands. kWaiting from the relay's making, and from the
// start of each later run, until that run's child is on the console;
// kRequested when a request came meanwhile; kStarted after; kBetween once a
// run has ended, when a request is no child's to act on and is dropped.
enum RelayPhase { kIdle, kWaiting, kRequested, kStarted, kBetween };
std::atomic<int> relayPhase{kIdle};

BOOL WINAPI onConsoleEvent(DWORD type) {
  int waiting = kWaiting;
  relayPhase.compare_exchange_strong(waiting, kRequested);
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // Close, log-off, shut-down: the system ends the process once a handler
  // returns, or when its time is up. Until then the main thread goes on
  // waiting for the child and reporting, and then ends the process itself.
  Sleep(INFINITE);
  return TRUE;
}

// Marks one run that uses the relay: a request from here on, and not one
// that came after the run before it ended, is this run's.
class RelayedRun {
 public:
  explicit RelayedRun(bool relayed) : relayed_(relayed) {
    int between = kBetween;
    if (relayed_) relayPhase.compare_exchange_strong(between, kWaiting);
  }
  ~RelayedRun() {
    if (relayed_) relayPhase = kBetween;
  }
  RelayedRun(const RelayedRun&) = delete;
  RelayedRun& operator=(const RelayedRun&) = delete;

 private:
  bool relayed_;
};

// Waits until the child `pid` is one of the processes on our console (a new
// process joins it while the system sets the process up, not at its
// creation), it has ended, or five seconds have passed; at once when we have
// no console. The list is read into storage of its own: nothing here
// allocates, as the child already runs.
void waitUntilOnConsole(HANDLE process, DWORD pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  DWORD ids[1024];
  for (;;) {
    DWORD n = GetConsoleProcessList(ids, static_cast<DWORD>(std::size(ids)));
    if (n == 0) return;
    // More processes than fit share the console: the child cannot be told
    // apart, and is given until the deadline.
    if (n <= std::size(ids) && std::find(ids, ids + n, pid) != ids + n) return;
    if (WaitForSingleObject(process, 1) != WAIT_TIMEOUT) return;
    if (std::chrono::steady_clock::now() > deadline) return;
  }
}

// ---------------------------------------------------------------------------
// The steps of a run

// The program to start: `path` with an executable extension found for it
// when it has none, never a batch file.
Result<std::wstring> applicationName(const std::string& path, const std::string& dir) {
  std::wstring app = Widen(path);
  std::vector<std::wstring> exts = executableExtensions();
  if (!dir.empty() && !isAbsolute(app)) app = Widen(dir) + L"\\" + app;
  if (!hasExecutableExtension(app, exts))
    if (auto found = findExecutable(app, exts)) app = *found;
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

std::wstring currentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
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
  if (childDir.size() <= kMaxWorkingDirectory) return {};
  return Error("start " + path + ": the working directory has more than " +
               std::to_string(kMaxWorkingDirectory) + " characters: " + Narrow(childDir));
}

// The child's three standard streams.
struct Stdio {
  Handle in;
  Output out;
  Output err;
};

// A failure is a failure to start `path`.
Error openStdio(const std::string& path, Stdio& stdio, const std::string& stdinFile) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  stdio.in =
      stdinFile.empty()
          ? openNul(GENERIC_READ)
          : Handle(CreateFileW(Widen(stdinFile).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!stdio.in.get())
    return startFailure(path, "open " + (stdinFile.empty() ? std::string("NUL") : stdinFile),
                        GetLastError());
  if (Error e = openOutput(path, stdio.out)) return e;
  return openOutput(path, stdio.err);
}

// A job that kills what is in it once its last handle closes, which at the
// latest is when this process ends, however it ends. Processes that the
// child starts are not in it (silent breakaway): a child may leave a helper
// running on purpose. Our handle to it is not inherited, so only we hold it.
// A failure is a failure to start `path`.
Result<Handle> killOnCloseJob(const std::string& path) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.get()) return {{}, startFailure(path, "job", GetLastError())};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
    return {{}, startFailure(path, "job", GetLastError())};
  return {std::move(job), {}};
}

// Starts the child suspended, inside `job` from its first instruction, with
// exactly the three standard handles inherited (each listed once). A failure
// is a failure to start `path`; only that of CreateProcessW itself, the
// loading of the program, names no step.
Error startSuspended(const std::string& path, const std::wstring& app, std::wstring& commandLine,
                     std::wstring& env, const std::wstring& dir, const Stdio& stdio,
                     const Handle& job, PROCESS_INFORMATION& pi) {
  std::vector<HANDLE> inherit = {stdio.in.get(), stdio.out.childEnd.get()};
  if (stdio.err.childEnd.get() != stdio.out.childEnd.get())
    inherit.push_back(stdio.err.childEnd.get());
  HANDLE jobs[] = {job.get()};

  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 2, 0, &listSize);
  std::vector<char> listStorage(listSize);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  if (!InitializeProcThreadAttributeList(list, 2, 0, &listSize))
    return startFailure(path, "attribute list", GetLastError());
  struct ListDeleter {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListDeleter() { DeleteProcThreadAttributeList(l); }
  } listDeleter{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs,
                                 nullptr, nullptr))
    return startFailure(path, "attribute list", GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio.in.get();
  si.StartupInfo.hStdOutput = stdio.out.childEnd.get();
  si.StartupInfo.hStdError = stdio.err.childEnd.get();
  si.lpAttributeList = list;
  // The application name is always given, so the system makes no search of
  // its own (which would include the current directory).
  if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
    return Error::System("start", path, lastError());
  return {};
}

// Ends the suspended or just resumed child that is not to run. A child that
// cannot be ended here is ended when the job's handle closes, as Run returns.
void endChild(HANDLE process) { TerminateProcess(process, 1); }

// Lets the suspended child run. With a stop relay, a stop request that came
// first means it does not run (it is ended before its first instruction), and
// the relay hands over to the child once the child has joined our console:
// from then on the console's events reach it directly. One that comes while
// the child is joining may have missed it, so that child is ended as well.
// Empty when the child runs; otherwise why it was ended, as a failure to
// start `path` (the child is then still to be waited for). `stopped` is that
// reason when a stop request came first, made before the start (empty without
// a relay): after the start, only the failure to resume allocates, and that
// child never ran.
Error runChild(const std::string& path, HANDLE process, HANDLE thread, DWORD pid,
               const Error& stopped) {
  bool relayed = static_cast<bool>(stopped);
  if (relayed && relayPhase.load() == kRequested) {
    endChild(process);
    return stopped;
  }
  if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
    DWORD code = GetLastError();
    endChild(process);
    return startFailure(path, "resume", code);
  }
  if (!relayed) return {};
  waitUntilOnConsole(process, pid);
  int waiting = kWaiting;
  if (relayPhase.compare_exchange_strong(waiting, kStarted)) return {};
  endChild(process);
  return stopped;
}

}  // namespace

// The reason for a run whose child was started and waited for, from what the
// wait gave: `waited` whether the wait for the exit and the exit code went
// through (else `waitErr` is why not), `code` the exit code, and the first
// read failure of each output pipe (0: none). Empty only for a child that
// exited with code 0 and whose output was read whole.
Error ExitReason(bool waited, DWORD waitErr, DWORD code, DWORD stdoutErr, DWORD stderrErr) {
  if (waited && code == 0 && stdoutErr == 0 && stderrErr == 0) return {};
  std::string reason =
      waited ? ExitStatusText(code)
             : "waiting for the exit failed: " + SystemMessage(static_cast<int>(waitErr));
  int first = waited ? 0 : static_cast<int>(waitErr);
  for (auto [name, readErr] : {std::pair{"stdout", stdoutErr}, std::pair{"stderr", stderrErr}}) {
    if (readErr == 0) continue;
    reason +=
        std::string("; reading ") + name + " failed: " + SystemMessage(static_cast<int>(readErr));
    if (first == 0) first = static_cast<int>(readErr);
  }
  return Error(std::move(reason), first);
}

namespace {

// Waits for the child's exit and takes its exit code: whether both could be
// had, and if not, why (GetLastError).
struct Exit {
  bool waited;
  DWORD err;
  DWORD code;
};

Exit waitForExit(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return {false, GetLastError(), 0};
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return {false, GetLastError(), 0};
  return {true, 0, code};
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find_first_of(":\\/") != std::string_view::npos) return {std::string(name), {}};
  std::vector<std::wstring> exts = executableExtensions();
  std::wstring wname = Widen(name);
  for (std::wstring& dir : splitList(getenvW(L"PATH"))) {
    if (wname.empty()) break;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    // Only absolute entries: a relative one would search the current
    // directory, where anything may have been dropped.
    if (!isAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (auto found = findExecutable(dir + wname, exts)) return {Narrow(*found), {}};
  }
  return {{},
          Error("look up " + std::string(name) + ": executable file not found in PATH",
                ERROR_FILE_NOT_FOUND)};
}

Error Cmd::Run() {
  RelayedRun relayed(Relay != nullptr);
  if (LookErr) return LookErr;
  if (Error cancelled = Ctx.Err()) return cancelled;

  Result<std::wstring> app = applicationName(Path, Dir);
  if (app.err) return app.err;
  Result<std::wstring> commandLine = commandLineFor(Path, Args);
  if (commandLine.err) return commandLine.err;
  Result<std::wstring> env = environmentBlock(Path, Env);
  if (env.err) return env.err;
  std::wstring dir = Widen(Dir);
  if (Error e = checkWorkingDirectory(Path, dir)) return e;

  Stdio stdio{{}, {Stdout, {}, {}, {}}, {Stderr, {}, {}, {}}};
  if (Error e = openStdio(Path, stdio, StdinFile)) return e;
  Result<Handle> job = killOnCloseJob(Path);
  if (job.err) return job.err;

  // Everything that needs memory is had before the start: from the start to
  // the wait nothing may fail, or the child would be left neither drained
  // nor waited for. A cancellation before the start is seen by the check
  // after it, one after by the watch (the process handle keeps the process
  // object alive, so this can never hit another process).
  Error stopped =
      Relay ? Error("start " + Path + ": a stop request came before the start") : Error();
  std::atomic<HANDLE> started{nullptr};
  std::atomic<bool> cancelled{false};
  Context::Watch watch = Ctx.OnCancel([&] {
    cancelled = true;
    if (HANDLE h = started.load()) TerminateProcess(h, 1);
  });

  PROCESS_INFORMATION pi{};
  Error startErr =
      startSuspended(Path, app.value, commandLine.value, env.value, dir, stdio, job.value, pi);
  // Our copies of the child's ends must go now: a pipe reports its end only
  // once every write handle to it is closed.
  stdio.in.reset();
  stdio.out.childEnd.reset();
  stdio.err.childEnd.reset();
  if (startErr) return startErr;
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  started = process.get();
  if (cancelled) TerminateProcess(process.get(), 1);

  Error notRun = runChild(Path, process.get(), thread.get(), pi.dwProcessId, stopped);
  thread.reset();
  drainOutputs(stdio.out, stdio.err);
  Exit exit = waitForExit(process.get());
  if (notRun) return notRun;
  return ExitReason(exit.waited, exit.err, exit.code, stdio.out.readErr, stdio.err.readErr);
}

StopRelay::StopRelay() {
  relayPhase = kWaiting;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRelay::~StopRelay() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  relayPhase = kIdle;
}

}  // namespace process
