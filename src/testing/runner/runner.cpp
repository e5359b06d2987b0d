// The field check's runner: runs the Windows test programs of the tests
// archive one after the other on the operator's own machine, each with the
// time limit that the build gave its CTest entry, judges each by GoogleTest's
// own XML record of its run against the list of tests it should have run,
// and writes a report beside itself for a bug report, verdict first, with a
// JUnit-style XML form beside it. Only Win32 specific code; it needs nothing
// that a Windows installation lacks.
//
//   test-runner [--bin DIR] [--report FILE] [--no-job]
//
// DIR holds the programs and their list, tests.txt (on each line a limit in
// seconds, the test's name, the program it runs and, for a test that runs a
// part of its program, the GoogleTest filter of that part); by default the
// bin folder beside the runner, or the runner's own folder when it has none.
// DIR also holds launcher.exe, the launcher under test, and launcher.sha256,
// the SHA-256 its build gave it: the run fails at its start when they
// differ. FILE is by default test-report.txt beside the runner; the XML
// report goes beside it (its .txt made .xml). Where FILE cannot be written
// the reports go to the system's temporary folder, and where that cannot be
// written either, the text report to standard output at the end. --no-job
// runs the programs without a job of the runner's, as it does where the
// system cannot hold a process in two jobs, and ends what each leaves by
// walking the processes.
//
// Each program runs with only its standard handles, in a temporary folder of
// its own inside the run's, launcher-tests-<process id>-<start time>; a
// process still running at its end fails it, but for the system's own hosts
// of its consoles.
//
// Exit status: 0 every program passed; 1 something failed (or the launcher
// or the list was not right); 2 a wrong command line; 3 interrupted (Ctrl+C,
// Ctrl+Break, the console's close); 4 no report file could be written, the
// whole report is on standard output, verdict first.
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner_processes.h"
#include "runner_report.h"
#include "runner_temp.h"
#include "windows/utf.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  ~Handle() { Reset(); }
  void Reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w(text ? text : L"", n);
  LocalFree(text);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
  return "error " + std::to_string(code) + (w.empty() ? "" : " (" + Narrow(w) + ")");
}

// The console's output or whatever stands in for it: on a console in UTF-16,
// so that any path prints; elsewhere (a pipe, a file) in UTF-8.
void Print(const std::string& line) {
  std::string text = line + "\r\n";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, n = 0;
  if (GetConsoleMode(out, &mode)) {
    std::wstring w = Widen(text);
    WriteConsoleW(out, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
  } else {
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  }
}

std::wstring OwnPath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::wstring DirOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

bool IsFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> ReadAll(const std::wstring& path) {
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr));
  if (!f.h) return std::nullopt;
  std::string all;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f.h, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
  return all;
}

// The SHA-256 of a file in hex, or why there is none.
std::string Sha256(const std::wstring& path) {
  std::optional<std::string> bytes = ReadAll(path);
  if (!bytes) return "unreadable: " + ErrorText(GetLastError());
  // BCryptCreateHash and its kin, not the one-call BCryptHash, which came
  // only with Windows 10.
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  NTSTATUS s = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (s >= 0) s = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (s >= 0)
    s = BCryptHashData(hash, reinterpret_cast<PUCHAR>(bytes->data()),
                       static_cast<ULONG>(bytes->size()), 0);
  if (s >= 0) s = BCryptFinishHash(hash, digest, sizeof digest, 0);
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (s < 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(s));
    return std::string("no SHA-256 from the system: status ") + code;
  }
  std::string hex;
  for (unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// --- The system as it reports itself ---------------------------------------

// RtlGetVersion gives the version the system has; GetVersionEx gives what
// the compatibility shims let a program without a manifest see.
std::optional<OSVERSIONINFOEXW> SystemVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0) return std::nullopt;
  return v;
}

