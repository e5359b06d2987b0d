// The field check's runner against a list of its own: copies of the probe
// (runner_probe.cpp) that pass, fail, skip, hang with a process they
// started, only seem to pass, leave a process or a junction, write in their
// temporary folder and try a handle, in a folder whose name holds a space
// and a non-ASCII letter.
#include <windows.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "runner_processes.h"
#include "runner_xml.h"
#include "testing.h"
#include "windows/console.h"
#include "windows/utf.h"

namespace {

using testing_support::TempDir;

// The SHA-256 of "abc" (FIPS 180-2's first example), which stands for the
// launcher here.
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct RunnerRun {
  DWORD status = 0;
  double seconds = 0;
  std::string out, report, xml;
  std::vector<std::string> lines;  // of its output
};

struct Options {
  std::wstring args;  // more arguments, each with a space before it
  // The system's temporary folder: `temp` in the test's folder, made empty
  // and left so; or `unusable`, as it is, and not looked into after.
  std::string temp = "temp";
  std::optional<std::string> unusable;
  std::set<std::string> kept;  // what the run is to leave in `temp`
  std::string report;          // --report; empty: report.txt in the test's folder
  // Called once the runner runs, with its process; for Ctrl+C.
  std::function<void(HANDLE)> during;
};

std::string BinOf(const TempDir& t) { return t / "bin dé"; }

std::string ReportOf(const TempDir& t, const Options& o) {
  return o.report.empty() ? t / "report.txt" : o.report;
}

// Starts the runner, copied to the folder "runner", on `bin` (its
// tests.txt written from `manifest`) with the temporary folder that `o`
// names as the system's, on our console; its output goes to runner.out.
PROCESS_INFORMATION StartRunner(const TempDir& t, const std::string& manifest,
                                const Options& o = {}) {
  std::string bin = BinOf(t), temp = o.unusable.value_or(t / o.temp), report = ReportOf(t, o);
  if (!o.unusable) testing_support::MakeDirs(temp);
  testing_support::MakeDirs(t / "runner");
  testing_support::CopyProgram("test-runner", t / "runner/test-runner.exe");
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
  std::wstring runner = Widen(t / "runner/test-runner.exe");
  std::wstring line =
      L"test-runner --bin \"" + Widen(bin) + L"\" --report \"" + Widen(report) + L"\"" + o.args;
  PROCESS_INFORMATION pi{};
  bool started = CreateProcessW(runner.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
  DWORD err = GetLastError();
  CloseHandle(out);
  SetEnvironmentVariableW(L"TEMP", hadTemp ? savedTemp : nullptr);
  SetEnvironmentVariableW(L"TMP", hadTemp ? savedTemp : nullptr);
  EXPECT_TRUE(started) << "start the runner: error " << err;
  return pi;
}

// The names in `dir` that start with `prefix`.
std::set<std::string> Listed(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(testing_support::U8Path(dir), ec)) {
    std::string name = testing_support::U8String(entry.path().filename());
    if (name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

// Runs the runner as StartRunner does, bounded by 90 s.
RunnerRun RunRunner(const TempDir& t, const std::string& manifest, const Options& o = {}) {
  RunnerRun r;
  std::string report = ReportOf(t, o);
  auto start = std::chrono::steady_clock::now();
  PROCESS_INFORMATION pi = StartRunner(t, manifest, o);
  if (!pi.hProcess) return r;
  if (o.during) o.during(pi.hProcess);
  if (WaitForSingleObject(pi.hProcess, 90000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    ADD_FAILURE() << "the runner did not finish within 90 s";
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  GetExitCodeProcess(pi.hProcess, &r.status);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  r.out = testing_support::ReadFile(t / "runner.out");
  r.lines = testing_support::SplitLines(r.out);
  for (std::string& l : r.lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  std::string xml = report.substr(0, report.size() - 4) + ".xml";
  if (GetFileAttributesW(Widen(report).c_str()) != INVALID_FILE_ATTRIBUTES)
    r.report = testing_support::ReadFile(report);
  if (GetFileAttributesW(Widen(xml).c_str()) != INVALID_FILE_ATTRIBUTES)
    r.xml = testing_support::ReadFile(xml);
  // Nothing of the run is left in the temporary folder but a report that
  // went there and what the test kept, nor beside the runner.
  if (!o.unusable) {
    std::set<std::string> left = Listed(t / o.temp);
    std::erase_if(left, [](const std::string& n) { return n.starts_with("launcher-test-report"); });
    EXPECT_EQ(left, o.kept) << "what the runner left in the temporary folder " << t / o.temp;
  }
  EXPECT_EQ(Listed(t / "runner", "launcher-tests-"), std::set<std::string>())
      << "the runner left its temporary folder beside itself";
  return r;
}

// Copies of the probe in the bin folder, and "abc" standing for the
// launcher there, with its SHA-256 as its build would give it.
void CopyProbes(const TempDir& t, std::initializer_list<const char*> names) {
  testing_support::MakeDirs(BinOf(t));
  for (const char* name : names)
    testing_support::CopyProgram("runner_probe", BinOf(t) + "\\" + name + ".exe");
  testing_support::WriteFile(BinOf(t) + "\\launcher.exe", "abc");
  testing_support::WriteFile(BinOf(t) + "\\launcher.sha256", kAbcSha256 + "  launcher.exe\n");
}

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}

// The line that starts with `prefix`, or empty.
std::string Line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) return l;
  return "";
}

std::vector<std::string> ReportLines(const std::string& report) {
  std::vector<std::string> lines = testing_support::SplitLines(report);
  for (std::string& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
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

// The counts of the XML report, which must parse, as "N passed, N failed,
// N skipped" counted over its test cases, checked against the totals of
// its root.
std::string XmlCounts(const std::string& xml) {
  std::string why;
  std::optional<runner_xml::Element> root = runner_xml::Parse(xml, why);
  if (!root) return "the XML report does not parse: " + why + "\n" + xml;
  int cases = 0, failed = 0, skipped = 0;
  for (const runner_xml::Element& suite : root->children)
    for (const runner_xml::Element& c : suite.children) {
      if (c.name != "testcase") continue;
      ++cases;
      bool f = false, s = false;
      for (const runner_xml::Element& part : c.children) {
        f = f || part.name == "failure";
        s = s || part.name == "skipped";
      }
      failed += f;
      skipped += s && !f;
    }
  const std::string* tests = root->Attribute("tests");
  const std::string* failures = root->Attribute("failures");
  if (!tests || *tests != std::to_string(cases) || !failures || *failures != std::to_string(failed))
    return "the XML report's totals are not its test cases':\n" + xml;
  return std::to_string(cases - failed - skipped) + " passed, " + std::to_string(failed) +
         " failed, " + std::to_string(skipped) + " skipped";
}

// The two process ids that the probe `name` wrote: its own and its child's.
std::pair<DWORD, DWORD> Pids(const TempDir& t, const std::string& name) {
  std::istringstream pids(testing_support::ReadFile(t / (name + ".pids")));
  DWORD probe = 0, started = 0;
  pids >> probe >> started;
  return {probe, started};
}

std::string Has(const std::string& text, std::initializer_list<std::string> parts) {
  std::string missing;
  for (const std::string& part : parts)
    if (text.find(part) == std::string::npos) missing += "no \"" + part + "\"; ";
  return missing;
}

TEST(RunnerTest, AHungProgramIsEndedAtItsLimitWithWhatItStartedAndCountedFailedAndTheRunGoesOn) {
  TempDir t;
  CopyProbes(t, {"pass", "fail", "skip", "hang"});
  RunnerRun r =
      RunRunner(t, "60 pass pass\n60 fail fail\n60 skip skip\n3 hang hang\n60 pass pass\n");
  EXPECT_EQ(r.status, 1u) << r.out;
  EXPECT_TRUE(Has(r.lines, "FAILED    fail (0 passed, 1 failed, 0 skipped")) << r.out;
  EXPECT_TRUE(Has(r.lines, "passed    skip (0 passed, 0 failed, 1 skipped")) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "2 passed, 2 failed, 1 skipped") << r.out;

  // Ended no sooner than its limit, which the line names.
  std::string hang = Line(r.lines, "TIMED OUT hang (0 passed, 0 failed, 0 skipped, ");
  ASSERT_NE(hang, "") << r.out;
  EXPECT_NE(hang.find("): ended after its limit of 3 s, with the 2 processes of its run"),
            std::string::npos)
      << hang;
  double took = std::atof(hang.c_str() + hang.rfind(", ", hang.find(" s)")) + 2);
  EXPECT_GE(took, 3.0) << hang;
  EXPECT_GE(r.seconds, 3.0) << r.out;

  // The probe and the process it started are both ended.
  auto [probe, started] = Pids(t, "hang");
  ASSERT_NE(started, 0u) << "the hanging probe wrote no process ids";
  EXPECT_TRUE(Gone(probe)) << "the hung program still runs";
  EXPECT_TRUE(Gone(started)) << "the process that the hung program started still runs";

  // The report: verdict, launcher, the system, and the whole output of each
  // case that did not pass, the skip with GoogleTest's own message.
  std::vector<std::string> report = ReportLines(r.report);
  ASSERT_GE(report.size(), 3u) << r.report;
  EXPECT_EQ(report[0], "FAILED");
  EXPECT_EQ(report[1].substr(0, 9), "Launcher ") << r.report;
  EXPECT_TRUE(report[1].ends_with(", SHA-256 " + kAbcSha256)) << r.report;
  for (const char* part :
       {"Windows: ", "Architecture: ", "Elevated: ", "Session: ", "Console: ", "In a job: ",
        "Jobs within jobs: yes", "the probe was told to fail",
        "\r\nskipped: Probe.Acts: the probe was told to skip\r\n", "failed: Probe.Acts",
        "TIMED OUT hang", "\r\n2 passed, 2 failed, 1 skipped\r\n"})
    EXPECT_NE(r.report.find(part), std::string::npos) << "no \"" << part << "\" in\n" << r.report;
  // Its XML form holds the same counts, the hung program a test case of
  // its own.
  EXPECT_EQ(XmlCounts(r.xml), "2 passed, 2 failed, 1 skipped");
  EXPECT_NE(r.xml.find("<testcase classname=\"hang\" name=\"hang\""), std::string::npos) << r.xml;
  EXPECT_NE(r.xml.find("<skipped message=\"the probe was told to skip\""), std::string::npos)
      << r.xml;
}

TEST(RunnerTest, ARunWithNothingFailedIsPassedWithStatusZeroAndReplacesAnOlderReportWhole) {
  TempDir t;
  CopyProbes(t, {"pass", "skip"});
  // An older report, longer than this run's, in both places.
  std::string older(200000, 'o');
  testing_support::WriteFile(t / "report.txt", older);
  testing_support::WriteFile(t / "report.xml", older);
  RunnerRun r = RunRunner(t, "60 pass pass\n60 skip skip\n");
  EXPECT_EQ(r.status, 0u) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "1 passed, 0 failed, 1 skipped") << r.out;
  std::vector<std::string> report = ReportLines(r.report);
  ASSERT_GE(report.size(), 2u) << r.report;
  EXPECT_EQ(report[0], "PASSED");
  EXPECT_TRUE(report[1].starts_with("Launcher of no known version (")) << report[1];
  EXPECT_TRUE(report[1].ends_with(", SHA-256 " + kAbcSha256)) << report[1];
  EXPECT_EQ(r.report.find("ooo"), std::string::npos) << "the older report is still in it";
  EXPECT_EQ(r.xml.find("ooo"), std::string::npos) << "the older XML report is still in it";
  EXPECT_EQ(XmlCounts(r.xml), "1 passed, 0 failed, 1 skipped");
  // The first line printed says where the report goes.
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0], "The report goes to " + t / "report.txt" + ".") << r.out;
}

// Programs that exit 0, or whose console says nothing failed, and yet did
// not run what they list.
TEST(RunnerTest, AProgramThatDidNotRunWhatItListsFailsWithTheReasonNamed) {
  TempDir t;
  CopyProbes(t, {"pass", "silent", "vanish", "fewer", "status"});
  struct Case {
    const char* entry;
    const char* line;
  } cases[] = {
      {"60 silent silent", "FAILED    silent (0 passed, 0 failed, 0 skipped, *): listed no test"},
      {"60 none pass -Probe.*",
       "FAILED    none (0 passed, 0 failed, 0 skipped, *): listed no test"},
      {"60 vanish vanish",
       "FAILED    vanish (0 passed, 0 failed, 0 skipped, *): no result file: it ended before "
       "GoogleTest wrote one (exit status 0)"},
      {"60 fewer fewer",
       "FAILED    fewer (1 passed, 0 failed, 0 skipped, *): ran 1 of 2 listed tests"},
      {"60 status status", "FAILED    status (1 passed, 0 failed, 0 skipped, *): exit status 3"},
      {"60 pass pass", "passed    pass (1 passed, 0 failed, 0 skipped, *)"},
  };
  std::string manifest;
  for (const Case& c : cases) manifest += c.entry + std::string("\n");
  RunnerRun r = RunRunner(t, manifest);
  EXPECT_EQ(r.status, 1u) << r.out;
  for (const Case& c : cases) {
    std::string line = c.line;
    size_t star = line.find('*');
    std::string got = Line(r.lines, line.substr(0, star));
    EXPECT_TRUE(got.ends_with(line.substr(star + 1)) && got.find(" s)") != std::string::npos)
        << "no line \"" << c.line << "\" in\n"
        << r.out;
  }
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "3 passed, 5 failed, 0 skipped") << r.out;
  EXPECT_TRUE(r.report.starts_with("FAILED\r\n")) << r.report;
  EXPECT_EQ(XmlCounts(r.xml), "3 passed, 5 failed, 0 skipped");
}

TEST(RunnerTest, ALauncherMissingOrNotTheBuildsFailsTheRunAtItsStart) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    const char* says;
  } cases[] = {
      {"missing", [](const TempDir& t) { DeleteFileW(Widen(BinOf(t) + "\\launcher.exe").c_str()); },
       "Nothing ran: the launcher under test is missing: "},
      {"changed",
       [](const TempDir& t) { testing_support::WriteFile(BinOf(t) + "\\launcher.exe", "abd"); },
       "Nothing ran: the launcher under test is not the one the tests were built with: "},
      {"no checksum",
       [](const TempDir& t) { DeleteFileW(Widen(BinOf(t) + "\\launcher.sha256").c_str()); },
       "Nothing ran: there is no SHA-256 to check the launcher against: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    CopyProbes(t, {"pass"});
    c.change(t);
    RunnerRun r = RunRunner(t, "60 pass pass\n");
    EXPECT_EQ(r.status, 1u) << r.out;
    EXPECT_FALSE(Has(r.lines, "passed    pass")) << r.out;
    std::vector<std::string> report = ReportLines(r.report);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report[0], "FAILED") << r.report;
    EXPECT_TRUE(Has(report, c.says)) << r.report;
  }
}

