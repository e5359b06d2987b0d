// A worker for the launcher's stop tests. What it does is set by its
// environment:
//
//   STOP_WORKER_MODE=count (or unset)  counts the stop requests it gets
//       (POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT; Windows: Ctrl+C, Ctrl+Break,
//       close). Once the first has come it waits STOP_WORKER_SETTLE_MS (700)
//       for more, then writes "requests: " and their names in order of
//       arrival (INT TERM HUP QUIT; C BREAK CLOSE) to standard output, "last
//       words" to standard error, and exits with 3. With none within
//       STOP_WORKER_WAIT_S seconds (20) it writes "requests: none" and exits
//       with 4.
//   STOP_WORKER_MODE=sleep  handles nothing and sleeps for a minute.
//   STOP_WORKER_MODE=hold  starts a grandchild that keeps both output streams,
//       sleeps a second, writes "grandchild done" on both and exits; the
//       worker exits with 5 at once.
//   STOP_WORKER_MODE=release  starts a grandchild with no hold on the output
//       streams, which writes "grandchild-survived.txt" in the current
//       directory after two seconds (on Windows, "grandchild-started.txt"
//       first, at once, saying whether it is "in a job" or "in no job", and
//       before that its process id in "grandchild-pid.txt"); the
//       worker exits with 0 at once, or with 6 when the grandchild could not
//       be started, saying why on standard error.
//
// With STOP_WORKER_HOLD=1 it first writes its process id to
// "worker-holding.txt" in its current directory and waits until "worker-go.txt" is there, before it
// puts its handlers in place: the test then has it on the console without them. Not let go within
// 20 seconds, it writes "never let go" to standard error and exits with 6.
//
// In every mode it first writes its process id to "worker-pid.txt" in its
// current directory (by a rename, so the file is whole once it exists): the
// sign that its handlers are in place.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

// The requests in order of arrival, one character each ('0' + index into
// kNames); written by handlers, read by main.
std::atomic<int> count{0};
std::atomic<char> order[16];

#ifdef _WIN32
const char* const kNames[] = {"C", "BREAK", "CLOSE"};
#else
const char* const kNames[] = {"INT", "TERM", "HUP", "QUIT"};
#endif

void record(int index) {
  int at = count.fetch_add(1);
  if (at < 16) order[at] = static_cast<char>(index);
}

void writeFile(const char* name, const std::string& contents) {
  std::string tmp = std::string(name) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    std::remove(name);
    std::rename(tmp.c_str(), name);
  }
}

int envInt(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : otherwise;
}

#ifdef _WIN32

BOOL WINAPI onCtrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: record(0); return TRUE;
    case CTRL_BREAK_EVENT: record(1); return TRUE;
    case CTRL_CLOSE_EVENT:
      record(2);
      // Returning ends the process; give main the time to report.
      Sleep(INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

void handleStops() { SetConsoleCtrlHandler(onCtrl, TRUE); }
unsigned long ownId() { return GetCurrentProcessId(); }

void writeTo(DWORD which, const std::string& bytes) {
  DWORD written;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
void writeOut(const std::string& s) { writeTo(STD_OUTPUT_HANDLE, s); }
void writeErr(const std::string& s) { writeTo(STD_ERROR_HANDLE, s); }

// This program again, as the grandchild `role`, holding our output streams
// or not.
void startGrandchild(const char* role, bool holdStreams) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + std::wstring(role, role + strlen(role));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (holdStreams) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdOutput, si.hStdError})
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi;
  // Wine now and then fails a new process in its own set-up with
  // ERROR_INTERNAL_ERROR: that start, and only that, is made again.
  for (int attempt = 0;; ++attempt) {
    if (CreateProcessW(self, line.data(), nullptr, nullptr, holdStreams,
                       holdStreams ? 0 : DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 2) {
      writeErr("grandchild not started: error " + std::to_string(error) + "\n");
      ExitProcess(6);
    }
  }
}

#else

void onSignal(int sig) {
  switch (sig) {
    case SIGINT: record(0); break;
    case SIGTERM: record(1); break;
    case SIGHUP: record(2); break;
    case SIGQUIT: record(3); break;
  }
}

void handleStops() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}
unsigned long ownId() { return static_cast<unsigned long>(getpid()); }

void writeAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}
void writeOut(const std::string& s) { writeAll(1, s); }
void writeErr(const std::string& s) { writeAll(2, s); }

void startGrandchild(const char* role, bool holdStreams) {
  if (fork() != 0) return;
  if (!holdStreams) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  }
  std::string r = role;
  if (r == "hold") {
    std::this_thread::sleep_for(1s);
    writeOut("grandchild done\n");
    writeErr("grandchild done\n");
  } else {
    std::this_thread::sleep_for(2s);
    writeFile("grandchild-survived.txt", "yes");
  }
  _exit(0);
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // On Windows the grandchild is this program started again.
  if (argc > 1) {
    std::string role = argv[1];
    if (role == "hold") {
      Sleep(1000);
      writeOut("grandchild done\n");
      writeErr("grandchild done\n");
    } else {
      // Whether it is in a job: one that the launcher's job holds would end
      // with the launcher.
      BOOL inJob = TRUE;
      IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
      writeFile("grandchild-pid.txt", std::to_string(ownId()));
      writeFile("grandchild-started.txt", inJob ? "in a job" : "in no job");
      Sleep(2000);
      writeFile("grandchild-survived.txt", "yes");
    }
    return 0;
  }
#else
  (void)argc;
  (void)argv;
#endif
  if (envInt("STOP_WORKER_HOLD", 0) == 1) {
    writeFile("worker-holding.txt", std::to_string(ownId()));
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::ifstream("worker-go.txt"))
      if (std::chrono::steady_clock::now() > until) {
        writeErr("never let go\n");
        return 6;
      } else {
        std::this_thread::sleep_for(2ms);
      }
  }
  const char* m = std::getenv("STOP_WORKER_MODE");
  std::string mode = m ? m : "count";
  if (mode == "count") handleStops();
  writeFile("worker-pid.txt", std::to_string(ownId()));

  if (mode == "sleep") {
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "hold" || mode == "release") {
    startGrandchild(mode.c_str(), mode == "hold");
    return mode == "hold" ? 5 : 0;
  }

  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(envInt("STOP_WORKER_WAIT_S", 20));
  while (count.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (count.load() == 0) {
    writeOut("requests: none\n");
    return 4;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(envInt("STOP_WORKER_SETTLE_MS", 700)));
  std::string names;
  for (int i = 0; i < count.load() && i < 16; ++i)
    names += std::string(" ") + kNames[static_cast<int>(order[i].load())];
  writeOut("requests:" + names + "\n");
  writeErr("last words\n");
  return 3;
}