std::string WindowsVersion() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  std::optional<OSVERSIONINFOEXW> got = SystemVersion();
  if (!got) return "unknown (RtlGetVersion failed)";
  const OSVERSIONINFOEXW& v = *got;
  std::string text = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
                     "." + std::to_string(v.dwBuildNumber);
  if (v.szCSDVersion[0]) text += " " + Narrow(v.szCSDVersion);
  text += v.wProductType == VER_NT_WORKSTATION ? ", workstation" : ", server";
  // The product's name and update number as the registry holds them: read
  // only, and only to name the system in the report.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    for (const wchar_t* name : {L"ProductName", L"DisplayVersion", L"UBR"}) {
      wchar_t buf[256];
      DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
      if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS)
        continue;
      if (type == REG_SZ) {
        buf[size / sizeof(wchar_t)] = L'\0';
        text += std::string(", ") + Narrow(name) + " " + Narrow(buf);
      } else if (type == REG_DWORD) {
        DWORD value = 0;
        std::memcpy(&value, buf, sizeof value);
        text += std::string(", ") + Narrow(name) + " " + std::to_string(value);
      }
    }
    RegCloseKey(key);
  }
  using WineVersionFn = const char*(CDECL*)();
  if (auto wine = reinterpret_cast<WineVersionFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))))
    text += std::string("; under Wine ") + wine();
  return text;
}

std::string ArchitectureName(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64: return "x86-64";
    case IMAGE_FILE_MACHINE_ARM64: return "ARM64";
    case IMAGE_FILE_MACHINE_I386: return "x86";
    default: return "machine 0x" + std::to_string(machine);
  }
}

// The machine's own architecture: an x86-64 program runs emulated on ARM64,
// which IsWow64Process2 (Windows 10 1709 on) tells and GetNativeSystemInfo
// does not.
std::string Architecture() {
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  auto wow = reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
  USHORT process = 0, native = 0;
  if (wow && wow(GetCurrentProcess(), &process, &native) && native != IMAGE_FILE_MACHINE_AMD64)
    return ArchitectureName(native) + " (this x86-64 program emulated)";
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86-64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
    default: return "processor architecture " + std::to_string(si.wProcessorArchitecture);
  }
}

std::string Elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return "unknown (" + ErrorText(GetLastError()) + ")";
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return "unknown (" + ErrorText(err) + ")";
  return e.TokenIsElevated ? "yes" : "no";
}

std::string Session() {
  DWORD id = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &id))
    return "unknown (" + ErrorText(GetLastError()) + ")";
  return std::to_string(id) + (id == 0 ? " (session 0, the services' session)" : "");
}

std::string Console() {
  DWORD ids[1];
  if (GetConsoleProcessList(ids, 1) == 0) return "none";
  return GetConsoleWindow() ? "yes, with a window" : "yes, without a window";
}

std::string InJob() {
  BOOL in = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in))
    return "unknown (" + ErrorText(GetLastError()) + ")";
  return in ? "yes" : "no";
}

std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_s(&tm, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// --- Running one program -----------------------------------------------------

using runner_report::Report;
using runner_report::Result;

struct Entry {
  unsigned limit = 0;  // seconds
  std::string name;
  std::string program;  // its base name in DIR
  std::string filter;   // empty: the whole program
};

std::wstring Quoted(const std::wstring& arg) {
  std::wstring q = L"\"";
  for (size_t i = 0; i < arg.size(); ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
    if (i == arg.size()) {
      q.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      q.append(slashes * 2 + 1, L'\\');
    } else {
      q.append(slashes, L'\\');
    }
    q += arg[i];
  }
  return q + L"\"";
}

// A job that ends what is in it when its last handle closes. Only the
// programs go in it, never the runner: the runner's own handle then ends
// them when the runner ends for any reason.
HANDLE MakeJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Whether a process in one job can be put in a second, as Windows 8 and
// later allow (and Wine). Before them a program in the runner's job could
// not put its own children in a job of its own, as the launcher does: there
// the programs run without the runner's job, as they would from cmd.exe.
// Tried on a copy of the runner that is made suspended and never runs.
// Empty when the copy could not be started.
std::optional<bool> NestedJobsOnce(const std::wstring& self) {
  std::wstring line = L"probe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi))
    return std::nullopt;
  Handle process(pi.hProcess), thread(pi.hThread);
  Handle first(CreateJobObjectW(nullptr, nullptr)), second(CreateJobObjectW(nullptr, nullptr));
  bool nested = first.h && second.h && AssignProcessToJobObject(first.h, pi.hProcess) &&
                AssignProcessToJobObject(second.h, pi.hProcess);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  return nested;
}

// A probe whose own start failed (Wine fails one now and then) says
// nothing of jobs: asked again, so that one such failure does not leave
// every program of the run without the job that ends what it starts.
bool NestedJobs(const std::wstring& self) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (std::optional<bool> nested = NestedJobsOnce(self)) return *nested;
  return false;
}

