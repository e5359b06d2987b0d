// The child that the process tests start. Its arguments are a list of
// operations, carried out in order; it exits with code 0 after the last one.
//
//   exit N               exit at once with code N (decimal or 0x hex)
//   out TEXT, err TEXT   write TEXT to standard output / error; the escapes
//                        \n \r \t \\ and \xHH give any byte
//   flood N              write N bytes to each stream, alternating in 64 KiB
//                        pieces: FloodText('o', N) and FloodText('e', N)
//                        (bytes.h)
//   args                 write every argument it received, as the platform's
//                        own parser gives them, one per line in hex; the
//                        arguments after "args" are data, not operations
//   env                  write its environment, one entry per line
//   cwd                  write its current directory and a line feed
//   sleep SECONDS        sleep (fractions allowed)
//   spawn-grandchild S   start a copy of itself that holds both output streams
//                        open for S seconds, then writes "grandchild done" to
//                        both; do not wait for it
//   touch PATH           create the file PATH
//   handles [HANDLE]     POSIX: write "extra fds:" and every descriptor open
//                        beyond 0, 1 and 2. Windows: try to write "leaked" to
//                        the inherited handle value HANDLE and write
//                        "handle usable" or "handle unusable"
//   raise SIG            POSIX only: send itself signal number SIG
//
// Written without the platform layer, so it judges the layer from outside.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;
#endif

#include "bytes.h"
#include "sysargs.h"

namespace {

enum Stream { kOut = 1, kErr = 2 };

#ifdef _WIN32
using testing_support::Utf8;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Raw writes: no C runtime text mode turning "\n" into "\r\n".
void writeAll(Stream s, std::string_view bytes) {
  HANDLE h = GetStdHandle(s == kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(h, bytes.data(), want, &n, nullptr)) std::exit(90);
    bytes.remove_prefix(n);
  }
}
#else
void writeAll(Stream s, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(s, bytes.data(), bytes.size());
    if (n < 0) std::exit(90);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
#endif

void flood(size_t size) {
  std::string out = testing_support::FloodText('o', size),
              err = testing_support::FloodText('e', size);
  constexpr size_t kPiece = 64 * 1024;
  for (size_t at = 0; at < size; at += kPiece) {
    writeAll(kOut, std::string_view(out).substr(at, kPiece));
    writeAll(kErr, std::string_view(err).substr(at, kPiece));
  }
}

void sleepSeconds(const std::string& s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(s.c_str(), nullptr)));
}

void printEnvironment() {
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) writeAll(kOut, Utf8(p) + "\n");
  FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) writeAll(kOut, std::string(*e) + "\n");
#endif
}

void spawnGrandchild(const std::string& seconds) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" grandchild " + widen(seconds);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    std::exit(91);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "grandchild", seconds};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) std::exit(91);
#endif
}

void reportHandles([[maybe_unused]] const std::string& value) {
#ifdef _WIN32
  HANDLE h =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value.c_str(), nullptr, 0)));
  DWORD n = 0;
  bool usable = WriteFile(h, "leaked", 6, &n, nullptr) && n == 6;
  writeAll(kOut, usable ? "handle usable\n" : "handle unusable\n");
#else
  std::string line = "extra fds:";
  DIR* d = opendir("/proc/self/fd");
  if (!d) std::exit(92);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != dirfd(d)) line += " " + std::to_string(fd);
  }
  closedir(d);
  writeAll(kOut, line + "\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = testing_support::SystemArgs(argc, argv);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& op = args[i];
    // The operand of an operation that takes one; empty at the end of the list.
    auto operand = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (op == "exit") {
      std::exit(static_cast<int>(std::strtoul(operand().c_str(), nullptr, 0)));
    } else if (op == "out") {
      writeAll(kOut, testing_support::Unescape(operand()));
    } else if (op == "err") {
      writeAll(kErr, testing_support::Unescape(operand()));
    } else if (op == "flood") {
      flood(std::strtoull(operand().c_str(), nullptr, 0));
    } else if (op == "args") {
      for (const std::string& a : args) writeAll(kOut, testing_support::Hex(a) + "\n");
      return 0;
    } else if (op == "env") {
      printEnvironment();
    } else if (op == "cwd") {
      std::u8string dir = std::filesystem::current_path().u8string();
      writeAll(kOut, std::string(dir.begin(), dir.end()) + "\n");
    } else if (op == "sleep") {
      sleepSeconds(operand());
    } else if (op == "spawn-grandchild") {
      spawnGrandchild(operand());
    } else if (op == "grandchild") {
      sleepSeconds(operand());
      writeAll(kOut, "grandchild done\n");
      writeAll(kErr, "grandchild done\n");
    } else if (op == "touch") {
      std::string path = operand();
      std::ofstream f(std::filesystem::path(std::u8string(path.begin(), path.end())));
      if (!f) return 93;
    } else if (op == "handles") {
      reportHandles(operand());
#ifndef _WIN32
    } else if (op == "raise") {
      raise(std::atoi(operand().c_str()));
#endif
    } else {
      writeAll(kErr, "unknown operation: " + op + "\n");
      return 99;
    }
  }
  return 0;
}
