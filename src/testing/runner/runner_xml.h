// The runner's own reader of the XML that GoogleTest writes for a program's
// results, and the escaping of text put into the report's own XML. Only the
// standard library: elements, attributes, character data, CDATA sections,
// comments, the XML declaration and the five predefined entities and
// character references. No DTD, no namespaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runner_xml {

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  std::string text;  // the character data directly inside it, joined

  // The value of attribute `key`, or empty when it has none.
  const std::string* Attribute(std::string_view key) const;
};

// The document's root element, or empty with `why` set to what is wrong
// and where (a byte offset).
std::optional<Element> Parse(std::string_view text, std::string& why);

// `text` made safe inside an attribute's quotes or as character data;
// characters that XML 1.0 cannot hold at all are dropped.
std::string Escape(std::string_view text);

// One test as GoogleTest's record of a run has it.
struct TestCase {
  std::string suite, name;
  enum Outcome { kPassed, kFailed, kSkipped } outcome = kPassed;
  double seconds = 0;
  std::vector<std::string> failures;  // each failure's message (location, then text)
  std::string skipMessage;            // the skip's own message, without its location
};

// The tests that ran, from the root of GoogleTest's XML record (tests that
// the filter or DISABLED_ kept from running are not among them), or empty
// with `why` set when the document is not such a record.
std::optional<std::vector<TestCase>> GtestRecord(const Element& root, std::string& why);

// The tests that a program's --gtest_list_tests output names, as
// "Suite.Name": suite lines end in '.', test lines are indented, and either
// may carry a "  # TypeParam = ..." or "  # GetParam() = ..." comment.
std::vector<std::string> GtestList(std::string_view output);

}  // namespace runner_xml
