// The field check's runner against a list of its own: copies of the probe
// (runner_probe.cpp) that pass, fail, skip, and hang with a process they
// started, in a folder whose name holds a space and a non-ASCII letter.
#include <windows.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing.h"
#include "windows/utf.h"

namespace {

using testing_support::TempDir;

struct RunnerRun {
  DWORD status = 0;
  std::string out, report;
  std::vector<std::string> lines;
};

// Runs the runner on `bin` (its tests.txt written from `manifest`) with
// `temp` as the system's temporary folder, bounded by 90 s.
RunnerRun RunRunner(const TempDir& t, const std::string& manifest) {
  RunnerRun r;
  std::string bin = t / "bin dé", temp = t / "temp", report = t / "report.txt";
  testing_support::MakeDirs(temp);
  testing_support::WriteFile(bin + "\\tests.txt", manifest);
  SetEnvironmentVariableW(L"RUNNER_PROBE_DIR", Widen(t.Path()).c_str());
  wchar_t savedTemp[32768];
  DWORD hadTemp = GetEnvironmentVariableW(L"TEMP", savedTemp, 32768);
  SetEnvironmentVariableW(L"TEMP", Widen(temp).c_str());
  SetEnvironmentVariableW(L"TMP", Widen(temp).c_str());

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  std::wstring outPath = Widen(t / "runner.out");
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  std::wstring runner = Widen(testing_support::BuiltProgram("test-runner"));
  std::wstring line =
      L"test-runner --bin \"" + Widen(bin) + L"\" --report \"" + Widen(report) + L"\"";
  PROCESS_INFORMATION pi{};
  bool started = CreateProcessW(runner.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
  DWORD err = GetLastError();
  CloseHandle(out);
  SetEnvironmentVariableW(L"TEMP", hadTemp ? savedTemp : nullptr);
  SetEnvironmentVariableW(L"TMP", hadTemp ? savedTemp : nullptr);
  EXPECT_TRUE(started) << "start the runner: error " << err;
  if (!started) return r;
  if (WaitForSingleObject(pi.hProcess, 90000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    ADD_FAILURE() << "the runner did not finish within 90 s";
  }
  GetExitCodeProcess(pi.hProcess, &r.status);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  r.out = testing_support::ReadFile(t / "runner.out");
  r.lines = testing_support::SplitLines(r.out);
  for (std::string& l : r.lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  if (GetFileAttributesW(Widen(report).c_str()) != INVALID_FILE_ATTRIBUTES)
    r.report = testing_support::ReadFile(report);
  // Nothing of the run is left in the temporary folder.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(testing_support::U8Path(temp), ec))
      << "the runner left something in the temporary folder " << temp;
  return r;
}

void CopyProbes(const TempDir& t, std::initializer_list<const char*> names) {
  testing_support::MakeDirs(t / "bin dé");
  for (const char* name : names)
    testing_support::CopyProgram("runner_probe", t / ("bin dé/" + std::string(name) + ".exe"));
}

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}

// Whether process `pid` is gone (or ended and not yet reaped). One that is
// not is ended here, so that a failure leaves nothing running that holds
// the test's output open.
bool Gone(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  if (!h) return true;
  bool ended = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(h, 9);
  CloseHandle(h);
  return ended;
}

TEST(RunnerTest, AHungProgramIsEndedWithWhatItStartedAndCountedFailedAndTheRunGoesOn) {
  TempDir t;
  CopyProbes(t, {"pass", "fail", "skip", "hang", "launcher"});
  RunnerRun r =
      RunRunner(t, "60 pass pass\n60 fail fail\n60 skip skip\n3 hang hang\n60 pass pass\n");
  EXPECT_EQ(r.status, 1u) << r.out;
  EXPECT_TRUE(Has(r.lines, "FAILED    fail (0 passed, 1 failed, 0 skipped")) << r.out;
  EXPECT_TRUE(Has(r.lines, "passed    skip (0 passed, 0 failed, 1 skipped")) << r.out;
  EXPECT_TRUE(Has(r.lines, "TIMED OUT hang (")) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "2 passed, 2 failed, 1 skipped") << r.out;

  // The probe and the process it started are both ended.
  std::istringstream pids(testing_support::ReadFile(t / "hang.pids"));
  DWORD probe = 0, started = 0;
  pids >> probe >> started;
  ASSERT_NE(started, 0u) << "the hanging probe wrote no process ids";
  EXPECT_TRUE(Gone(probe)) << "the hung program still runs";
  EXPECT_TRUE(Gone(started)) << "the process that the hung program started still runs";

  // The report names the system and holds the whole output of each case
  // that did not pass, the skip's reason too.
  for (const char* part :
       {"Windows: ", "Architecture: ", "Elevated: ", "Session: ", "Console: ", "In a job: ",
        "Jobs within jobs: yes", "launcher.exe, SHA-256 ", "the probe was told to fail",
        "the probe was told to skip", "skipped: Probe.Acts", "failed: Probe.Acts", "TIMED OUT hang",
        "\r\n2 passed, 2 failed, 1 skipped\r\n"})
    EXPECT_NE(r.report.find(part), std::string::npos) << "no \"" << part << "\" in\n" << r.report;
}

TEST(RunnerTest, ARunWithNothingFailedEndsWithStatusZeroAndTheLauncherChecksum) {
  TempDir t;
  CopyProbes(t, {"pass", "skip", "fail"});
  testing_support::WriteFile(t / "bin dé/launcher.exe", "abc");
  // A part of a program runs with its filter: here none of the failing
  // probe's tests.
  RunnerRun r = RunRunner(t, "60 pass pass\n60 skip skip\n60 fail-part fail -Probe.*\n");
  EXPECT_EQ(r.status, 0u) << r.out;
  EXPECT_TRUE(Has(r.lines, "passed    fail-part (0 passed, 0 failed, 0 skipped")) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "1 passed, 0 failed, 1 skipped") << r.out;
  // The checksum of what stands for the launcher here, "abc" (FIPS 180-2's
  // first example).
  EXPECT_NE(r.report.find("launcher.exe, SHA-256 "
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n"),
            std::string::npos)
      << r.report;
}

}  // namespace
