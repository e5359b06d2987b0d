// Conversions between the program's UTF-8 text and the UTF-16 of Win32 calls.
// Built for Windows only.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);
