// The runner's XML reader, its reading of GoogleTest's record and list, and
// the XML report read back: standard C++ only, so it runs on both systems.
#include "runner_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner_report.h"

namespace {

using runner_xml::Element;
using runner_xml::Parse;

// One document goes through every construct the reader accepts, with a byte order mark in front
// and comments on both sides of the root.
TEST(RunnerXmlTest, AWellFormedDocumentIsReadWithItsEntitiesCdataAndNesting) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- before -->\n"
      "<root a=\"x &lt;&amp;&gt; &quot;q&quot; &#65;&#x42;&#x20AC;\" b='single \"in\"'>\n"
      "  <child n=\"1\"/><child n=\"2\" >text &apos;here&apos;<![CDATA[ <raw> & ]]></child >\n"
      "  <!-- inside --><?pi inside?>\n"
      "</root>\n<!-- after -->\n";
  std::string why;
  std::optional<Element> root = Parse(doc, why);
  ASSERT_TRUE(root) << why;
  EXPECT_EQ(root->name, "root");
  ASSERT_NE(root->Attribute("a"), nullptr);
  // The tail covers three forms of number: decimal 65 is A, hexadecimal 42 is B, and 20AC becomes
  // the three bytes E2 82 AC.
  EXPECT_EQ(*root->Attribute("a"), "x <&> \"q\" AB\xE2\x82\xAC");
  // Only the quote that opened a value closes it, so double quotes are plain characters here.
  EXPECT_EQ(*root->Attribute("b"), "single \"in\"");
  EXPECT_EQ(root->Attribute("c"), nullptr);
  // The comment and the processing instruction inside the root add no children.
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(*root->children[0].Attribute("n"), "1");
  // Plain characters, two references and a CDATA section join into one string in document order.
  // The "&" and "<raw>" in the CDATA section stay as written.
  EXPECT_EQ(root->children[1].text, "text 'here' <raw> & ");
}

TEST(RunnerXmlTest, WhatIsNotWellFormedIsRefusedSayingWhere) {
  // Each row breaks one rule. In "<a><b></a>" the innermost open element is b, so the end tag is
  // judged against b and not against a.
  struct Case {
    const char* doc;
    const char* why;  // the start of the reason
  } cases[] = {
      {"", "no root element"},
      {"just text", "no root element"},
      {"<a>", "an unclosed element <a>"},
      {"<a><b></a>", "</a> closing <b>"},
      {"<a></b>", "</b> closing <a>"},
      {"<a x=1/>", "an unquoted value"},
      {"<a x='1' x='2'/>", "attribute x twice"},
      {"<a x='1'y='2'/>", "no space before an attribute"},
      {"<a x='<'/>", "a '<' in an attribute's value"},
      {"<a>&bogus;</a>", "an unknown entity &bogus;"},
      {"<a>&#0;</a>", "not a character reference"},
      {"<a>&#xD800;</a>", "not a character reference"},
      {"<a>fish & chips</a>", "a bare '&'"},
      {"<a/><b/>", "text after the root element"},
      {"<a/>tail", "text after the root element"},
      {"<!DOCTYPE a><a/>", "a document type declaration"},
      {"<a><![CDATA[open</a>", "an unclosed CDATA section"},
      {"<a><!-- open</a>", "an unclosed comment"},
      {"<a x='1", "an unclosed value of attribute x"},
      {"<1a/>", "not a name"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(Parse(c.doc, why)) << c.doc;
    // The number after " at byte " is not compared, only that an offset is given.
    EXPECT_TRUE(why.starts_with(c.why) && why.find(" at byte ") != std::string::npos)
        << c.doc << ": " << why;
  }
}

// What GoogleTest writes for a run: a filtered-out test ("notrun"), a skip
// with its location and message, a failure with two parts.
TEST(RunnerXmlTest, GoogleTestsRecordGivesTheTestsThatRanWithTheirOutcomes) {
  // A raw string, so line breaks in the CDATA sections are real ones, while those in the message
  // attributes are written as &#x0A;. The reader must yield the same character for both.
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="4" failures="1" disabled="0" errors="0" time="0.5" name="AllTests">
  <testsuite name="S" tests="4" failures="1" disabled="0" skipped="1" errors="0" time="0.5">
    <testcase name="Passes" file="a.cpp" line="3" status="run" result="completed" time="0.25" classname="S" />
    <testcase name="Filtered" file="a.cpp" line="4" status="notrun" result="suppressed" time="0" classname="S" />
    <testcase name="Skips" file="a.cpp" line="5" status="run" result="skipped" time="0" classname="S">
      <skipped message="a.cpp:6&#x0A;Skipped&#x0A;no display here"><![CDATA[a.cpp:6
Skipped
no display here]]></skipped>
    </testcase>
    <testcase name="Fails" file="a.cpp" line="7" status="run" result="completed" time="0.1" classname="S">
      <failure message="a.cpp:8&#x0A;Expected 1" type=""><![CDATA[a.cpp:8
Expected 1, got 2]]></failure>
      <failure message="a.cpp:9&#x0A;second" type=""><![CDATA[a.cpp:9
second]]></failure>
    </testcase>
  </testsuite>
</testsuites>
)";
  std::string why;
  std::optional<Element> root = Parse(doc, why);
  ASSERT_TRUE(root) << why;
  auto tests = runner_xml::GtestRecord(*root, why);
  ASSERT_TRUE(tests) << why;
  // Three of the four test cases: "Filtered" has the status "notrun" and leaves no entry, so the
  // indexes below skip it.
  ASSERT_EQ(tests->size(), 3u);
  using T = runner_xml::TestCase;
  EXPECT_EQ((*tests)[0].suite + "." + (*tests)[0].name, "S.Passes");
  EXPECT_EQ((*tests)[0].outcome, T::kPassed);
  EXPECT_DOUBLE_EQ((*tests)[0].seconds, 0.25);
  EXPECT_EQ((*tests)[1].outcome, T::kSkipped);
  // From "a.cpp:6\nSkipped\nno display here" the location line goes first, then the "Skipped"
  // line.
  EXPECT_EQ((*tests)[1].skipMessage, "no display here");
  EXPECT_EQ((*tests)[2].outcome, T::kFailed);
  // The first failure's attribute lacks ", got 2", so this shows that the element's text is
  // preferred to its message. The location line stays here, unlike in a skip's message.
  EXPECT_EQ((*tests)[2].failures,
            (std::vector<std::string>{"a.cpp:8\nExpected 1, got 2", "a.cpp:9\nsecond"}));

  for (const char* other :
       {"<testsuite name='S'/>",
        "<testsuites><testsuite><testcase name='x'/></testsuite></testsuites>"}) {
    // Both documents are well formed, so parsing must succeed and the refusal must come from
    // GtestRecord: one has the wrong root, the other a test case without a status.
    std::optional<Element> r = Parse(other, why);
    ASSERT_TRUE(r) << why;
    // Emptied so that a reason found afterwards can only have been set by GtestRecord.
    why.clear();
    EXPECT_FALSE(runner_xml::GtestRecord(*r, why)) << other;
    EXPECT_NE(why, "") << other;
  }
}

