/*
 * Turns the results of a run into words: a line for each program, a plain text report and an XML
 * report in the JUnit manner. The counts come from the outcomes of each program's tests, and a
 * failure of the program as a whole adds one more. Failures of the run itself belong to no program
 * and are added to the totals apart. Text and Xml draw on the same counts and summaries, and both
 * give the whole output only of programs that did not pass or that skipped a test. The functions
 * only read the report and return strings; writing them anywhere is the caller's part.
 */
#include "runner_report.h"

#include <cstdio>

namespace runner_report {

using runner_xml::Escape;
using runner_xml::TestCase;

namespace {

int CountOf(const Result& r, TestCase::Outcome o) {
  int n = 0;
  for (const TestCase& t : r.tests) n += t.outcome == o;
  return n;
}

// For people: 12.34 becomes "12.3 s".
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// For the XML's time attributes, which carry no unit: 12.34 becomes "12.340".
std::string XmlSeconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

// The leading space lets calls be joined straight onto an element's name. The value is escaped
// here, so callers pass it raw; escaping it beforehand would do it twice.
std::string Attr(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + Escape(value) + "\"";
}

std::string Attr(const char* name, int value) { return Attr(name, std::to_string(value)); }

// The first line of a message, for a <failure>'s message attribute.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Text in CR LF lines, whatever it had.
std::string CrLf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A line feed that already follows a carriage return gets no second one, so mixed line ends
    // come out alike.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  // Closes an unfinished last line, so that the next program's heading starts on its own line.
  // Empty text stays empty.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

}  // namespace

int Result::Passed() const { return CountOf(*this, TestCase::kPassed); }
int Result::Skipped() const { return CountOf(*this, TestCase::kSkipped); }
int Result::FailedTests() const { return CountOf(*this, TestCase::kFailed); }
// Two failed tests in a program that also failed as a whole make 3. Xml writes a test case of its
// own for that extra one, so its counts and elements agree.
int Result::Failed() const { return FailedTests() + (ProgramFailure() ? 1 : 0); }

const char* VerdictText(Report::Verdict v) {
  switch (v) {
    case Report::kPassed: return "PASSED";
    case Report::kFailed: return "FAILED";
    case Report::kInterrupted: return "INTERRUPTED";
  }
  // A value outside the enumeration reads as a failure, never as a pass.
  return "FAILED";
}

// The shorter heads are padded to the nine characters of "TIMED OUT", so that program names line
// up; "INTERRUPTED" is longer and pushes its name two further.
std::string Summary(const Result& r) {
  std::string head;
  switch (r.kind) {
    case Result::kPassed: head = "passed   "; break;
    case Result::kFailed: head = "FAILED   "; break;
    case Result::kTimedOut: head = "TIMED OUT"; break;
    case Result::kInterrupted: head = "INTERRUPTED"; break;
    case Result::kNotRun: head = "not run  "; break;
  }
  std::string text = head + " " + r.name + " (" + std::to_string(r.Passed()) + " passed, " +
                     std::to_string(r.FailedTests()) + " failed, " + std::to_string(r.Skipped()) +
                     " skipped, " + Seconds(r.seconds) + ")";
  if (!r.why.empty()) text += ": " + r.why;
  for (size_t i = 0; i < r.notes.size(); ++i)
    text += (i == 0 && r.why.empty() ? "; " : "; ") + r.notes[i];
  return text;
}

// Counts tests, not programs, and starts the failed ones with the run's own failures. Programs
// with 3 and 4 passed tests and one failure of the run give "7 passed, 1 failed, 0 skipped".
std::string Closing(const Report& report) {
  int passed = 0, failed = static_cast<int>(report.failures.size()), skipped = 0;
  for (const Result& r : report.programs) {
    passed += r.Passed();
    failed += r.Failed();
    skipped += r.Skipped();
  }
  return std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
         std::to_string(skipped) + " skipped";
}

// Counts programs, not tests, so its number of failed ones may differ from that in Closing.
// Whatever is not kPassed counts, a program timed out, interrupted or not run among them.
std::string Took(const Report& report) {
  size_t failed = 0;
  for (const Result& r : report.programs) failed += r.kind != Result::kPassed;
  return "Took " + Seconds(report.seconds) + " for " + std::to_string(report.programs.size()) +
         " of " + std::to_string(report.listed) + " programs, " + std::to_string(failed) +
         " of them failed.";
}

std::string Text(const Report& report) {
  std::string t;
  // The verdict stands alone on the first line, so it can be read without parsing the rest.
  t += std::string(VerdictText(report.verdict)) + "\r\n";
  t += "Launcher " + report.launcherVersion + ", SHA-256 " + report.launcherSha256 + "\r\n";
  t += "Launcher field check, " + report.started + "\r\n";
  for (const std::string& line : report.system) t += line + "\r\n";
  for (const std::string& line : report.notes) t += line + "\r\n";
  for (const std::string& line : report.failures) t += "FAILED: " + line + "\r\n";
  t += "\r\n";
  for (const Result& r : report.programs) t += Summary(r) + "\r\n";
  t += Took(report) + "\r\n" + Closing(report) + "\r\n";
  for (const Result& r : report.programs) {
    // A program that passed with nothing skipped has its summary line above and no section here.
    if (r.kind == Result::kPassed && r.Skipped() == 0) continue;
    t += "\r\n==== " + Summary(r) + "\r\n";
    for (const TestCase& c : r.tests) {
      if (c.outcome == TestCase::kFailed) t += "failed: " + c.suite + "." + c.name + "\r\n";
      if (c.outcome == TestCase::kSkipped)
        t += "skipped: " + c.suite + "." + c.name +
             (c.skipMessage.empty() ? "" : ": " + c.skipMessage) + "\r\n";
    }
    t += "---- its whole output:\r\n" + CrLf(r.output);
  }
  return t;
}

std::string Xml(const Report& report) {
  // Each failure of the run becomes a test case in the suite "the run" at the end, so it counts
  // both as a test and as a failure.
  int tests = static_cast<int>(report.failures.size()), failures = tests, skipped = 0;
  for (const Result& r : report.programs) {
    tests += r.Passed() + r.Failed() + r.Skipped();
    failures += r.Failed();
    skipped += r.Skipped();
  }
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites" + Attr("name", "launcher field check") + Attr("tests", tests) +
       Attr("failures", failures) + Attr("errors", 0) + Attr("skipped", skipped) +
       Attr("time", XmlSeconds(report.seconds)) + Attr("timestamp", report.started) +
       Attr("verdict", VerdictText(report.verdict)) + ">\n";
  for (const Result& r : report.programs) {
    x += "  <testsuite" + Attr("name", r.name) +
         Attr("tests", r.Passed() + r.Failed() + r.Skipped()) + Attr("failures", r.Failed()) +
         Attr("errors", 0) + Attr("skipped", r.Skipped()) + Attr("time", XmlSeconds(r.seconds)) +
         ">\n";
    for (const TestCase& c : r.tests) {
      x += "    <testcase" + Attr("classname", c.suite) + Attr("name", c.name) +
           Attr("time", XmlSeconds(c.seconds));
      if (c.outcome == TestCase::kPassed) {
        x += "/>\n";
        continue;
      }
      x += ">\n";
      // A test may have several failure elements, one for each message, but counts once in the
      // totals.
      for (const std::string& f : c.failures)
        x += "      <failure" + Attr("message", FirstLine(f)) + ">" + Escape(f) + "</failure>\n";
      if (c.outcome == TestCase::kSkipped)
        x += "      <skipped" + Attr("message", c.skipMessage) + "/>\n";
      x += "    </testcase>\n";
    }
    // A program can fail with no failed test to show for it; this test case, named for the
    // program, carries the reason.
    if (r.ProgramFailure()) {
      x += "    <testcase" + Attr("classname", r.name) + Attr("name", r.name) +
           Attr("time", XmlSeconds(r.seconds)) + ">\n";
      x += "      <failure" + Attr("message", r.why) + ">" + Escape(Summary(r)) + "</failure>\n";
      x += "    </testcase>\n";
    }
    if (r.kind != Result::kPassed || r.Skipped() > 0)
      x += "    <system-out>" + Escape(r.output) + "</system-out>\n";
    x += "  </testsuite>\n";
  }
  // These failures have no program to stand under, so they get a suite of their own, and only when
  // there are some.
  if (!report.failures.empty()) {
    const int n = static_cast<int>(report.failures.size());
    x += "  <testsuite" + Attr("name", "the run") + Attr("tests", n) + Attr("failures", n) +
         Attr("errors", 0) + Attr("skipped", 0) + Attr("time", XmlSeconds(0)) + ">\n";
    for (const std::string& f : report.failures)
      x += "    <testcase" + Attr("classname", "the run") + Attr("name", FirstLine(f)) +
           Attr("time", XmlSeconds(0)) + ">\n      <failure" + Attr("message", FirstLine(f)) + ">" +
           Escape(f) + "</failure>\n    </testcase>\n";
    x += "  </testsuite>\n";
  }
  x += "</testsuites>\n";
  return x;
}

}  // namespace runner_report
