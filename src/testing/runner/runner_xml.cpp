/*
 * Turns XML text into a tree of Elements in one forward pass, then reads test results out of such
 * a tree. Parse gives the text to a Reader, whose methods share one cursor, p_, and one reason,
 * why_. Each reading method starts with the cursor on its construct and leaves it just past on
 * success; a failure records its reason and travels up as false. GtestRecord works on the finished
 * tree, while GtestList and Escape take plain text and need no parser.
 */
#include "runner_xml.h"

#include <cstdint>
#include <cstdlib>

namespace runner_xml {

// The pointer leads into this element's own vector, so it must not outlive the element or a change
// to its attributes. A null result tells a missing attribute from an empty one.
const std::string* Element::Attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up all pass, so UTF-8 names are taken without decoding. The cast matters where
// char is signed, since such bytes would compare as negative.
bool IsNameChar(char c) {
  return c == '_' || c == ':' || c == '-' || c == '.' || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
}

// Expects a code point already checked by ReadReference. For example, 0x20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Holds a view, not a copy, so the text must outlive the Reader. It serves one Document call,
// because neither the cursor nor the reason is reset.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Element> Document(std::string& why) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    SkipMisc();
    if (!Failed() && p_ < s_.size() && s_[p_] == '<' && !Starts("</")) {
      Element root;
      if (ReadElement(root, 0)) {
        SkipMisc();
        if (!Failed() && p_ != s_.size()) Fail("text after the root element");
        if (!Failed()) return root;
      }
    } else if (!Failed()) {
      Fail("no root element");
    }
    why = why_;
    return std::nullopt;
  }

 private:
  bool Failed() const { return !why_.empty(); }
  // The first reason wins, and its offset is wherever p_ stands at that moment. The result is
  // false so that callers can fail and return in one statement.
  bool Fail(const std::string& what) {
    if (why_.empty()) why_ = what + " at byte " + std::to_string(p_);
    return false;
  }
  // At the end of the text substr gives an empty view and nothing matches. Past the end it would
  // throw, so p_ must never exceed the size.
  bool Starts(std::string_view what) const { return s_.substr(p_, what.size()) == what; }
  void SkipSpace() {
    while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
  }
  // Skips past `end`, or fails naming `what` was left open.
  bool SkipPast(std::string_view end, const char* what) {
    // The cursor moves only when the end is found, so a failure reports where the open construct
    // began.
    size_t at = s_.find(end, p_);
    if (at == std::string_view::npos) return Fail(std::string("an unclosed ") + what);
    p_ = at + end.size();
    return true;
  }

  // Space, comments and processing instructions (the declaration among
  // them) outside the root element.
  void SkipMisc() {
    // Returns nothing, so callers must ask Failed() afterwards to tell a broken comment from the
    // end of the skippable part.
    for (;;) {
      SkipSpace();
      if (Starts("<?")) {
        if (!SkipPast("?>", "processing instruction")) return;
      } else if (Starts("<!--")) {
        if (!SkipPast("-->", "comment")) return;
      } else if (Starts("<!DOCTYPE")) {
        Fail("a document type declaration");
        return;
      } else {
        return;
      }
    }
  }

  bool ReadName(std::string& name) {
    size_t from = p_;
    while (p_ < s_.size() && IsNameChar(s_[p_])) ++p_;
    // The empty-name test comes first because s_[from] may lie past the end then. Digits, '-' and
    // '.' may follow but not lead: "a1" passes, "1a" does not.
    if (p_ == from || (s_[from] >= '0' && s_[from] <= '9') || s_[from] == '-' || s_[from] == '.')
      return Fail("not a name");
    name.assign(s_.substr(from, p_ - from));
    return true;
  }

  // An entity or character reference at p_ ('&'), its value appended.
  bool ReadReference(std::string& out) {
    size_t semi = s_.find(';', p_);
    // The limit keeps a bare '&' from pairing with a semicolon far along in the text.
    if (semi == std::string_view::npos || semi - p_ > 12) return Fail("a bare '&'");
    std::string_view ref = s_.substr(p_ + 1, semi - p_ - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The empty test must come first, since end is still null for "&#x;". *end catches trailing
      // characters, as in "&#12z;", and a number too big for strtoul comes back as its maximum,
      // which the range check refuses.
      if (digits.empty() || *end || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
        return Fail("not a character reference: &" + std::string(ref) + ";");
      AppendUtf8(out, static_cast<uint32_t>(cp));
    } else {
      return Fail("an unknown entity &" + std::string(ref) + ";");
    }
    p_ = semi + 1;
    return true;
  }

  // On success the cursor rests on '>' or '/', and ReadElement decides which kind of tag it is.
  bool ReadAttributes(Element& e) {
    for (;;) {
      size_t before = p_;
      SkipSpace();
      if (p_ >= s_.size()) return Fail("an unclosed tag <" + e.name);
      if (s_[p_] == '>' || s_[p_] == '/') return true;
      if (p_ == before) return Fail("no space before an attribute");
      std::string key, value;
      if (!ReadName(key)) return false;
      SkipSpace();
      if (p_ >= s_.size() || s_[p_] != '=') return Fail("no '=' after attribute " + key);
      ++p_;
      SkipSpace();
      if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) return Fail("an unquoted value");
      char quote = s_[p_++];
      while (p_ < s_.size() && s_[p_] != quote) {
        if (s_[p_] == '<') return Fail("a '<' in an attribute's value");
        if (s_[p_] == '&') {
          if (!ReadReference(value)) return false;
        } else {
          value += s_[p_++];
        }
      }
      if (p_ >= s_.size()) return Fail("an unclosed value of attribute " + key);
      ++p_;
      // Must run before the moves below, which leave key unspecified.
      if (e.Attribute(key)) return Fail("attribute " + key + " twice");
      e.attributes.emplace_back(std::move(key), std::move(value));
    }
  }

  // An element at p_ ('<'), its content and its end tag.
  bool ReadElement(Element& e, int depth) {
    // Each level is a recursive call, so this bounds the stack. The root has depth 0, so 65 nested
    // levels pass and the 66th fails.
    if (depth > 64) return Fail("elements nested too deep");
    ++p_;
    if (!ReadName(e.name) || !ReadAttributes(e)) return false;
    if (Starts("/>")) {
      p_ += 2;
      return true;
    }
    if (!Starts(">")) return Fail("a stray '/' in tag <" + e.name);
    ++p_;
    for (;;) {
      if (p_ >= s_.size()) return Fail("an unclosed element <" + e.name + ">");
      if (Starts("</")) {
        p_ += 2;
        std::string name;
        if (!ReadName(name)) return false;
        if (name != e.name) return Fail("</" + name + "> closing <" + e.name + ">");
        SkipSpace();
        if (!Starts(">")) return Fail("an unclosed end tag </" + name);
        ++p_;
        return true;
      }
      // The longer openings are tested before the plain "<" below, which would otherwise take them
      // for child elements.
      if (Starts("<![CDATA[")) {
        size_t from = p_ + 9;
        if (!SkipPast("]]>", "CDATA section")) return false;
        // p_ is now past "]]>", hence the 3. For an empty section starting at 0, from is 9 and p_
        // is 12, so the length is 0.
        e.text.append(s_.substr(from, p_ - 3 - from));
      } else if (Starts("<!--")) {
        if (!SkipPast("-->", "comment")) return false;
      } else if (Starts("<?")) {
        if (!SkipPast("?>", "processing instruction")) return false;
      } else if (Starts("<")) {
        // The child is filled in place. Deeper calls grow only the child's own vector, so the
        // reference stays valid throughout.
        e.children.emplace_back();
        if (!ReadElement(e.children.back(), depth + 1)) return false;
      } else if (s_[p_] == '&') {
        if (!ReadReference(e.text)) return false;
      } else {
        e.text += s_[p_++];
      }
    }
  }

  std::string_view s_;
  size_t p_ = 0;
  std::string why_;
};

