// Byte encodings shared by the tests and the helper programs they start: hex
// for passing arbitrary bytes through text, escapes for writing them, and the
// numbered flood text whose every piece shows where it belongs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

// Two lower-case hex digits per byte, and back (an odd last digit is dropped).
std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);

// "\n", "\r", "\t", "\xHH" and "\\" decoded; any other character as it stands.
std::string Unescape(std::string_view text);

// The first `size` bytes of 16-byte lines made of `tag`, the line's offset
// in 14 hex digits and "\n": lost, doubled or moved pieces show at once.
std::string FloodText(char tag, size_t size);
// Bytes [from, from + size) of the same text, made without the bytes before.
std::string FloodTextAt(char tag, size_t from, size_t size);

}  // namespace testing_support
