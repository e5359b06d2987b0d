// The field check's runner: runs the Windows test programs of the tests
// archive one after the other on the operator's own machine, each with the
// time limit that the build gave its CTest entry, and writes a report beside
// itself for a bug report. Only Win32 specific code; it needs nothing that a
// Windows installation lacks.
//
//   test-runner [--bin DIR] [--report FILE] [--no-job]
//
// DIR holds the programs and their list, tests.txt (on each line a limit in
// seconds, the test's name, the program it runs and, for a test that runs a
// part of its program, the GoogleTest filter of that part); by default the bin folder beside the
// runner, or the runner's own folder when it has none. FILE is by default
// test-report.txt beside the runner. --no-job runs the programs without a
// job of the runner's, as it does where the system cannot hold a process in
// two jobs, and ends what each leaves by walking the processes.
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner_processes.h"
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

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// --- Running one program -----------------------------------------------------

struct Entry {
  unsigned limit = 0;  // seconds
  std::string name;
  std::string program;  // its base name in DIR
  std::string filter;   // empty: the whole program
};

// What one program's run came to, from its exit and gtest's result lines.
struct Result {
  enum Kind { kPassed, kFailed, kTimedOut, kNotRun } kind = kNotRun;
  DWORD exitCode = 0;
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> skippedNames, failedNames;
  unsigned leftOver = 0;           // processes of its own still running at its end
  std::vector<std::string> notes;  // those processes named, and any it was excused
  std::string why;                 // what stopped it from running, or how it ended
  std::string output;
  Clock::duration took{};
};

// gtest prints one line for each test as it ends: "[       OK ] Suite.Name
// (12 ms)", "[  FAILED  ] ...", "[  SKIPPED ] ...". Its closing lists name
// the tests again, without a time.
void CountResults(Result& r) {
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.ends_with(" ms)")) continue;
    std::string name = line.size() > 13 ? line.substr(13, line.rfind(" (") - 13) : "";
    if (line.starts_with("[       OK ] ")) {
      ++r.passed;
    } else if (line.starts_with("[  FAILED  ] ")) {
      ++r.failed;
      r.failedNames.push_back(name);
    } else if (line.starts_with("[  SKIPPED ] ")) {
      ++r.skipped;
      r.skippedNames.push_back(name);
    }
  }
}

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

