// Conversions between the program's UTF-8 text and the UTF-16 of Win32 calls.
// Built for Windows only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

// UTF-8 text that comes in pieces, converted to UTF-16 a bounded part at a
// time in storage of its own, without allocating. A sequence split between
// two pieces is held back and converted whole with the next, so the parts
// joined are what Widen gives for the pieces joined:
//
//   WidenInParts w;
//   for (std::string_view p : pieces)
//     while (!p.empty()) write(w.Next(p));
//   write(w.Finish());
class WidenInParts {
 public:
  // The most bytes that one call takes from its input.
  static constexpr size_t kPart = 8192;

  // Takes up to kPart bytes from the front of `bytes` and gives their UTF-16
  // (empty when all of them belong to a sequence that may go on in the next
  // piece). Valid until the next call.
  std::wstring_view Next(std::string_view& bytes);
  // The UTF-16 of a sequence still held back at the end of the text.
  std::wstring_view Finish();

 private:
  std::wstring_view convert(size_t size);

  char in_[kPart + 4];
  size_t held_ = 0;  // bytes of an unfinished sequence at the start of in_
  wchar_t out_[kPart + 4];
};