using runner::RemoveTree;

// --- What the console's events reach ------------------------------------------

// The run's state that a console event (Ctrl+C, Ctrl+Break, the console's
// close) finds, under `lock`: the main thread holds it except while it waits
// for a program, so that the handler never sees a program started but not
// yet in its job, nor a result half made.
struct Shared {
  CRITICAL_SECTION lock;
  volatile LONG interrupted = 0;
  Report report;
  std::wstring temp;     // the run's temporary folder, once made
  HANDLE job = nullptr;  // the running program's, while one runs
  HANDLE process = nullptr;
  runner::ProgramProcesses* processes = nullptr;  // the processes of its run
  std::wstring outPath;                           // where its output goes
  HANDLE out = nullptr;                           // the runner's handle to that file
  std::string running;                            // its name
  double runningSince = 0;                        // seconds into the run
  Clock::time_point start;
  // Where the report goes: two files, or standard output.
  Handle text, xml;
  std::wstring textPath, xmlPath;
};
Shared g;

struct Locked {
  Locked() { EnterCriticalSection(&g.lock); }
  ~Locked() { LeaveCriticalSection(&g.lock); }
};

// Outside the lock for as long as the object lives (a wait for a program).
struct Unlocked {
  Unlocked() { LeaveCriticalSection(&g.lock); }
  ~Unlocked() { EnterCriticalSection(&g.lock); }
};

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Waits for `process` for at most `ms`, outside the lock. True when it ended.
bool WaitFor(HANDLE process, DWORD ms) {
  Unlocked u;
  return WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
}

// A path that GoogleTest can open: it takes the --gtest_output path as
// narrow text, in the ANSI code page, and aborts when it cannot open the
// file. True when `path` has the same characters there.
bool InAnsiCodePage(const std::wstring& path) {
  if (GetACP() == CP_UTF8) return true;
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(),
                              static_cast<int>(path.size()), nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), static_cast<int>(path.size()),
                      narrow.data(), n, nullptr, &lossy);
  int back = MultiByteToWideChar(CP_ACP, 0, narrow.data(), n, nullptr, 0);
  std::wstring round(static_cast<size_t>(back), L'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow.data(), n, round.data(), back);
  return !lossy && round == path && path.size() < MAX_PATH;
}

std::wstring ShortForm(const std::wstring& path) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetShortPathNameW(path.c_str(), buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring Env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// Where a program's GoogleTest record goes: in its own folder where that
// path is one of the ANSI code page, else in the folder's short form, else
// in the first of the runner's folder (or its short form), the public and
// the program data folders that is.
std::wstring RecordPath(const std::wstring& own, const std::wstring& here, int index) {
  std::wstring name = L"launcher-tests-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(index) + L".xml";
  for (const std::wstring& dir : {own, ShortForm(own)})
    if (!dir.empty() && InAnsiCodePage(dir + L"\\" + name)) return dir + L"\\" + name;
  for (const std::wstring& dir : {here, ShortForm(here), Env(L"PUBLIC"), Env(L"ProgramData")})
    if (!dir.empty() && InAnsiCodePage(dir + L"\\" + name)) return dir + L"\\" + name;
  return own + L"\\" + name;  // none: the program says why it cannot open it
}

struct Started {
  Handle process, thread, job;
  DWORD id = 0;
  std::string why;  // why not, or how it runs
  bool ok = false;
};

// Starts `line` of `program` in `dir` with its output to `out`, suspended
// until it is in a job of its own, so that nothing it starts escapes.
Started StartProgram(const std::wstring& program, std::wstring line, const std::wstring& dir,
                     HANDLE out, bool nestedJobs) {
  Started s;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr));
  if (nestedJobs) s.job.h = MakeJob();
  if (!in.h || (nestedJobs && !s.job.h)) {
    s.why = "cannot set up its run: " + ErrorText(GetLastError());
    return s;
  }
  // Its standard handles and nothing else of the runner's: a handle the
  // runner was given (a CI system's pipe) is not held open by what the
  // program leaves.
  runner::InheritOnly inheritOnly;
  if (!inheritOnly.Make({in.h, out})) {
    s.why = "cannot set up its run: " + ErrorText(GetLastError());
    return s;
  }
  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out;
  si.hStdError = out;
  six.lpAttributeList = inheritOnly.Get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, dir.c_str(), &si,
                      &pi)) {
    s.why = "cannot start it: " + ErrorText(GetLastError());
    return s;
  }
  s.process.h = pi.hProcess;
  s.thread.h = pi.hThread;
  s.id = pi.dwProcessId;
  if (!s.job.h) {
    s.why =
        "run without a job of the runner's (see \"Jobs within jobs\"): what it leaves is "
        "found by a walk of the processes from it, and ended";
  } else if (!AssignProcessToJobObject(s.job.h, pi.hProcess)) {
    s.why = "run outside the runner's job (" + ErrorText(GetLastError()) +
            "): what it leaves is found by a walk of the processes from it, and ended";
    s.job.Reset();
  }
  s.ok = true;
  return s;
}