Result RunOne(const std::wstring& bin, const Entry& e, const std::wstring& temp, int index,
              bool nestedJobs) {
  Result r;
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

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr));
  Handle job(nestedJobs ? MakeJob() : nullptr);
  if (!out.h || !in.h || (nestedJobs && !job.h)) {
    r.kind = Result::kFailed;
    r.why = "cannot set up its run: " + ErrorText(GetLastError());
    return r;
  }
  // Its standard handles and nothing else of the runner's: a handle the
  // runner was given (a CI system's pipe) is not held open by what the
  // program leaves.
  runner::InheritOnly inheritOnly;
  if (!inheritOnly.Make({in.h, out.h})) {
    r.kind = Result::kFailed;
    r.why = "cannot set up its run: " + ErrorText(GetLastError());
    return r;
  }
  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out.h;
  si.hStdError = out.h;
  six.lpAttributeList = inheritOnly.Get();
  std::wstring line = Quoted(program) + L" --gtest_color=no";
  if (!e.filter.empty()) line += L" --gtest_filter=" + Widen(e.filter);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, own.c_str(), &si,
                      &pi)) {
    r.kind = Result::kFailed;
    r.why = "cannot start it: " + ErrorText(GetLastError());
    return r;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!job.h) {
    r.why =
        "run without a job of the runner's (see \"Jobs within jobs\"): what it leaves is "
        "found by a walk of the processes from it, and ended. ";
  } else if (!AssignProcessToJobObject(job.h, pi.hProcess)) {
    r.why = "run outside the runner's job (" + ErrorText(GetLastError()) +
            "): what it leaves is found by a walk of the processes from it, and ended. ";
    job.Reset();
  }
  runner::ProgramProcesses processes(job.h, pi.hProcess, pi.dwProcessId);
  ResumeThread(pi.hThread);
  DWORD waited = runner::WaitPolling(pi.hProcess, e.limit * 1000, processes);
  runner::Leftovers left = processes.EndTheRest();
  for (const std::string& p : left.failing) r.notes.push_back("left running: " + p);
  for (const std::string& p : left.excused) r.notes.push_back("excused: " + p);
  r.leftOver = static_cast<unsigned>(left.failing.size());
  if (waited == WAIT_TIMEOUT) {
    r.kind = Result::kTimedOut;
    WaitForSingleObject(pi.hProcess, 10000);
    r.why += "ended after its limit of " + std::to_string(e.limit) + " s, with the " +
             std::to_string(r.leftOver) + " processes of its run";
  } else {
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
  }
  out.Reset();
  r.output = ReadAll(outPath).value_or("");
  CountResults(r);
  if (r.kind != Result::kTimedOut)
    r.kind =
        r.exitCode == 0 && r.failed == 0 && r.leftOver == 0 ? Result::kPassed : Result::kFailed;
  if (r.kind == Result::kFailed && r.failed == 0 && r.exitCode != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(r.exitCode));
    r.why += "exit status " + (r.exitCode < 256 ? std::to_string(r.exitCode) : code);
  }
  if (r.leftOver && r.kind != Result::kTimedOut)
    r.why += (r.why.empty() ? "" : "; ") + std::string("left ") + std::to_string(r.leftOver) +
             " processes running, which were ended";
  job.Reset();
  DeleteFileW(outPath.c_str());
  runner::RemoveTree(own);
  r.took = Clock::now() - start;
  return r;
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

std::string Summary(const Result& r, const std::string& name) {
  std::string head;
  switch (r.kind) {
    case Result::kPassed: head = "passed   "; break;
    case Result::kFailed: head = "FAILED   "; break;
    case Result::kTimedOut: head = "TIMED OUT"; break;
    case Result::kNotRun: head = "not run  "; break;
  }
  std::string text = head + " " + name + " (" + std::to_string(r.passed) + " passed, " +
                     std::to_string(r.failed) + " failed, " + std::to_string(r.skipped) +
                     " skipped, " + Seconds(r.took) + ")";
  if (!r.why.empty()) text += ": " + r.why;
  return text;
}

}  // namespace

