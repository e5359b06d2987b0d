// Byte encodings for tests: only truly operating-system-independent code.
#include "bytes.h"

#include <cstdio>

namespace testing_support {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string Unhex(std::string_view hex) {
  std::string s;
  s.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    s += static_cast<char>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1]));
  return s;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
          out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default: out += c;
    }
  }
  return out;
}

std::string FloodText(char tag, size_t size) { return FloodTextAt(tag, 0, size); }

std::string FloodTextAt(char tag, size_t from, size_t size) {
  std::string s;
  s.reserve(size + 32);
  char line[32];
  size_t first = from - from % 16;
  for (size_t at = first; at < from + size; at += 16) {
    std::snprintf(line, sizeof line, "%c%014zx\n", tag, at);
    s.append(line, 16);
  }
  return s.substr(from - first, size);
}

}  // namespace testing_support
