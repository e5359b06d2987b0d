// What the field check's runner found, and the two forms of its report:
// test-report.txt for a person, verdict first, and test-report.xml, one
// JUnit-style document for CI systems. Only the standard library.
#pragma once

#include <string>
#include <vector>

#include "runner_xml.h"

namespace runner_report {

// What one program's run came to.
struct Result {
  enum Kind { kPassed, kFailed, kTimedOut, kInterrupted, kNotRun } kind = kNotRun;
  std::string name;  // the test's name in the list
  unsigned long exitCode = 0;
  bool exited = false;                      // it ended of itself, so exitCode is its own
  bool hasRecord = false;                   // GoogleTest's XML record was there and read
  int listed = -1;                          // the tests its list named (-1: not asked)
  std::vector<runner_xml::TestCase> tests;  // as its record has them
  std::string why;                          // why it failed, named; empty when it passed
  std::vector<std::string> notes;           // how it ran, what it left running, what was excused
  int leftRunning = 0;                      // processes it left running, each a fault of its own
  std::string output;                       // its console output, both streams
  double seconds = 0;

  int Passed() const;
  int Skipped() const;
  // Its failed tests, and one more for a program that failed without a
  // failed test of its own (it crashed, timed out, ran fewer tests than it
  // listed, ...) or left a process running: that failure counts as a test
  // of its own in both reports.
  int Failed() const;
  bool ProgramFailure() const {
    return kind != kPassed && kind != kNotRun && (FailedTests() == 0 || leftRunning > 0);
  }
  int FailedTests() const;
};

struct Report {
  enum Verdict { kPassed, kFailed, kInterrupted } verdict = kFailed;
  std::string launcherVersion;      // the FileVersion of launcher.exe, or why there is none
  std::string launcherSha256;       // or why there is none
  std::string started;              // UTC
  std::vector<std::string> system;  // "Windows: ...", one line each
  std::vector<std::string> notes;   // about the whole run: where the report went, what failed
  // Faults of the run itself, not of a program (a temporary folder that
  // could not be used): each fails the run and counts as a failed test.
  std::vector<std::string> failures;
  size_t listed = 0;             // programs in the list
  std::vector<Result> programs;  // in the order they ran
  double seconds = 0;
};

const char* VerdictText(Report::Verdict v);

// The line of the console and of the report for one program.
std::string Summary(const Result& r);
// "N passed, N failed, N skipped" over every program.
std::string Closing(const Report& report);
// "Took ... for N programs, K of them failed."
std::string Took(const Report& report);

// The whole text report, lines ending in CR LF: the verdict, the launcher's
// version and SHA-256, the system, the run's notes, its own failures, a line
// a program, the totals, then the details of each program that did not pass
// or skipped.
std::string Text(const Report& report);
// The JUnit-style document: one <testsuite> a program, one <testcase> a
// test of its record, and one more with its <failure> for a program that
// failed without a failed test or left a process running; and one
// <testsuite> "the run" with a <testcase> for each failure of the run's own.
std::string Xml(const Report& report);

}  // namespace runner_report