int main() {
  auto start = Clock::now();
  std::wstring self = OwnPath(), here = DirOf(self);
  std::wstring bin = here + L"\\bin", report = here + L"\\test-report.txt";
  bool noJob = false;
  if (!IsFile(bin + L"\\tests.txt")) bin = here;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else if (a == L"--report" && i + 1 < argc) {
      report = argv[++i];
    } else if (a == L"--no-job") {
      noJob = true;
    } else {
      Print("usage: test-runner [--bin DIR] [--report FILE] [--no-job]");
      return 2;
    }
  }
  LocalFree(argv);

  std::string why;
  std::optional<std::vector<Entry>> entries = ReadManifest(bin + L"\\tests.txt", why);
  if (!entries) {
    Print(why);
    return 2;
  }

  // One temporary folder under the system's, removed at the end; where
  // the system's cannot be used, beside the runner, and the run fails.
  runner::RunFolder folder = runner::MakeRunFolder(here);
  for (const std::string& note : folder.notes) Print(note);
  if (!folder.failure.empty()) Print("FAILED: " + folder.failure);
  std::wstring temp = folder.path;
  if (temp.empty()) return 2;
  std::wstring savedTemp = _wgetenv(L"TEMP") ? _wgetenv(L"TEMP") : L"";
  std::wstring savedTmp = _wgetenv(L"TMP") ? _wgetenv(L"TMP") : L"";

  std::string launcher = Sha256(bin + L"\\launcher.exe");
  const bool nestedJobs = !noJob && NestedJobs(self);
  std::ostringstream head;
  head << "Launcher field check, " << UtcNow() << "\r\n"
       << "Windows: " << WindowsVersion() << "\r\n"
       << "Architecture: " << Architecture() << "\r\n"
       << "Elevated: " << Elevated() << "\r\n"
       << "Session: " << Session() << "\r\n"
       << "Console: " << Console() << "\r\n"
       << "In a job: " << InJob() << "\r\n"
       << "Jobs within jobs: "
       << (noJob        ? "not asked (--no-job: the programs run without a job of the runner's)"
           : nestedJobs ? "yes (each program runs in a job of the runner's)"
                        : "no (the programs run without a job of the runner's)")
       << "\r\n"
       << "Launcher: " << Narrow(bin) << "\\launcher.exe, SHA-256 " << launcher << "\r\n"
       << "Programs: " << entries->size() << " in " << Narrow(bin) << "\r\n";
  Print("Launcher SHA-256 " + launcher);
  Print("Running " + std::to_string(entries->size()) + " test programs, one at a time.");

  std::vector<Result> results;
  int passed = 0, failed = 0, skipped = 0, programsFailed = 0;
  std::ostringstream lines, details;
  // A temporary folder that cannot be used fails the run on its own.
  if (!folder.failure.empty()) {
    ++failed;
    lines << "FAILED: " << folder.failure << "\r\n";
  }
  for (const std::string& note : folder.notes) details << "\r\n" << note << "\r\n";
  for (size_t i = 0; i < entries->size(); ++i) {
    const Entry& e = (*entries)[i];
    Result r = RunOne(bin, e, temp, static_cast<int>(i), nestedJobs);
    passed += r.passed;
    skipped += r.skipped;
    failed += r.failed;
    // A program that failed without a failed test (it crashed, timed out,
    // or could not start) counts as one failed test of its own.
    if (r.kind != Result::kPassed && r.failed == 0) ++failed;
    if (r.kind != Result::kPassed) ++programsFailed;
    std::string summary = Summary(r, e.name);
    Print(summary);
    lines << summary << "\r\n";
    if (r.kind != Result::kPassed || r.skipped > 0 || !r.notes.empty()) {
      details << "\r\n==== " << summary << "\r\n";
      for (const std::string& n : r.notes) details << n << "\r\n";
      for (const std::string& t : r.failedNames) details << "failed: " << t << "\r\n";
      for (const std::string& t : r.skippedNames) details << "skipped: " << t << "\r\n";
      details << "---- its whole output:\r\n" << r.output;
      if (!r.output.empty() && r.output.back() != '\n') details << "\r\n";
    }
  }
  SetEnvironmentVariableW(L"TEMP", savedTemp.empty() ? nullptr : savedTemp.c_str());
  SetEnvironmentVariableW(L"TMP", savedTmp.empty() ? nullptr : savedTmp.c_str());
  bool removed = runner::RemoveTree(temp);

  std::string took = "Took " + Seconds(Clock::now() - start) + " for " +
                     std::to_string(entries->size()) + " programs, " +
                     std::to_string(programsFailed) + " of them failed.";
  std::string closing = std::to_string(passed) + " passed, " + std::to_string(failed) +
                        " failed, " + std::to_string(skipped) + " skipped";
  if (!removed) Print("could not remove the temporary folder " + Narrow(temp));

  std::string text =
      head.str() + "\r\n" + lines.str() + took + "\r\n" + closing + "\r\n" + details.str();
  Handle f(CreateFileW(report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!f.h || !WriteFile(f.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    Print("cannot write the report " + Narrow(report) + ": " + ErrorText(GetLastError()));
  } else {
    Print("The report: " + Narrow(report));
  }
  Print(took);
  Print(closing);
  return failed == 0 ? 0 : 1;
}
