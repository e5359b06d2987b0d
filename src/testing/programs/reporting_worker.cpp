// A worker for the launcher's end-to-end tests. It writes a report of what it
// received into "worker-report.txt" in its current directory, then writes and
// exits as its environment asks:
//
//   TEST_WORKER_STDOUT, TEST_WORKER_STDERR  bytes to write to each stream;
//       escapes: \n \r \t \\ and \xHH for any byte
//   TEST_WORKER_PAUSE_MS=N  a pause of N milliseconds before it writes
//       anything to either stream
//   TEST_WORKER_GO=<path>  it writes nothing to either stream until the file
//       <path> exists (the test's go); with none within 30 seconds it
//       writes "no go" to standard error and exits with 7
//   TEST_WORKER_FLOOD=N  N bytes on each stream, written in turns in small
//       chunks; the bytes are FloodText's (bytes.h): stream S carries 16-byte
//       records S + the record's offset in 14 hex digits + "\n", cut off at N
//       bytes (S is "O" on standard output, "E" on standard error)
//   TEST_WORKER_FLOOD_ONLY=stdout (or stderr)  the flood goes to that stream
//       alone: a reader blocked on the other one stalls us; stdout,stderr (or
//       stderr,stdout): the whole flood to the first, then to the second
//   TEST_WORKER_LAST_STDOUT, TEST_WORKER_LAST_STDERR  bytes to write to each
//       stream last, after the flood (escapes as above)
//   TEST_WORKER_END_PAUSE_MS=N  a pause of N milliseconds after its last
//       write, before it exits
//   TEST_WORKER_EXIT=N   the exit code (0 when unset)
//   TEST_WORKER_WRITE_FAILED=N  a write to either stream that fails ends the
//       worker at once with exit code N (unset: the rest of that write is
//       dropped and the worker goes on)
//
// The report has one line per item, every value in lower-case hex so that no
// byte is ambiguous:
//   pid <hex>     its process id, in decimal
//   exe <hex>     the worker's own executable path, as the system records it
//   cwd <hex>     its current directory
//   probe <hex>   the value of TEST_WORKER_PROBE ("probe -" when unset)
//   stdin <hex>   everything read from standard input
//   arg <hex>     one line per argument, in order, as the platform's own
//                 parser gives them (Windows: CommandLineToArgvW)
// and on Windows
//   console <hex>  the console it runs on: "none", or "window" or "no window"
//                  (whether the console has a window of its own), a blank
//                  and the number of processes on it
// and on POSIX, each a list of decimal numbers separated by blanks:
//   ignored <hex>  the signals it started with ignored
//   blocked <hex>  the signals it started with blocked
//   fds <hex>      its open descriptors above 2
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "bytes.h"
#include "sysargs.h"

namespace {

#ifdef _WIN32

using testing_support::Utf8;

std::optional<std::string> env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return Utf8(value);
}
#define ENV(name) env(L##name)

std::string ownPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return Utf8(buf);
}

std::string currentDir() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
  buf.resize(n);
  return Utf8(buf);
}

std::string readStdin() {
  std::string data;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return data;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  return data;
}

[[noreturn]] void exitWith(unsigned long code) { ExitProcess(static_cast<UINT>(code)); }

void writeFailed();

// Unbuffered and untranslated: "\n" must not become "\r\n".
void writeTo(int stream, std::string_view bytes) {
  HANDLE h = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      return writeFailed();
    bytes.remove_prefix(written);
  }
}

unsigned long ownId() { return GetCurrentProcessId(); }
void pauseFor(unsigned long ms) { Sleep(ms); }

std::string consoleState() {
  DWORD ids[64];
  DWORD n = GetConsoleProcessList(ids, 64);
  if (n == 0) return "none";
  return std::string(GetConsoleWindow() ? "window " : "no window ") + std::to_string(n);
}

#else

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
#define ENV(name) env(name)

