// Test helpers: only Win32 specific code.
//
// Pseudo consoles are declared for Windows 10 1809 on.
#define NTDDI_VERSION 0x0A000006
#include "testing.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "console.h"
#include "error.h"
#include "windows/utf.h"

namespace testing_support {

namespace {

DWORD stdHandleOf(int stream) { return stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE; }

// Whether `path` is a reparse point itself (not following it).
bool isReparsePoint(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool WineFailedAStart(const std::vector<std::string>& entries) {
  if (!RunningUnderWine() || entries.empty()) return false;
  const std::string& e = entries.back();
  const std::string head = "Worker failed: Command ", start = ". Err: start ";
  const std::string tail =
      ": " + SystemMessage(ERROR_INTERNAL_ERROR) + ". Stdout: . Stderr: " + kLineEnd;
  if (!e.starts_with(head) || !e.ends_with(tail)) return false;
  size_t err = e.find(start, head.size());
  if (err == std::string::npos || err + start.size() > e.size() - tail.size()) return false;
  // The command's description begins with the path that the start names:
  // anything more there (": resume", say) is a step of the launcher's.
  std::string description = e.substr(head.size(), err - head.size());
  std::string path = e.substr(err + start.size(), e.size() - tail.size() - err - start.size());
  return description == path || description.starts_with(path + " ");
}

bool WineFailedToStart(const std::string& reason, const std::string& program) {
  return RunningUnderWine() &&
         reason == "start " + program + ": " + SystemMessage(ERROR_INTERNAL_ERROR);
}

StreamCapture::StreamCapture(int stream) : stream_(stream), file_(dir_ / "captured.txt") {
  saved_ = GetStdHandle(stdHandleOf(stream));
  // Inheritable, as the parent's own streams are: a child that were handed
  // this stream could write into the file.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(Widen(file_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << file_;
  handle_ = h;
  SetStdHandle(stdHandleOf(stream), h);
}

void StreamCapture::restore() {
  if (restored_) return;
  restored_ = true;
  SetStdHandle(stdHandleOf(stream_), saved_);
  CloseHandle(handle_);
}

std::string MakeSymlink(const std::string& target, const std::string& link, bool toDirectory) {
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (toDirectory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(), flags))
    return "CreateSymbolicLink: error " + std::to_string(GetLastError());
  if (!isReparsePoint(link)) return "CreateSymbolicLink reported success but made no link";
  return "";
}

namespace {

// A console's end comes to the processes on it as an event, which must not
// end this one.
BOOL WINAPI absorbEvents(DWORD) { return TRUE; }

HANDLE* standardHandles(HANDLE (&h)[3]) {
  h[0] = GetStdHandle(STD_INPUT_HANDLE);
  h[1] = GetStdHandle(STD_OUTPUT_HANDLE);
  h[2] = GetStdHandle(STD_ERROR_HANDLE);
  return h;
}

void setStandardHandles(HANDLE in, HANDLE out, HANDLE err) {
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
}

// Leaves our console. Wine closes the standard handles that joining a
// console made for us, whatever they are by then: ours are kept out of
// its reach meanwhile.
void leaveConsole() {
  HANDLE h[3];
  standardHandles(h);
  setStandardHandles(nullptr, nullptr, nullptr);
  FreeConsole();
  setStandardHandles(h[0], h[1], h[2]);
}

}  // namespace

namespace {
BOOL WINAPI ignoreCtrl(DWORD) { return TRUE; }
}  // namespace

void UseOwnConsole() {
  static bool done = [] {
    HANDLE stdio[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                      GetStdHandle(STD_ERROR_HANDLE)};
    leaveConsole();
    EXPECT_TRUE(AllocConsole());
    SetStdHandle(STD_INPUT_HANDLE, stdio[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, stdio[1]);
    SetStdHandle(STD_ERROR_HANDLE, stdio[2]);
    SetConsoleCtrlHandler(ignoreCtrl, TRUE);
    return true;
  }();
  (void)done;
}

namespace {

// The pseudo console functions, looked up rather than imported: an import
// would keep every test program from loading on the systems before them.
using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
using ClosePseudoConsoleFn = void(WINAPI*)(HPCON);

template <typename Fn>
Fn kernel32Function(const char* name) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

const char* const PseudoConsole::kMissing =
    "this system has no pseudo consoles (Windows 10 1809 on), whose screen the test reads";

bool PseudoConsole::Available() {
  return kernel32Function<CreatePseudoConsoleFn>("CreatePseudoConsole") != nullptr;
}

struct PseudoConsole::Impl {
  HPCON console = nullptr;
  HANDLE input = nullptr;   // our end of its input
  HANDLE output = nullptr;  // our end of its output
  HANDLE placeholder = nullptr;
  bool hadConsole = false;
  HANDLE stdio[3] = {};
  std::unique_ptr<Thread> drain;
};

PseudoConsole::PseudoConsole() : impl_(new Impl) {
  Impl& c = *impl_;
  standardHandles(c.stdio);
  DWORD ids[1];
  c.hadConsole = GetConsoleProcessList(ids, 1) > 0;
  HANDLE theirInput = nullptr, theirOutput = nullptr;
  if (!CreatePipe(&theirInput, &c.input, nullptr, 0) ||
      !CreatePipe(&c.output, &theirOutput, nullptr, 1 << 20)) {
    ADD_FAILURE() << "pipes for the pseudo console: error " << GetLastError();
    return;
  }
  auto create = kernel32Function<CreatePseudoConsoleFn>("CreatePseudoConsole");
  HRESULT made = create ? create({200, 100}, theirInput, theirOutput, 0, &c.console)
                        : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  CloseHandle(theirInput);
  CloseHandle(theirOutput);
  if (FAILED(made)) {
    ADD_FAILURE() << "CreatePseudoConsole: " << made;
    c.console = nullptr;
    return;
  }
  HANDLE output = c.output;
  c.drain = std::make_unique<Thread>([output] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(output, buf, sizeof buf, &n, nullptr) && n > 0) {
    }
  });

  // A process of ours on it, which we join it through.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, c.console,
                            sizeof c.console, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = list;
  std::wstring app = Widen(ScriptedChild()), line = L"scripted_child sleep 600";
  PROCESS_INFORMATION pi{};
  bool started =
      CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(list);
  if (!started) {
    ADD_FAILURE() << "the placeholder on the pseudo console: error " << GetLastError();
    return;
  }
  CloseHandle(pi.hThread);
  c.placeholder = pi.hProcess;
  // It is on the console once the system has set it up.
  SetConsoleCtrlHandler(absorbEvents, TRUE);
  leaveConsole();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !joined_ && std::chrono::steady_clock::now() < end;) {
    joined_ = AttachConsole(pi.dwProcessId);
    if (!joined_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setStandardHandles(c.stdio[0], c.stdio[1], c.stdio[2]);
  if (!joined_) ADD_FAILURE() << "AttachConsole: error " << GetLastError();
}

PseudoConsole::~PseudoConsole() {
  Impl& c = *impl_;
  if (joined_) leaveConsole();
  if (c.placeholder) {
    TerminateProcess(c.placeholder, 0);
    WaitForSingleObject(c.placeholder, INFINITE);
    CloseHandle(c.placeholder);
  }
  if (c.console) kernel32Function<ClosePseudoConsoleFn>("ClosePseudoConsole")(c.console);
  if (c.input) CloseHandle(c.input);
  if (c.drain) c.drain->Join();
  if (c.output) CloseHandle(c.output);
  if (c.hadConsole) AllocConsole();
  setStandardHandles(c.stdio[0], c.stdio[1], c.stdio[2]);
}

void* PseudoConsole::Screen() const {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "CONOUT$: error " << GetLastError();
  return h;
}

std::wstring PseudoConsole::Text() const {
  HANDLE screen = Screen();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring text;
  if (GetConsoleScreenBufferInfo(screen, &info)) {
    text.assign(static_cast<size_t>(info.dwSize.X) * info.dwSize.Y, L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), {0, 0},
                                &read);
    text.resize(read);
  }
  CloseHandle(screen);
  return text;
}

void* StartWithStderr(const std::string& program, const std::string& commandLine, void* stderrWrite,
                      const std::string& dir, unsigned long flags, void* job) {
  if (job) flags |= CREATE_SUSPENDED;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = null;
  si.hStdError = stderrWrite;
  std::wstring app = Widen(program), line = Widen(commandLine);
  PROCESS_INFORMATION pi{};
  const std::wstring wdir = Widen(dir);
  // Under Wine a new process now and then dies in Wine's own set-up, before
  // any code of the program runs, and the start reports ERROR_INTERNAL_ERROR:
  // that start, and only that, is made again, twice at most.
  bool started = false;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                             dir.empty() ? nullptr : wdir.c_str(), &si, &pi);
    error = started ? 0 : GetLastError();
    if (started || error != ERROR_INTERNAL_ERROR || !RunningUnderWine()) break;
  }
  CloseHandle(null);
  if (!started) {
    SetLastError(error);
    return nullptr;
  }
  if (job) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      error = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      SetLastError(error);
      return nullptr;
    }
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

struct Thread::Impl {
  std::function<void()> body;
  HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI runThread(void* impl) {
  static_cast<Thread::Impl*>(impl)->body();
  return 0;
}

}  // namespace

Thread::Thread(std::function<void()> body) : impl_(new Impl{std::move(body)}) {
  impl_->handle = CreateThread(nullptr, 0, runThread, impl_.get(), 0, nullptr);
  if (!impl_->handle) throw std::runtime_error("CreateThread failed");
}

Thread::Thread(Thread&& o) noexcept : impl_(std::move(o.impl_)) {}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!impl_ || !impl_->handle) return;
  WaitForSingleObject(impl_->handle, INFINITE);
  CloseHandle(impl_->handle);
  impl_->handle = nullptr;
}

}  // namespace testing_support