std::string ExitStatus(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(code));
  return code < 256 ? std::to_string(code) : hex;
}

// Runs one started program to its end or its limit, with g.job, g.process
// and g.processes naming it meanwhile, and ends every process of its run
// still running then. True when it ended of itself; false when it was
// ended at its limit, with everything of its run. `left` names what was
// still running (the program itself among it after its limit) and what of
// that was excused.
bool Await(Started& s, const Entry& e, const std::wstring& outPath, Handle& out, DWORD& exitCode,
           runner::Leftovers& left) {
  runner::ProgramProcesses processes(s.job.h, s.process.h, s.id);
  g.job = s.job.h;
  g.process = s.process.h;
  g.processes = &processes;
  g.outPath = outPath;
  g.out = out.h;
  ResumeThread(s.thread.h);
  // Outside the lock while it waits, a quarter of a second at a time; the
  // processes of its run noted under it in between, so that a console
  // event never finds them half noted.
  const auto until = Clock::now() + std::chrono::seconds(e.limit);
  bool ended = false;
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    ended = WaitFor(s.process.h, static_cast<DWORD>(std::clamp<long long>(ms, 0, 250)));
    if (ended || ms <= 0) break;
    processes.Poll();
  }
  left = processes.EndTheRest();
  if (!ended) {
    WaitFor(s.process.h, 10000);
  } else {
    GetExitCodeProcess(s.process.h, &exitCode);
  }
  g.job = nullptr;
  g.process = nullptr;
  g.processes = nullptr;
  g.out = nullptr;
  out.Reset();
  return ended;
}