std::string ownPath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::string currentDir() {
  std::string buf(4096, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(buf.find('\0'));
  return buf;
}

std::string readStdin() {
  std::string data;
  char buf[4096];
  ssize_t got;
  while ((got = read(0, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(got));
  return data;
}

[[noreturn]] void exitWith(unsigned long code) { std::_Exit(static_cast<int>(code)); }

void writeFailed();

void writeTo(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(stream, bytes.data(), bytes.size());
    if (n <= 0) return writeFailed();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

unsigned long ownId() { return static_cast<unsigned long>(getpid()); }
void pauseFor(unsigned long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// What it started with that a careless parent could have left it.
std::string inheritedState() {
  std::string ignored, blocked, fds;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
      ignored += (ignored.empty() ? "" : " ") + std::to_string(sig);
    if (sigismember(&mask, sig) == 1) blocked += (blocked.empty() ? "" : " ") + std::to_string(sig);
  }
  // Asked one by one, as listing /proc would open a descriptor of its own.
  for (int fd = 3; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) fds += (fds.empty() ? "" : " ") + std::to_string(fd);
  return "ignored " + testing_support::Hex(ignored) + "\nblocked " + testing_support::Hex(blocked) +
         "\nfds " + testing_support::Hex(fds) + "\n";
}

#endif

// Ends the worker when its environment asks it to on a failed write.
void writeFailed() {
  if (std::optional<std::string> code = ENV("TEST_WORKER_WRITE_FAILED"))
    exitWith(std::strtoul(code->c_str(), nullptr, 0));
}

}  // namespace

int main(int argc, char** argv) {
  std::string report = "pid " + testing_support::Hex(std::to_string(ownId())) + "\n";
  report += "exe " + testing_support::Hex(ownPath()) + "\n";
  report += "cwd " + testing_support::Hex(currentDir()) + "\n";
  std::optional<std::string> probe = ENV("TEST_WORKER_PROBE");
  report += "probe " + (probe ? testing_support::Hex(*probe) : std::string("-")) + "\n";
  report += "stdin " + testing_support::Hex(readStdin()) + "\n";
  for (const std::string& a : testing_support::SystemArgs(argc, argv))
    report += "arg " + testing_support::Hex(a) + "\n";
#ifdef _WIN32
  report += "console " + testing_support::Hex(consoleState()) + "\n";
#else
  report += inheritedState();
#endif
  if (FILE* f = std::fopen("worker-report.txt", "wb")) {
    std::fwrite(report.data(), 1, report.size(), f);
    std::fclose(f);
  }

  if (std::optional<std::string> ms = ENV("TEST_WORKER_PAUSE_MS"))
    pauseFor(std::strtoul(ms->c_str(), nullptr, 10));
  if (std::optional<std::string> go = ENV("TEST_WORKER_GO")) {
    unsigned long waited = 0;
    // The path is UTF-8: named so, not in the system's narrow code page.
    const std::filesystem::path goFile(std::u8string(go->begin(), go->end()));
    for (; !std::ifstream(goFile) && waited < 30000; waited += 2) pauseFor(2);
    if (waited >= 30000) {
      writeTo(2, "no go\n");
      exitWith(7);
    }
  }
  if (std::optional<std::string> out = ENV("TEST_WORKER_STDOUT"))
    writeTo(1, testing_support::Unescape(*out));
  if (std::optional<std::string> err = ENV("TEST_WORKER_STDERR"))
    writeTo(2, testing_support::Unescape(*err));
  if (std::optional<std::string> n = ENV("TEST_WORKER_FLOOD")) {
    size_t size = std::strtoull(n->c_str(), nullptr, 10);
    std::optional<std::string> only = ENV("TEST_WORKER_FLOOD_ONLY");
    // Small turns on both streams: a reader that drains only one of them
    // while the other's pipe is full stalls us both. Each turn is made as it
    // is written, so the worker needs little memory however much it writes
    // (it may run under the launcher's memory limit).
    constexpr size_t turn = 4096;
    if (only == "stdout,stderr" || only == "stderr,stdout") {
      const int first = only == "stdout,stderr" ? 1 : 2;
      for (int stream : {first, 3 - first})
        for (size_t at = 0; at < size; at += turn)
          writeTo(stream, testing_support::FloodTextAt(stream == 1 ? 'O' : 'E', at,
                                                       std::min(turn, size - at)));
    } else {
      for (size_t at = 0; at < size; at += turn) {
        size_t len = std::min(turn, size - at);
        if (only != "stderr") writeTo(1, testing_support::FloodTextAt('O', at, len));
        if (only != "stdout") writeTo(2, testing_support::FloodTextAt('E', at, len));
      }
    }
  }

  if (std::optional<std::string> out = ENV("TEST_WORKER_LAST_STDOUT"))
    writeTo(1, testing_support::Unescape(*out));
  if (std::optional<std::string> err = ENV("TEST_WORKER_LAST_STDERR"))
    writeTo(2, testing_support::Unescape(*err));

  if (std::optional<std::string> ms = ENV("TEST_WORKER_END_PAUSE_MS"))
    pauseFor(std::strtoul(ms->c_str(), nullptr, 10));
  std::optional<std::string> code = ENV("TEST_WORKER_EXIT");
  exitWith(code ? std::strtoul(code->c_str(), nullptr, 0) : 0);
}