// A report place that cannot be written is said at once, before any
// program runs, and the next place taken: the system's temporary folder,
// else standard output, with an exit status of its own. The place is a
// folder of the report's name, which every system refuses to open as a file
// with error 5, as it does a folder that the user may not write to (which
// Wine, run as root, does not refuse).
TEST(RunnerTest, AReportPlaceThatCannotBeWrittenIsToldFirstAndTheNextPlaceTaken) {
  for (bool tempToo : {false, true}) {
    SCOPED_TRACE(tempToo ? "the temporary folder's place cannot be written either" : "");
    TempDir t;
    CopyProbes(t, {"pass"});
    std::string report = t / "unwritable.txt", fallback = t / "temp/launcher-test-report.txt";
    testing_support::MakeDirs(report);
    if (tempToo) testing_support::MakeDirs(fallback);
    Options o;
    o.report = report;
    RunnerRun r = RunRunner(t, "60 pass pass\n", o);
    ASSERT_GE(r.lines.size(), 3u) << r.out;
    EXPECT_TRUE(r.lines[0].starts_with("cannot write the report " + report + ": error 5")) << r.out;
    if (!tempToo) {
      EXPECT_EQ(r.status, 0u) << r.out;
      EXPECT_EQ(r.lines[1], "The report goes to " + fallback + " in its place.") << r.out;
      std::string moved = testing_support::ReadFile(fallback);
      EXPECT_TRUE(moved.starts_with("PASSED\r\n")) << moved;
      EXPECT_NE(moved.find("\r\n1 passed, 0 failed, 0 skipped\r\n"), std::string::npos) << moved;
      EXPECT_NE(moved.find("cannot write the report " + report), std::string::npos) << moved;
    } else {
      EXPECT_EQ(r.status, 4u) << r.out;
      EXPECT_TRUE(r.lines[1].starts_with("cannot write the report " + fallback + ": error 5"))
          << r.out;
      EXPECT_EQ(r.lines[2], "The report goes to standard output, at the end of the run.") << r.out;
      size_t at = r.out.find("==== the report\r\n");
      ASSERT_NE(at, std::string::npos) << r.out;
      std::string whole = r.out.substr(at + 17);
      EXPECT_TRUE(whole.starts_with("PASSED\r\nLauncher ")) << r.out;
      EXPECT_NE(whole.find("\r\npassed    pass (1 passed"), std::string::npos) << r.out;
    }
  }
}