TEST(RunnerXmlTest, AListNamesEachTestWithItsSuiteAndNoComment) {
  // The first line is no suite, since it ends in "cc" and not in '.'. The last comment holds a '.'
  // inside quotes, which must not affect how its line is read.
  const std::string list =
      "Running main() from gtest_main.cc\r\n"
      "Suite.\r\n"
      "  First\r\n"
      "  Second\r\n"
      "Typed/0.  # TypeParam = int\r\n"
      "  Works\r\n"
      "Values/P.\r\n"
      "  Each/0  # GetParam() = 1\r\n"
      "  Each/1  # GetParam() = \"two.\"\r\n";
  // The '/' of typed and parameterized tests stays in the names, and no '\r' is left at their
  // ends.
  EXPECT_EQ(runner_xml::GtestList(list),
            (std::vector<std::string>{"Suite.First", "Suite.Second", "Typed/0.Works",
                                      "Values/P.Each/0", "Values/P.Each/1"}));
  // Empty output gives an empty list, not an error.
  EXPECT_TRUE(runner_xml::GtestList("").empty());
}

// The XML report read back: names and messages with every character that
// must be escaped come out as they went in, and its counts are those of the
// text report's closing line.
TEST(RunnerXmlTest, TheXmlReportReadsBackWithTheTextReportsCounts) {
  using runner_report::Result;
  using T = runner_xml::TestCase;
  // Filled in by hand, so no program has to run and each count below can be traced to a line here.
  runner_report::Report report;
  report.verdict = runner_report::Report::kFailed;
  report.listed = 3;
  Result a;
  // Holds all five characters that Escape writes as named entities.
  a.name = "a<&>\"'";
  a.kind = Result::kFailed;
  a.tests = {{"S", "Passes", T::kPassed, 0.1, {}, ""},
             {"S", "Fails", T::kFailed, 0.2, {"f.cpp:1\nwant <1> & \"2\"\ngot 3"}, ""},
             {"S", "Skips", T::kSkipped, 0, {}, "no \"display\" & <none>"}};
  a.output = "out \x01 put\r\n<&>";
  // Has no test cases, so its failure can be counted only from its kind.
  Result b;
  b.name = "hang";
  b.kind = Result::kTimedOut;
  b.why = "ended after its limit of 3 s";
  Result c;
  c.name = "fine";
  c.kind = Result::kPassed;
  c.tests = {{"P", "One", T::kPassed, 0, {}, ""}};
  report.programs = {a, b, c};
  // Passed are S.Passes and P.One, failed are S.Fails and the program that timed out, skipped is
  // S.Skips.
  EXPECT_EQ(runner_report::Closing(report), "2 passed, 2 failed, 1 skipped");

  std::string why;
  std::optional<Element> root = Parse(runner_report::Xml(report), why);
  ASSERT_TRUE(root) << why << "\n" << runner_report::Xml(report);
  // The same five as in the closing line: 2 + 2 + 1.
  EXPECT_EQ(*root->Attribute("tests"), "5");
  EXPECT_EQ(*root->Attribute("failures"), "2");
  EXPECT_EQ(*root->Attribute("skipped"), "1");
  ASSERT_EQ(root->children.size(), 3u);
  const Element& first = root->children[0];
  EXPECT_EQ(*first.Attribute("name"), "a<&>\"'");
  // Three tests and the output. It must stop here when there are fewer, as the indexes up to 3
  // below are not checked.
  ASSERT_GE(first.children.size(), 4u);
  EXPECT_EQ(first.children[1].children.at(0).text, "f.cpp:1\nwant <1> & \"2\"\ngot 3");
  // The attribute carries just the first line of the failure, while the element's text above
  // carries all three.
  EXPECT_EQ(*first.children[1].children.at(0).Attribute("message"), "f.cpp:1");
  EXPECT_EQ(*first.children[2].children.at(0).Attribute("message"), "no \"display\" & <none>");
  EXPECT_EQ(first.children[3].name, "system-out");
  EXPECT_EQ(first.children[3].text, "out  put\r\n<&>");  // the control character dropped
  // The hung program: one test case of its own, failed with its reason.
  const Element& hang = root->children[1];
  ASSERT_EQ(hang.children.size(), 2u);
  EXPECT_EQ(*hang.children[0].Attribute("name"), "hang");
  EXPECT_EQ(*hang.children[0].children.at(0).Attribute("message"), "ended after its limit of 3 s");
  // The passed program without one.
  ASSERT_EQ(root->children[2].children.size(), 1u);
}