std::string Plural(unsigned n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Runs a program twice: first for its list of tests (with the entry's
// filter), then for the tests themselves, with GoogleTest's XML record of
// them, and judges it by that record: it passes only when it exited 0, its
// record is there and reads, the record holds every listed test as run (a
// skip counts as run), and none failed.
Result RunOne(const std::wstring& bin, const std::wstring& here, const Entry& e,
              const std::wstring& temp, int index, bool nestedJobs) {
  Result r;
  r.name = e.name;
  auto start = Clock::now();
  std::wstring program = bin + L"\\" + Widen(e.program) + L".exe";
  if (!IsFile(program)) {
    r.kind = Result::kFailed;
    r.why = "not found: " + Narrow(program);
    return r;
  }
  // Its own temporary folder, also its working directory: whatever it
  // leaves there goes with the folder.
  std::wstring own = temp + L"\\" + std::to_wstring(index);
  std::wstring outPath = temp + L"\\" + std::to_wstring(index) + L".out";
  CreateDirectoryW(own.c_str(), nullptr);
  SetEnvironmentVariableW(L"TEMP", own.c_str());
  SetEnvironmentVariableW(L"TMP", own.c_str());
  std::wstring record = RecordPath(own, here, index);
  std::wstring filter = e.filter.empty() ? L"" : L" --gtest_filter=" + Widen(e.filter);

  auto finish = [&]() -> Result& {
    DeleteFileW(outPath.c_str());
    DeleteFileW(record.c_str());
    RemoveTree(own);
    r.seconds = SecondsSince(start);
    return r;
  };
  auto fail = [&](Result::Kind kind, std::string why) -> Result& {
    r.kind = kind;
    r.why = why;
    return finish();
  };

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto openOut = [&] {
    return CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  };

  // What its list and its run left running, and what of that was excused.
  runner::Leftovers listLeft, left;
  auto noteLeft = [&] {
    for (const runner::Leftovers* l : {&listLeft, &left}) {
      for (const std::string& p : l->failing) r.notes.push_back("left running: " + p);
      for (const std::string& p : l->excused) r.notes.push_back("excused: " + p);
      r.leftRunning += static_cast<int>(l->failing.size());
    }
  };

  // Its list.
  {
    Handle out(openOut());
    if (!out.h) return fail(Result::kFailed, "cannot set up its run: " + ErrorText(GetLastError()));
    Started s = StartProgram(program, Quoted(program) + L" --gtest_list_tests" + filter, own, out.h,
                             nestedJobs);
    if (!s.ok) return fail(Result::kFailed, s.why);
    DWORD code = 0;
    bool ended = Await(s, e, outPath, out, code, listLeft);
    std::string listing = ReadAll(outPath).value_or("");
    if (!ended || code != 0) {
      r.output = listing;
      noteLeft();
      return fail(ended ? Result::kFailed : Result::kTimedOut,
                  ended ? "cannot list its tests: exit status " + ExitStatus(code)
                        : "its list of tests did not come within its limit of " +
                              std::to_string(e.limit) + " s");
    }
    r.listed = static_cast<int>(runner_xml::GtestList(listing).size());
  }

  // Its run.
  Handle out(openOut());
  if (!out.h) return fail(Result::kFailed, "cannot set up its run: " + ErrorText(GetLastError()));
  std::wstring line = Quoted(program) + L" --gtest_color=no" + filter + L" " +
                      Quoted(L"--gtest_output=xml:" + record);
  Started s = StartProgram(program, line, own, out.h, nestedJobs);
  if (!s.ok) return fail(Result::kFailed, s.why);
  if (!s.why.empty()) r.notes.push_back(s.why);
  DWORD code = 0;
  bool ended = Await(s, e, outPath, out, code, left);
  noteLeft();
  r.output = ReadAll(outPath).value_or("");
  r.exited = ended;
  r.exitCode = code;

  std::optional<std::string> xml = ReadAll(record);
  std::string why;
  std::optional<runner_xml::Element> root;
  if (xml) root = runner_xml::Parse(*xml, why);
  std::optional<std::vector<runner_xml::TestCase>> tests;
  if (root) tests = runner_xml::GtestRecord(*root, why);
  if (tests) {
    r.hasRecord = true;
    r.tests = std::move(*tests);
  }

  int ran = static_cast<int>(r.tests.size());
  if (!ended) {
    r.kind = Result::kTimedOut;
    r.why = "ended after its limit of " + std::to_string(e.limit) + " s, with the " +
            Plural(static_cast<unsigned>(r.leftRunning), "process", "processes") + " of its run";
  } else if (r.listed == 0 && r.FailedTests() == 0) {
    r.kind = Result::kFailed;
    r.why = "listed no test";
  } else if (!xml) {
    r.kind = Result::kFailed;
    r.why = "no result file: it ended before GoogleTest wrote one (exit status " +
            ExitStatus(code) + ")";
  } else if (!tests) {
    r.kind = Result::kFailed;
    r.why = "its result file does not read: " + why;
  } else if (r.FailedTests() > 0) {
    r.kind = Result::kFailed;
    if (code != 0) r.why = "exit status " + ExitStatus(code);
  } else if (ran < r.listed) {
    r.kind = Result::kFailed;
    r.why = "ran " + std::to_string(ran) + " of " + std::to_string(r.listed) + " listed tests";
  } else if (code != 0) {
    r.kind = Result::kFailed;
    r.why = "exit status " + ExitStatus(code);
  } else {
    r.kind = Result::kPassed;
  }
  // A process it left running fails it whatever its record says.
  if (ended && r.leftRunning > 0) {
    r.kind = Result::kFailed;
    r.why += (r.why.empty() ? "" : "; ") + std::string("left ") +
             Plural(static_cast<unsigned>(r.leftRunning), "process", "processes") +
             " running, which the runner ended";
  }
  return finish();
}
std::optional<std::vector<Entry>> ReadManifest(const std::wstring& path, std::string& why) {
  std::optional<std::string> text = ReadAll(path);
  if (!text) {
    why = "cannot read " + Narrow(path) + ": " + ErrorText(GetLastError());
    return std::nullopt;
  }
  std::vector<Entry> entries;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    Entry e;
    size_t space = line.find(' ');
    try {
      e.limit = static_cast<unsigned>(std::stoul(line.substr(0, space)));
    } catch (...) {
      space = std::string::npos;
    }
    std::istringstream fields(space == std::string::npos ? std::string() : line.substr(space + 1));
    fields >> e.name >> e.program >> e.filter;
    if (space == std::string::npos || e.limit == 0 || e.program.empty()) {
      why = Narrow(path) + ": not a limit, a test's name and its program: " + line;
      return std::nullopt;
    }
    entries.push_back(e);
  }
  if (entries.empty()) {
    why = Narrow(path) + " lists no program";
    return std::nullopt;
  }
  return entries;
}

// --- The launcher under test -----------------------------------------------------

// The FileVersion string of the version resource of `path`, or why there
// is none.
std::string FileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return "of no known version (" + ErrorText(GetLastError()) + ")";
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data()))
    return "of no known version (" + ErrorText(GetLastError()) + ")";
  struct Translation {
    WORD language, codePage;
  }* translations = nullptr;
  UINT length = 0;
  std::vector<std::wstring> blocks;
  if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translations), &length)) {
    for (UINT i = 0; i < length / sizeof(Translation); ++i) {
      wchar_t block[64];
      std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translations[i].language,
                    translations[i].codePage);
      blocks.push_back(block);
    }
  }
  blocks.push_back(L"\\StringFileInfo\\040904b0\\FileVersion");
  for (const std::wstring& block : blocks) {
    wchar_t* text = nullptr;
    if (VerQueryValueW(info.data(), block.c_str(), reinterpret_cast<void**>(&text), &length) &&
        text && length > 0)
      return Narrow(std::wstring(text, wcsnlen(text, length)));
  }
  return "of no known version (its version resource has no FileVersion)";
}