// GoogleTest opens its record's path as text of the ANSI code page: under a
// %TEMP% whose name is not of that code page, the runner still has it.
TEST(RunnerTest, ATempFolderOutsideTheAnsiCodePageStillGivesEachProgramItsRecord) {
  const std::string temp = "temp Жук 中文";
  BOOL lossy = FALSE;
  std::wstring wide = Widen(temp);
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr,
                      GetACP() == CP_UTF8 ? nullptr : &lossy);
  if (!lossy) GTEST_SKIP() << "the ANSI code page (" << GetACP() << ") holds " << temp;
  TempDir t;
  CopyProbes(t, {"pass", "skip"});
  Options o;
  o.temp = temp;
  RunnerRun r = RunRunner(t, "60 pass pass\n60 skip skip\n", o);
  EXPECT_EQ(r.status, 0u) << r.out;
  EXPECT_TRUE(Has(r.lines, "passed    pass (1 passed, 0 failed, 0 skipped")) << r.out;
  EXPECT_TRUE(Has(r.lines, "passed    skip (0 passed, 0 failed, 1 skipped")) << r.out;
}

// Ctrl+C while a program runs (one that ignores it, with a process of its
// own that does too): the runner ends them, removes its temporary folder,
// writes the report so far and ends with a status of its own.
TEST(RunnerTest, CtrlCDuringAProgramEndsItAndWritesAnInterruptedReport) {
  testing_support::UseOwnConsole();
  // With the runner's job, and without it, where the walk from the program
  // finds what it started.
  for (const wchar_t* args : {L"", L" --no-job"}) {
    SCOPED_TRACE(Narrow(args));
    TempDir t;
    CopyProbes(t, {"pass", "hang"});
    Options o;
    o.args = args;
    o.during = [&t](HANDLE runner) {
      // Until the hanging probe has started its process, at most 30 s.
      bool ready = false;
      for (int i = 0; i < 300 && !ready && WaitForSingleObject(runner, 100) == WAIT_TIMEOUT; ++i)
        ready = Pids(t, "hang").second != 0;
      EXPECT_TRUE(ready) << "the hanging probe did not start within 30 s";
      EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    };
    RunnerRun r = RunRunner(t, "60 pass pass\n60 hang hang\n60 pass later\n", o);
    EXPECT_EQ(r.status, 3u) << r.out;
    EXPECT_LT(r.seconds, 45.0) << "the runner went on after Ctrl+C";
    auto [probe, started] = Pids(t, "hang");
    EXPECT_TRUE(Gone(probe)) << "the interrupted program still runs";
    EXPECT_TRUE(Gone(started)) << "the process that the interrupted program started still runs";
    std::vector<std::string> report = ReportLines(r.report);
    ASSERT_FALSE(report.empty()) << r.out;
    EXPECT_EQ(report[0], "INTERRUPTED") << r.report;
    EXPECT_TRUE(Has(report, "passed    pass (1 passed")) << r.report;
    EXPECT_TRUE(Has(report, "INTERRUPTED hang (0 passed, 0 failed, 0 skipped, ")) << r.report;
    EXPECT_TRUE(Has(report, "Interrupted by Ctrl+C after 1 of 3 programs, while hang ran."))
        << r.report;
    EXPECT_FALSE(Has(report, "passed    later")) << r.report;
    EXPECT_EQ(XmlCounts(r.xml), "1 passed, 1 failed, 0 skipped");
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "1 passed, 1 failed, 0 skipped") << r.out;
  }
}

