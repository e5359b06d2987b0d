// The field check's runner against a list of its own: copies of the probe
// (runner_probe.cpp) that pass, fail, skip, hang, and that only seem to
// pass, in a folder whose name holds a space and a non-ASCII letter.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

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
  std::string temp = "temp";  // the system's temporary folder, in the test's
  std::string report;         // --report; empty: report.txt in the test's folder
  // Called once the runner runs, with its process; for Ctrl+C.
  std::function<void(HANDLE)> during;
};

std::string BinOf(const TempDir& t) { return t / "bin dé"; }

// Runs the runner on `bin` (its tests.txt written from `manifest`) with
// `temp` as the system's temporary folder, bounded by 90 s, on our console.
RunnerRun RunRunner(const TempDir& t, const std::string& manifest, const Options& o = {}) {
  RunnerRun r;
  std::string bin = BinOf(t), temp = t / o.temp;
  std::string report = o.report.empty() ? t / "report.txt" : o.report;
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
  auto start = std::chrono::steady_clock::now();
  bool started = CreateProcessW(runner.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
  DWORD err = GetLastError();
  CloseHandle(out);
  SetEnvironmentVariableW(L"TEMP", hadTemp ? savedTemp : nullptr);
  SetEnvironmentVariableW(L"TMP", hadTemp ? savedTemp : nullptr);
  EXPECT_TRUE(started) << "start the runner: error " << err;
  if (!started) return r;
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
  // went there.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(testing_support::U8Path(temp), ec))
    EXPECT_TRUE(
        testing_support::U8String(entry.path().filename()).starts_with("launcher-test-report"))
        << "the runner left " << testing_support::U8String(entry.path())
        << " in the temporary folder";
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

std::pair<DWORD, DWORD> HangPids(const TempDir& t) {
  std::istringstream pids(testing_support::ReadFile(t / "hang.pids"));
  DWORD probe = 0, started = 0;
  pids >> probe >> started;
  return {probe, started};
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
  auto [probe, started] = HangPids(t);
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
  TempDir t;
  CopyProbes(t, {"pass", "hang"});
  Options o;
  o.during = [&t](HANDLE runner) {
    // Until the hanging probe has started its process, at most 30 s.
    bool ready = false;
    for (int i = 0; i < 300 && !ready && WaitForSingleObject(runner, 100) == WAIT_TIMEOUT; ++i)
      ready = HangPids(t).second != 0;
    EXPECT_TRUE(ready) << "the hanging probe did not start within 30 s";
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  };
  RunnerRun r = RunRunner(t, "60 pass pass\n60 hang hang\n60 pass later\n", o);
  EXPECT_EQ(r.status, 3u) << r.out;
  EXPECT_LT(r.seconds, 45.0) << "the runner went on after Ctrl+C";
  auto [probe, started] = HangPids(t);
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

}  // namespace
