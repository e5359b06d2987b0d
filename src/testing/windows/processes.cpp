// Processes that a run may leave behind: only Win32 specific code.
#include "processes.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <iterator>
#include <optional>
#include <thread>

#include "windows/utf.h"

namespace testing_support {

using namespace std::chrono_literals;

DWORD RunningProgram(const std::string& path) {
  std::wstring want = Widen(path);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "no process list: error " << GetLastError();
    return 0;
  }
  DWORD found = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snapshot, &e); more && !found;
       more = Process32NextW(snapshot, &e)) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[32768];
    DWORD n = static_cast<DWORD>(std::size(image));
    if (QueryFullProcessImageNameW(p, 0, image, &n) &&
        CompareStringOrdinal(image, static_cast<int>(n), want.data(), static_cast<int>(want.size()),
                             TRUE) == CSTR_EQUAL &&
        WaitForSingleObject(p, 0) == WAIT_TIMEOUT)
      found = e.th32ProcessID;
    CloseHandle(p);
  }
  CloseHandle(snapshot);
  return found;
}

bool ProcessRuns(unsigned long pid) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!p) return false;
  bool runs = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  CloseHandle(p);
  return runs;
}

std::string WorkerLeftRunning(const FaultsInstallation& inst, std::chrono::milliseconds limit) {
  std::optional<testing_support::Report> report = inst.WorkerReport();
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
    DWORD pid = report && ProcessRuns(report->pid) ? report->pid : RunningProgram(inst.Worker());
    if (pid == 0) return "";
    if (std::chrono::steady_clock::now() < end) continue;
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
      TerminateProcess(p, 9);
      CloseHandle(p);
    }
    return "the worker (process " + std::to_string(pid) + ") runs on";
  }
}

}  // namespace testing_support