// A program that leaves a process running fails, the process named and
// ended; so too, after its limit, one that hangs with the process it
// started. Without the runner's job the runner finds them by walking the
// processes down from the program.
TEST(RunnerTest, AProcessAProgramLeavesRunningFailsItAndIsEndedWithOrWithoutTheJob) {
  for (const wchar_t* args : {L"", L" --no-job"}) {
    SCOPED_TRACE(Narrow(args));
    TempDir t;
    CopyProbes(t, {"pass", "leave", "hang"});
    Options o;
    o.args = args;
    RunnerRun r = RunRunner(t, "60 leave leave\n3 hang hang\n60 pass pass\n", o);
    EXPECT_EQ(r.status, 1u) << r.out;
    EXPECT_TRUE(Has(r.lines, "FAILED    leave (1 passed, 0 failed, 0 skipped")) << r.out;
    EXPECT_TRUE(Has(r.lines, "TIMED OUT hang (")) << r.out;
    EXPECT_TRUE(Has(r.lines, "passed    pass (1 passed")) << r.out;
    auto [leaveProbe, left] = Pids(t, "leave");
    auto [hangProbe, hangChild] = Pids(t, "hang");
    ASSERT_NE(left, 0u) << "the probe that leaves a process wrote no ids";
    ASSERT_NE(hangChild, 0u) << "the hanging probe wrote no ids";
    EXPECT_EQ(Has(r.report, {"left running: leave.exe (id " + std::to_string(left) +
                                 "), started by process " + std::to_string(leaveProbe),
                             "left running: hang.exe (id " + std::to_string(hangChild) +
                                 "), started by process " + std::to_string(hangProbe),
                             "left 1 process running, which the runner ended",
                             *args ? "Jobs within jobs: not asked" : "Jobs within jobs: yes"}),
              "")
        << r.report;
    // The XML report fails the program with its own test case, whose
    // failure names what it left.
    EXPECT_EQ(XmlCounts(r.xml), "2 passed, 2 failed, 0 skipped");
    size_t leaveCase = r.xml.find("<testcase classname=\"leave\" name=\"leave\"");
    ASSERT_NE(leaveCase, std::string::npos) << r.xml;
    size_t failure = r.xml.find(
        "<failure message=\"left 1 process running, which the runner ended\">", leaveCase);
    EXPECT_LT(failure, r.xml.find("</testcase>", leaveCase)) << r.xml;
    EXPECT_NE(r.xml.find("left running: leave.exe (id " + std::to_string(left) + ")", leaveCase),
              std::string::npos)
        << r.xml;
    EXPECT_TRUE(Gone(left)) << "the process the program left still runs";
    EXPECT_TRUE(Gone(hangProbe)) << "the hung program still runs";
    EXPECT_TRUE(Gone(hangChild)) << "the process that the hung program started still runs";
  }
}

