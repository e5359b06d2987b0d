// Test helpers: only Win32 specific code.
#include "testing.h"

#include <windows.h>

#include <functional>
#include <stdexcept>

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
BOOL WINAPI ignoreCtrl(DWORD) { return TRUE; }
}  // namespace

void UseOwnConsole() {
  static bool done = [] {
    HANDLE stdio[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                      GetStdHandle(STD_ERROR_HANDLE)};
    FreeConsole();
    EXPECT_TRUE(AllocConsole());
    SetStdHandle(STD_INPUT_HANDLE, stdio[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, stdio[1]);
    SetStdHandle(STD_ERROR_HANDLE, stdio[2]);
    SetConsoleCtrlHandler(ignoreCtrl, TRUE);
    return true;
  }();
  (void)done;
}

void* StartWithStderr(const std::string& program, const std::string& commandLine, void* stderrWrite,
                      const std::string& dir) {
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
  bool started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                dir.empty() ? nullptr : Widen(dir).c_str(), &si, &pi);
  CloseHandle(null);
  if (!started) return nullptr;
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
