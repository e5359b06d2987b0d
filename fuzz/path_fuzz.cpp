// Fuzzes CleanPath and DirPath in both path styles. The input is the path.
//
// For every path p and c = CleanPath(p):
//   - c is not empty, and cleaning it again changes nothing;
//   - c keeps p's volume (separators written as the style's own) and whether
//     p is rooted after it;
//   - after the volume, c has no empty element (no repeated or trailing
//     separator), no "." element unless c is "." alone after the volume or
//     a Windows relative path starts ".\C:...", no ".." after another
//     element, and no ".." at all when rooted; a Windows style result
//     writes no "/";
//   - DirPath(c) == DirPath(p) when p ends in an ordinary name. Otherwise the
//     two may rightly differ: cleaning "a/b/.." or "a/." removes the last
//     element, and DirPath("a/b/") is "a/b" while CleanPath drops the slash;
//   - DirPath(p) is itself clean and keeps p's volume.
// The volume forms are recognised here on their own terms: "C:", "\\server\share"
// (both parts present), "\\?\X" or "\\.\X", and "\\?\UNC\server\share".
// A device volume is taken as written even when a part of it is empty
// ("\\?\\x", "\\?\UNC\\x"): such a path names nothing, and cleaning keeps its
// volume as it stands, so a doubled separator inside or right after such a
// volume is not held against the result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "path.h"

namespace {

bool isSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

struct Component {
  std::string_view text;
  size_t end;  // offset just past it
};

std::vector<Component> components(std::string_view p, PathStyle style) {
  std::vector<Component> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || isSep(p[i], style)) {
      out.push_back({p.substr(start, i - start), i});
      start = i + 1;
    }
  }
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// How many leading bytes of `p` are its volume.
size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (p.size() >= 2 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':') return 2;
  std::vector<Component> c = components(p, style);
  if (c.size() < 3 || !c[0].text.empty() || !c[1].text.empty()) return 0;
  if ((c[2].text == "?" || c[2].text == ".") && c.size() >= 4) {
    if (equalsNoCase(c[3].text, "UNC") && c.size() >= 5) return c[c.size() >= 6 ? 5 : 4].end;
    return c[3].end;
  }
  if (c.size() >= 4 && !c[2].text.empty() && !c[3].text.empty()) return c[3].end;
  return 0;
}

// Whether a leading "." is needed in a Windows relative path: without it,
// ".\C:x" would read as "C:x", a path on drive C.
bool keepsRelative(const std::vector<Component>& elements, PathStyle style, std::string_view vol) {
  return style == PathStyle::Windows && vol.empty() && elements.size() >= 2 &&
         volumeLength(elements[1].text, style) == 2;
}

std::string withStyleSeparators(std::string_view s, PathStyle style) {
  std::string out(s);
  if (style == PathStyle::Windows)
    for (char& ch : out)
      if (ch == '/') ch = '\\';
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, PathStyle style, std::string_view p,
                       std::string_view got) {
  fprintf(stderr, "%s (%s style)\n  path:   <%s>\n  result: <%s>\n", what,
          style == PathStyle::Windows ? "Windows" : "POSIX", printable(p).c_str(),
          printable(got).c_str());
  abort();
}

void check(std::string_view p, PathStyle style) {
  std::string c = CleanPath(p, style);
  if (c.empty()) fail("empty result", style, p, c);
  if (CleanPath(c, style) != c)
    fail("cleaning again changes the result", style, p, CleanPath(c, style));

  size_t pv = volumeLength(p, style);
  std::string vol = withStyleSeparators(p.substr(0, pv), style);
  if (c.compare(0, vol.size(), vol) != 0 || volumeLength(c, style) != vol.size())
    fail("volume not kept", style, p, c);
  std::string_view pRest = p.substr(pv);
  std::string_view cRest = std::string_view(c).substr(vol.size());
  bool rooted = !pRest.empty() && isSep(pRest[0], style);
  if (rooted != (!cRest.empty() && isSep(cRest[0], style)))
    fail("rootedness not kept", style, p, c);

  if (style == PathStyle::Windows && c.find('/') != std::string::npos)
    fail("'/' in a Windows style result", style, p, c);
  if (rooted) cRest.remove_prefix(1);
  if (!cRest.empty()) {
    bool seenName = false;
    std::vector<Component> elements = components(cRest, style);
    for (size_t i = 0; i < elements.size(); ++i) {
      const Component& e = elements[i];
      if (e.text.empty()) fail("empty element (repeated or trailing separator)", style, p, c);
      bool dotAllowed =
          !rooted && (cRest == "." || (i == 0 && keepsRelative(elements, style, vol)));
      if (e.text == "." && !dotAllowed) fail("'.' element", style, p, c);
      if (e.text == "..") {
        if (rooted) fail("'..' in a rooted result", style, p, c);
        if (seenName) fail("'..' after another element", style, p, c);
      } else {
        seenName = true;
      }
    }
  } else if (!rooted && vol.size() <= 2) {
    fail("nothing after a drive or an empty path", style, p, c);
  }

  std::string d = DirPath(p, style);
  if (CleanPath(d, style) != d) fail("DirPath result is not clean", style, p, d);
  if (d.compare(0, vol.size(), vol) != 0 || volumeLength(d, style) != vol.size())
    fail("DirPath does not keep the volume", style, p, d);
  size_t lastStart = pRest.size();
  while (lastStart > 0 && !isSep(pRest[lastStart - 1], style)) --lastStart;
  std::string_view last = pRest.substr(lastStart);
  if (!last.empty() && last != "." && last != "..") {
    std::string dc = DirPath(c, style);
    if (dc != d) fail("DirPath(CleanPath(p)) differs from DirPath(p)", style, p, dc + "> vs <" + d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  check(p, PathStyle::Posix);
  check(p, PathStyle::Windows);
  return 0;
}