// A console's host that outlives the program that made the console (under
// Wine it does, for a while) is the system's, and excused: the program
// passes, and the report says why the host was let be.
TEST(RunnerTest, TheHostOfAConsoleTheProgramMadeIsExcused) {
  TempDir t;
  CopyProbes(t, {"console"});
  RunnerRun r = RunRunner(t, "60 console console\n");
  EXPECT_EQ(r.status, 0u) << r.out;
  EXPECT_TRUE(Has(r.lines, "passed    console (1 passed")) << r.out;
  // Under Wine 8 the host outlived the program in every run seen (49 of
  // 49); on Windows it may end first, and then nothing is to be excused.
  if (testing_support::RunningUnderWine()) {
    std::string probe = testing_support::ReadFile(t / "console.pids");
    EXPECT_EQ(
        Has(r.report, {"excused: conhost.exe (id ", "): the console host of its process " + probe}),
        "")
        << r.report;
  }
}

// The runner ended outright, as a CI system ends a job that took too long,
// takes with it the program it was running and what that started.
TEST(RunnerTest, TheRunnerEndedOutrightTakesItsProgramAndItsChildrenWithIt) {
  TempDir t;
  CopyProbes(t, {"hang"});
  PROCESS_INFORMATION pi = StartRunner(t, "60 hang hang\n");
  ASSERT_NE(pi.hProcess, nullptr);
  // Until the probe has started its child and said so, 30 s at most.
  std::pair<DWORD, DWORD> pids{};
  for (int i = 0; i < 300 && pids.second == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pids = Pids(t, "hang");
  }
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_NE(pids.second, 0u) << "the hanging probe wrote no ids within 30 s";
  EXPECT_TRUE(Gone(pids.first)) << "the program outlived the runner";
  EXPECT_TRUE(Gone(pids.second)) << "the program's child outlived the runner";
}

