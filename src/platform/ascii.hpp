#pragma once

// ASCII letter case and hex digits, and percent decoding: the byte-level
// text helpers that HTTP names, URLs and the units above the platform share.

#include <string>
#include <string_view>

namespace platform {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Copies with ASCII letters changed case; other bytes stay as they are.
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);

// The value of a hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// Decodes %XX escapes (and "+" as a blank when plusAsBlank, as query
// components write it). Fails on a "%" without two hex digits after it.
bool percentDecode(std::string_view in, std::string &out, bool plusAsBlank);

} // namespace platform