// Why the launcher in `bin` is not the one its build made, or empty when it
// is: launcher.sha256 beside it holds that build's SHA-256 (as sha256sum
// writes it, the digest first).
std::string LauncherProblem(const std::wstring& bin, const std::string& sha256) {
  std::wstring exe = bin + L"\\launcher.exe", sum = bin + L"\\launcher.sha256";
  if (!IsFile(exe)) return "the launcher under test is missing: " + Narrow(exe);
  std::optional<std::string> expected = ReadAll(sum);
  if (!expected)
    return "there is no SHA-256 to check the launcher against: cannot read " + Narrow(sum) + ": " +
           ErrorText(GetLastError());
  std::string want = expected->substr(0, expected->find_first_of(" \t\r\n"));
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want != sha256)
    return "the launcher under test is not the one the tests were built with: " + Narrow(exe) +
           " has SHA-256 " + sha256 + ", " + Narrow(sum) + " says " + want;
  return "";
}

// --- The report and where it goes --------------------------------------------------

// The path beside `text` for the XML report: its .txt ending made .xml.
std::wstring XmlBeside(const std::wstring& text) {
  if (text.size() > 4 && _wcsicmp(text.c_str() + text.size() - 4, L".txt") == 0)
    return text.substr(0, text.size() - 4) + L".xml";
  return text + L".xml";
}

// Opens both reports at the place of `text` for writing, before any program
// runs, so that a place that cannot be written is known at once. An older
// report there is replaced whole.
bool OpenReports(const std::wstring& text, std::string& why) {
  std::wstring xml = XmlBeside(text);
  for (const std::wstring& path : {text, xml}) {
    Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.h) {
      why = "cannot write the report " + Narrow(path) + ": " + ErrorText(GetLastError());
      g.text.Reset();
      return false;
    }
    (path == text ? g.text : g.xml).h = f.h;
    f.h = nullptr;
  }
  g.textPath = text;
  g.xmlPath = xml;
  return true;
}