// A handle that the runner was given and may inherit (a CI system's pipe)
// goes to no program: what one leaves would hold it open.
TEST(RunnerTest, AProgramInheritsOnlyItsStandardHandles) {
  TempDir t;
  CopyProbes(t, {"handles"});
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  SetEnvironmentVariableW(
      L"RUNNER_PROBE_EVENT",
      std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(event))).c_str());
  RunnerRun r = RunRunner(t, "60 handles handles\n");
  SetEnvironmentVariableW(L"RUNNER_PROBE_EVENT", nullptr);
  EXPECT_EQ(r.status, 0u) << r.out;
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the program had the runner's inheritable event";
  CloseHandle(event);
}

// Each program has a temporary folder of its own in the run's, removed
// with it: not the system's, and not another program's.
TEST(RunnerTest, EachProgramHasATemporaryFolderOfItsOwn) {
  TempDir t;
  CopyProbes(t, {"temp1", "temp2"});
  RunnerRun r = RunRunner(t, "60 temp1 temp1\n60 temp2 temp2\n");
  EXPECT_EQ(r.status, 0u) << r.out;
  std::string first = testing_support::ReadFile(t / "temp1.temp");
  std::string second = testing_support::ReadFile(t / "temp2.temp");
  EXPECT_TRUE(first.starts_with(t / "temp\\launcher-tests-")) << first;
  EXPECT_TRUE(second.starts_with(t / "temp\\launcher-tests-")) << second;
  EXPECT_NE(first, second);
}

// Makes a junction at `link` (an empty folder made for it) to the folder
// `target`, or where the system makes none, a symbolic link; says why not,
// where neither is made.
std::string MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Widen(link).c_str(), nullptr))
    return "CreateDirectory: error " + std::to_string(GetLastError());
  HANDLE h = CreateFileW(Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open the folder: error " + std::to_string(GetLastError());
  std::wstring print = Widen(target), substitute = L"\\??\\" + print;
  const USHORT subBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const USHORT printBytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  // The mount point's reparse data: tag, length, reserved, then the two
  // names' offsets and lengths and the names, each closed by a null.
  std::vector<char> data(16 + subBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](size_t at, USHORT v) { std::memcpy(&data[at], &v, 2); };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, 4);
  put16(4, static_cast<USHORT>(data.size() - 8));
  put16(10, subBytes);
  put16(12, static_cast<USHORT>(subBytes + 2));
  put16(14, printBytes);
  std::memcpy(&data[16], substitute.data(), subBytes);
  std::memcpy(&data[16 + subBytes + 2], print.data(), printBytes);
  DWORD n = 0;
  BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(),
                              static_cast<DWORD>(data.size()), nullptr, 0, &n, nullptr);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (made) return "";
  RemoveDirectoryW(Widen(link).c_str());
  std::string why = testing_support::MakeSymlink(target, link, true);
  return why.empty() ? "" : "FSCTL_SET_REPARSE_POINT: error " + std::to_string(err) + "; " + why;
}

std::string StartOf(HANDLE process) { return std::to_string(runner::StartTime(process)); }