// A message of GoogleTest's without its first line, the location
// ("file:line"), and without the "Skipped" line that a skip's summary starts
// with.
std::string WithoutLocation(const std::string& message) {
  size_t nl = message.find('\n');
  std::string rest = nl == std::string::npos ? message : message.substr(nl + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  return rest;
}

}  // namespace

std::optional<Element> Parse(std::string_view text, std::string& why) {
  return Reader(text).Document(why);
}

std::string Escape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes pass the 0x20 test below instead of being dropped as negative.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Written as references because an XML parser normalizes raw tabs and line breaks in
      // attribute values to spaces.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (c >= 0x20) out += static_cast<char>(c);  // control characters cannot be held
    }
  }
  return out;
}

std::optional<std::vector<TestCase>> GtestRecord(const Element& root, std::string& why) {
  if (root.name != "testsuites") {
    why = "its root is <" + root.name + ">, not <testsuites>";
    return std::nullopt;
  }
  std::vector<TestCase> tests;
  for (const Element& suite : root.children) {
    if (suite.name != "testsuite") continue;
    const std::string* suiteName = suite.Attribute("name");
    for (const Element& c : suite.children) {
      if (c.name != "testcase") continue;
      const std::string* status = c.Attribute("status");
      const std::string* name = c.Attribute("name");
      if (!status || !name) {
        why = "a <testcase> without its name or status";
        return std::nullopt;
      }
      if (*status != "run") continue;
      TestCase t;
      const std::string* classname = c.Attribute("classname");
      t.suite = classname ? *classname : suiteName ? *suiteName : "";
      t.name = *name;
      if (const std::string* time = c.Attribute("time")) t.seconds = std::atof(time->c_str());
      const std::string* result = c.Attribute("result");
      // A <failure> child below overrides this, so a test that both skipped and failed counts as
      // failed.
      if (result && *result == "skipped") t.outcome = TestCase::kSkipped;
      for (const Element& part : c.children) {
        if (part.name == "failure") {
          t.outcome = TestCase::kFailed;
          const std::string* message = part.Attribute("message");
          // The message attribute is only the fallback for an element without text.
          t.failures.push_back(part.text.empty() && message ? *message : part.text);
        } else if (part.name == "skipped" && t.skipMessage.empty()) {
          const std::string* message = part.Attribute("message");
          t.skipMessage = WithoutLocation(message ? *message : part.text);
          // The 8 is the length of "Skipped\n". A skip without a message is left as just "Skipped"
          // once trailing line ends are gone, and the next line empties it.
          if (t.skipMessage.starts_with("Skipped\n")) t.skipMessage.erase(0, 8);
          if (t.skipMessage == "Skipped") t.skipMessage.clear();
        }
      }
      tests.push_back(std::move(t));
    }
  }
  return tests;
}

std::vector<std::string> GtestList(std::string_view output) {
  std::vector<std::string> names;
  std::string suite;
  size_t at = 0;
  while (at < output.size()) {
    size_t nl = output.find('\n', at);
    std::string_view line = output.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? output.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cut before the line is classified: "Typed/0.  # TypeParam = int" ends in '.' only without
    // its comment.
    size_t comment = line.find("  # ");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    if (line.empty()) continue;
    if (line.starts_with("  ")) {
      // suite keeps its final '.', so "Suite." and "First" join without a separator.
      if (!suite.empty()) names.push_back(suite + std::string(line.substr(2)));
    } else if (line.back() == '.') {
      suite = std::string(line);
    } else {
      suite.clear();  // a line of something else than the list
    }
  }
  return names;
}

}  // namespace runner_xml