bool WriteWhole(HANDLE f, const std::string& bytes) {
  DWORD written = 0;
  return SetFilePointer(f, 0, nullptr, FILE_BEGIN) == 0 &&
         WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// The exit statuses, one for each way a run ends.
enum Status : int {
  kStatusPassed = 0,
  kStatusFailed = 1,
  kStatusUsage = 2,
  kStatusInterrupted = 3,
  kStatusReportOnOutput = 4,
};

// Writes both reports where they go, or the text report on standard output
// where no place could be had; then the console's closing lines. Gives the
// run's exit status.
int Finish() {
  Report& report = g.report;
  report.seconds = SecondsSince(g.start);
  std::string text = runner_report::Text(report);
  bool onOutput = !g.text.h;
  if (!onOutput) {
    if (!WriteWhole(g.text.h, text)) {
      Print("cannot write the report " + Narrow(g.textPath) + ": " + ErrorText(GetLastError()) +
            "; the whole report follows here.");
      onOutput = true;
    }
    if (!WriteWhole(g.xml.h, runner_report::Xml(report)))
      Print("cannot write the report " + Narrow(g.xmlPath) + ": " + ErrorText(GetLastError()));
    g.text.Reset();
    g.xml.Reset();
  }
  if (onOutput) {
    Print("==== the report");
    Print(text.substr(0, text.size() - 2));
    Print("==== the report's end");
  } else {
    Print("The report: " + Narrow(g.textPath) + " (and " + Narrow(g.xmlPath) + ")");
  }
  Print(runner_report::Took(report));
  Print(runner_report::Closing(report));
  if (report.verdict == Report::kInterrupted) return kStatusInterrupted;
  if (onOutput) return kStatusReportOnOutput;
  return report.verdict == Report::kPassed ? kStatusPassed : kStatusFailed;
}

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "the console's close";
    case CTRL_LOGOFF_EVENT: return "the user's log-off";
    case CTRL_SHUTDOWN_EVENT: return "the system's shutdown";
    default: return "a console event";
  }
}

// Any console event ends the run here, in the handler's own thread: on the
// console's close the system ends the runner once the handler returns (or
// after its few seconds), so the whole of it is done before that. The
// running program's job is ended, the temporary folder removed and the
// report written so far, verdict INTERRUPTED; the runner then ends with its
// own status.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // A second event while the first is handled waits for its end.
  if (InterlockedExchange(&g.interrupted, 1)) {
    Sleep(INFINITE);
  }
  Print(std::string("Interrupted by ") + EventName(event) + ": ending the run.");
  EnterCriticalSection(&g.lock);
  Report& report = g.report;
  report.verdict = Report::kInterrupted;
  std::string note = std::string("Interrupted by ") + EventName(event) + " after " +
                     std::to_string(report.programs.size()) + " of " +
                     std::to_string(report.listed) + " programs";
  // The system gives a handler of the console's close, log-off or shutdown
  // a few seconds (5 by default) before it ends the process; a handler of
  // Ctrl+C or Ctrl+Break may take its time.
  const DWORD wait = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 5000 : 1000;
  if (g.process) {
    Result r;
    r.name = g.running;
    r.kind = Result::kInterrupted;
    // Its job ended, or without one, what the walk from it finds.
    g.processes->EndTheRest(wait);
    WaitForSingleObject(g.process, wait);
    // The main thread, which holds this handle, never runs again.
    if (g.out) CloseHandle(g.out);
    r.why = std::string("interrupted by ") + EventName(event) +
            " while it ran; it was ended with the processes of its run";
    r.output = ReadAll(g.outPath).value_or("");
    r.seconds = SecondsSince(g.start) - g.runningSince;
    report.programs.push_back(r);
    Print(runner_report::Summary(r));
    note += ", while " + g.running + " ran";
  }
  if (!g.temp.empty() && !RemoveTree(g.temp))
    note += "; the temporary folder " + Narrow(g.temp) + " could not be removed";
  report.notes.push_back(note + ".");
  ExitProcess(static_cast<UINT>(Finish()));
  return TRUE;
}

}  // namespace