// At its start the runner removes the folders that earlier runs left, in
// the system's temporary folder and beside itself, unless the process
// named in one (by its id and start time) is still that run's.
TEST(RunnerTest, FoldersOfEarlierRunsAreRemovedUnlessTheirRunGoesOn) {
  TempDir t;
  CopyProbes(t, {"pass"});
  const std::string self = std::to_string(GetCurrentProcessId());
  const std::string live = "launcher-tests-" + self + "-" + StartOf(GetCurrentProcess());
  // This process's id with another start: a run whose id is now another's.
  const std::string again = "launcher-tests-" + self + "-" + StartOf(GetCurrentProcess()) + "1";
  struct Folder {
    std::string dir;
    bool kept;
  } folders[] = {
      {t / ("temp/" + live), true},
      {t / ("temp/" + again), false},
      {t / "temp/launcher-tests-4000000000-132000000000000000", false},
      {t / "temp/launcher-tests-notes", true},  // named for no run
      {t / "runner/launcher-tests-4000000000-132000000000000000", false},
  };
  for (const Folder& f : folders) {
    testing_support::MakeDirs(f.dir);
    testing_support::WriteFile(f.dir + "/out.txt", "left");
  }
  Options o;
  o.kept = {live, "launcher-tests-notes"};
  RunnerRun r = RunRunner(t, "60 pass pass\n", o);
  EXPECT_EQ(r.status, 0u) << r.out;
  for (const Folder& f : folders)
    EXPECT_EQ(std::filesystem::exists(testing_support::U8Path(f.dir)), f.kept) << f.dir;
  EXPECT_EQ(Has(r.report, {"removed " + t / ("temp\\" + again), "kept " + t / ("temp\\" + live)}),
            "")
      << r.report;
}

// A junction in a folder an earlier run left, and one that a program
// leaves in its own, are removed as links: the folder they lead to, and
// the file in it, stay.
TEST(RunnerTest, TheCleanUpFollowsNoJunction) {
  TempDir t;
  CopyProbes(t, {"junction"});
  testing_support::WriteFile(t / "outside/keep.txt", "not the runner's");
  std::string earlier = t / "temp/launcher-tests-4000000000-132000000000000000";
  testing_support::MakeDirs(earlier);
  if (std::string why = MakeJunction(earlier + "\\link", t / "outside"); !why.empty())
    GTEST_SKIP() << "this system makes no junction and no symbolic link to a folder (" << why
                 << "); Wine 8 makes neither";
  RunnerRun r = RunRunner(t, "60 junction junction\n");
  EXPECT_EQ(r.status, 0u) << r.out;
  EXPECT_FALSE(std::filesystem::exists(testing_support::U8Path(earlier)));
  EXPECT_EQ(testing_support::ReadFile(t / "outside/keep.txt"), "not the runner's")
      << "the clean-up followed a junction";
}

