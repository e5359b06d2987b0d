// UTF-8 / UTF-16 conversions: only Win32 specific code.
#include "utf.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

std::wstring Widen(std::string_view text) {
  std::wstring out;
  // Converted in slices so lengths stay within the int that the call takes;
  // a slice never ends inside a UTF-8 sequence.
  while (!text.empty()) {
    size_t n = text.size();
    if (n > INT_MAX / 2) {
      n = INT_MAX / 2;
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(n), nullptr, 0);
    size_t at = out.size();
    out.resize(at + len);
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(n), out.data() + at, len);
    text.remove_prefix(n);
  }
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(len, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence that lead byte `c` starts; 1 for ASCII and for
// bytes that start no valid sequence.
size_t sequenceLength(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

}  // namespace

std::wstring_view WidenInParts::Next(std::string_view& bytes) {
  size_t take = std::min(bytes.size(), kPart);
  std::memcpy(in_ + held_, bytes.data(), take);
  bytes.remove_prefix(take);
  size_t size = held_ + take;
  // Cut before the last byte that is no continuation byte when the sequence
  // that it starts is not complete yet. A decoder never takes a byte of that
  // kind into the sequence before it, so converting up to there gives what
  // converting the whole text gives. (Continuation bytes further back than
  // a sequence can reach are stray, U+FFFD each wherever the cut falls.)
  size_t cut = size;
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    unsigned char c = static_cast<unsigned char>(in_[size - back]);
    if (isContinuation(c)) continue;
    if (sequenceLength(c) > back) cut = size - back;
    break;
  }
  std::wstring_view wide = convert(cut);
  std::memmove(in_, in_ + cut, size - cut);
  held_ = size - cut;
  return wide;
}

std::wstring_view WidenInParts::Finish() {
  std::wstring_view wide = convert(held_);
  held_ = 0;
  return wide;
}

// The UTF-16 of the first `size` bytes of in_: never more units than bytes.
std::wstring_view WidenInParts::convert(size_t size) {
  if (size == 0) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, in_, static_cast<int>(size), out_,
                              static_cast<int>(std::size(out_)));
  return {out_, static_cast<size_t>(std::max(n, 0))};
}