int main() {
  InitializeCriticalSection(&g.lock);
  g.start = Clock::now();
  std::wstring self = OwnPath(), here = DirOf(self);
  std::wstring bin = here + L"\\bin", place = here + L"\\test-report.txt";
  bool noJob = false;
  if (!IsFile(bin + L"\\tests.txt")) bin = here;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else if (a == L"--report" && i + 1 < argc) {
      place = argv[++i];
    } else if (a == L"--no-job") {
      noJob = true;
    } else {
      Print("usage: test-runner [--bin DIR] [--report FILE] [--no-job]");
      return kStatusUsage;
    }
  }
  LocalFree(argv);
  Report& report = g.report;
  report.started = UtcNow();

  // Where the report goes, known before anything runs: the place asked
  // for, else the system's temporary folder, else standard output.
  std::string noTemp;  // said, if it comes to that, by the run's folder below
  const std::wstring base = runner::SystemTemp(noTemp).value_or(std::wstring());
  std::string why;
  if (!OpenReports(place, why)) {
    Print(why);
    report.notes.push_back(why + ".");
    std::string second;
    if (!base.empty() && OpenReports(base + L"\\launcher-test-report.txt", second)) {
      Print("The report goes to " + Narrow(g.textPath) + " in its place.");
    } else {
      if (!second.empty()) Print(second);
      if (!second.empty()) report.notes.push_back(second + ".");
      Print("The report goes to standard output, at the end of the run.");
    }
  } else {
    Print("The report goes to " + Narrow(g.textPath) + ".");
  }
  if (g.text.h) report.notes.push_back("This report: " + Narrow(g.textPath) + ".");
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  EnterCriticalSection(&g.lock);

  std::wstring launcher = bin + L"\\launcher.exe";
  report.launcherSha256 = Sha256(launcher);
  report.launcherVersion = IsFile(launcher) ? FileVersion(launcher) : "missing";
  Print("Launcher " + report.launcherVersion + ", SHA-256 " + report.launcherSha256);

  std::optional<std::vector<Entry>> entries = ReadManifest(bin + L"\\tests.txt", why);
  std::string problem = entries ? LauncherProblem(bin, report.launcherSha256) : why;
  // A run that cannot start its programs: failed, saying why, and its
  // report written all the same.
  auto nothingRan = [&report](const std::string& why) {
    Print(why);
    report.notes.push_back("Nothing ran: " + why + ".");
    report.verdict = Report::kFailed;
    int status = Finish();
    return status == kStatusPassed ? kStatusFailed : status;
  };
  if (!problem.empty()) {
    report.listed = entries ? entries->size() : 0;
    return nothingRan(problem);
  }
  report.listed = entries->size();

  // One temporary folder under the system's, removed at the end; where
  // the system's cannot be used, beside the runner, and the run fails.
  // Those that earlier runs left are removed first.
  runner::RunFolder folder = runner::MakeRunFolder(here);
  for (const std::string& note : folder.notes) report.notes.push_back(note + ".");
  std::wstring temp = folder.path;
  if (temp.empty()) return nothingRan(folder.failure);
  if (!folder.failure.empty()) {
    Print("FAILED: " + folder.failure);
    report.failures.push_back(folder.failure);
  }
  g.temp = temp;
  std::wstring savedTemp = _wgetenv(L"TEMP") ? _wgetenv(L"TEMP") : L"";
  std::wstring savedTmp = _wgetenv(L"TMP") ? _wgetenv(L"TMP") : L"";

  const bool nestedJobs = !noJob && NestedJobs(self);
  report.system = {
      "Windows: " + WindowsVersion(),
      "Architecture: " + Architecture(),
      "Elevated: " + Elevated(),
      "Session: " + Session(),
      "Console: " + Console(),
      "In a job: " + InJob(),
      std::string("Jobs within jobs: ") +
          (noJob        ? "not asked (--no-job: the programs run without a job of the runner's)"
           : nestedJobs ? "yes (each program runs in a job of the runner's)"
                        : "no (the programs run without a job of the runner's)"),
      "Launcher: " + Narrow(launcher),
      "Programs: " + std::to_string(entries->size()) + " in " + Narrow(bin),
  };
  Print("Running " + std::to_string(entries->size()) + " test programs, one at a time.");

  for (size_t i = 0; i < entries->size(); ++i) {
    const Entry& e = (*entries)[i];
    g.running = e.name;
    g.runningSince = SecondsSince(g.start);
    Result r = RunOne(bin, here, e, temp, static_cast<int>(i), nestedJobs);
    report.programs.push_back(r);
    Print(runner_report::Summary(r));
  }
  g.running.clear();
  SetEnvironmentVariableW(L"TEMP", savedTemp.empty() ? nullptr : savedTemp.c_str());
  SetEnvironmentVariableW(L"TMP", savedTmp.empty() ? nullptr : savedTmp.c_str());
  if (!RemoveTree(temp)) {
    std::string left = "could not remove the temporary folder " + Narrow(temp);
    Print(left);
    report.notes.push_back("The runner " + left + ".");
  }
  g.temp.clear();

  bool allPassed = report.failures.empty();
  for (const Result& r : report.programs) allPassed = allPassed && r.kind == Result::kPassed;
  report.verdict = allPassed ? Report::kPassed : Report::kFailed;
  return Finish();
}