// A temporary folder that cannot be used fails the run, which goes on in a
// folder beside the runner and says so.
TEST(RunnerTest, AnUnusableTemporaryFolderFailsTheRunWhichGoesOnBesideTheRunner) {
  struct Case {
    const char* what;
    std::string (*temp)(const TempDir&);
  } cases[] = {
      {"missing", [](const TempDir& t) { return t / "none"; }},
      {"a file",
       [](const TempDir& t) {
         testing_support::WriteFile(t / "a-file", "");
         return t / "a-file";
       }},
      {"longer than MAX_PATH",
       [](const TempDir& t) { return t / (std::string(150, 'x') + "/" + std::string(150, 'y')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    CopyProbes(t, {"pass"});
    std::string temp = c.temp(t);
    Options o;
    o.unusable = temp;
    RunnerRun r = RunRunner(t, "60 pass pass\n", o);
    EXPECT_EQ(r.status, 1u) << r.out;
    EXPECT_TRUE(Has(r.lines, "passed    pass (1 passed")) << r.out;
    EXPECT_TRUE(Has(r.lines, "FAILED: ")) << r.out;
    EXPECT_EQ(Has(r.report, {"FAILED: ", "; the run's temporary folder is beside the runner: " +
                                             t / "runner\\launcher-tests-"}),
              "")
        << r.report;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "1 passed, 1 failed, 0 skipped") << r.out;
    EXPECT_TRUE(r.report.starts_with("FAILED\r\n")) << r.report;
    EXPECT_EQ(XmlCounts(r.xml), "1 passed, 1 failed, 0 skipped");
  }
}

// Sets the folder `dir` to refuse new files and folders to everyone, by the
// read-only attribute (which Wine maps to the Unix mode) and by a deny entry
// in its access list (which Windows keeps and Wine does not); `undo` lets
// them in again.
void MakeReadOnly(const std::string& dir, bool undo) {
  SetFileAttributesW(Widen(dir).c_str(), undo ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY);
  // Denied: adding a file or a folder (0x6); allowed: all else.
  const wchar_t* sddl = undo ? L"D:(A;OICI;FA;;;WD)" : L"D:P(D;;0x6;;;WD)(A;OICI;FA;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    SetFileSecurityW(Widen(dir).c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
  }
}

TEST(RunnerTest, AReadOnlyTemporaryFolderFailsTheRunWhichGoesOnBesideTheRunner) {
  TempDir t;
  CopyProbes(t, {"pass"});
  std::string temp = t / "read-only";
  testing_support::MakeDirs(temp);
  MakeReadOnly(temp, false);
  if (CreateDirectoryW(Widen(temp + "\\try").c_str(), nullptr)) {
    RemoveDirectoryW(Widen(temp + "\\try").c_str());
    MakeReadOnly(temp, true);
    GTEST_SKIP() << "a folder made read-only still takes a new folder here: Wine keeps no access "
                    "list on files, and its read-only mode does not stop root";
  }
  Options o;
  o.unusable = temp;
  RunnerRun r = RunRunner(t, "60 pass pass\n", o);
  MakeReadOnly(temp, true);
  EXPECT_EQ(r.status, 1u) << r.out;
  EXPECT_TRUE(Has(r.lines, "passed    pass (1 passed")) << r.out;
  EXPECT_NE(r.report.find("; the run's temporary folder is beside the runner: "), std::string::npos)
      << r.report;
}

// --- The judgement of what is left, and the walk by parent and start -------

runner::ProcessEntry P(DWORD id, DWORD parent, ULONGLONG started, const wchar_t* image = L"a.exe",
                       const wchar_t* line = L"") {
  return {id, parent, started, image, line};
}

TEST(RunnerProcessesTest, ConsoleHostsOfTheProgramAndWinesDesktopAreExcusedAndNothingElse) {
  const std::set<DWORD> program = {10, 11};
  struct Case {
    const char* what;
    std::vector<runner::ProcessEntry> remaining;
    bool wine;
    std::vector<std::string> failing, excused;
  } cases[] = {
      {"a child left",
       {P(12, 10, 5, L"sleep.exe")},
       false,
       {"sleep.exe (id 12), started by process 10"},
       {}},
      {"the program's console host",
       {P(12, 11, 5, L"CONHOST.EXE")},
       false,
       {},
       {"CONHOST.EXE (id 12): the console host of its process 11"}},
      {"another's console host",
       {P(12, 99, 5, L"conhost.exe")},
       false,
       {"conhost.exe (id 12), started by process 99"},
       {}},
      {"Wine's desktop for it",
       {P(12, 10, 5, L"conhost.exe"), P(13, 12, 6, L"explorer.exe", L"explorer.exe /desktop")},
       true,
       {},
       {"conhost.exe (id 12): the console host of its process 10",
        "explorer.exe (id 13): the desktop that Wine starts for a console, started by process 12"}},
      {"the desktop, not under Wine",
       {P(13, 10, 6, L"explorer.exe", L"explorer.exe /desktop")},
       false,
       {"explorer.exe (id 13), started by process 10"},
       {}},
      {"an explorer that is no desktop",
       {P(13, 10, 6, L"explorer.exe", L"explorer.exe C:\\")},
       true,
       {"explorer.exe (id 13), started by process 10"},
       {}},
      {"a desktop that is not the program's",
       {P(13, 99, 6, L"explorer.exe", L"explorer.exe /desktop")},
       true,
       {"explorer.exe (id 13), started by process 99"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner::Leftovers l = runner::Judge(c.remaining, program, c.wine);
    EXPECT_EQ(l.failing, c.failing);
    EXPECT_EQ(l.excused, c.excused);
  }
}

TEST(RunnerProcessesTest, TheWalkTakesDescendantsAndNoProcessThatHasAnIdGivenAgain) {
  // The program is id 10, started at 100.
  struct Case {
    const char* what;
    std::vector<runner::ProcessEntry> now;
    std::set<DWORD> living;
  } cases[] = {
      {"a child and its child, listed before it",
       {P(10, 1, 100), P(12, 11, 120), P(11, 10, 110), P(13, 1, 90)},
       {10, 11, 12}},
      {"the program ended: its children still its own", {P(11, 10, 110)}, {11}},
      {"a process of the program's id that started before it", {P(11, 10, 50)}, {}},
      {"the program's id given again: a child of the new one",
       {P(10, 1, 200), P(11, 10, 210), P(12, 10, 150)},
       {12}},
      {"a start time that could not be read", {P(11, 10, 0)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner::Lineage lineage(10, 100);
    lineage.Extend(c.now);
    std::set<DWORD> living;
    for (const runner::ProcessEntry& p : lineage.Living(c.now)) living.insert(p.id);
    EXPECT_EQ(living, c.living);
  }
}

}  // namespace