// Faults that are no failed test of a program's: a process left by a
// program whose own test failed too, and a fault of the run itself (its
// temporary folder). Each is one more failed test case, in the XML report
// with its reason, and in the text report's counts, and fails the verdict.
TEST(RunnerXmlTest, ALeftoverBesideAFailedTestAndAFaultOfTheRunEachCountAsAFailureOfTheirOwn) {
  using runner_report::Result;
  using T = runner_xml::TestCase;
  runner_report::Report report;
  report.verdict = runner_report::Report::kFailed;
  report.listed = 1;
  Result a;
  a.name = "leaves";
  a.kind = Result::kFailed;
  a.tests = {{"S", "Fails", T::kFailed, 0.1, {"f.cpp:1"}, ""}};
  // Set beside a failed test, so the program has two separate faults and neither may hide the
  // other.
  a.why = "left 1 process running, which the runner ended";
  a.notes = {"left running: sleep.exe (id 12), started by process 10"};
  a.leftRunning = 1;
  report.programs = {a};
  // Belongs to the report and not to a program, so it needs a place of its own in both outputs.
  report.failures = {"cannot write in C:\\Temp: error 5"};
  // One for S.Fails, one for the process left running and one for the fault of the run.
  EXPECT_EQ(runner_report::Closing(report), "0 passed, 3 failed, 0 skipped");

  std::string text = runner_report::Text(report);
  // The line ends on both sides are part of the search, so the fault must stand on a line of its
  // own.
  EXPECT_NE(text.find("\r\nFAILED: cannot write in C:\\Temp: error 5\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\n0 passed, 3 failed, 0 skipped\r\n"), std::string::npos) << text;

  std::string why;
  std::optional<Element> root = Parse(runner_report::Xml(report), why);
  ASSERT_TRUE(root) << why << "\n" << runner_report::Xml(report);
  EXPECT_EQ(*root->Attribute("tests"), "3");
  EXPECT_EQ(*root->Attribute("failures"), "3");
  // One program was listed, and the second child stands for the run itself.
  ASSERT_EQ(root->children.size(), 2u);
  const Element& leaves = root->children[0];
  // The program's share of the total of 3: its failed test and its leftover process.
  EXPECT_EQ(*leaves.Attribute("failures"), "2");
  ASSERT_GE(leaves.children.size(), 2u);
  // Comes after the program's real tests and bears the program's name.
  const Element& own = leaves.children[1];
  EXPECT_EQ(*own.Attribute("name"), "leaves");
  ASSERT_FALSE(own.children.empty());
  EXPECT_EQ(*own.children[0].Attribute("message"), a.why);
  // Searched for rather than compared, so the text may hold more than the note.
  EXPECT_NE(own.children[0].text.find(a.notes[0]), std::string::npos) << own.children[0].text;
  const Element& run = root->children[1];
  EXPECT_EQ(*run.Attribute("name"), "the run");
  ASSERT_EQ(run.children.size(), 1u);
  ASSERT_FALSE(run.children[0].children.empty());
  // The reason comes back whole, with its backslash and colons unchanged.
  EXPECT_EQ(run.children[0].children[0].text, report.failures[0]);
}

}  // namespace
