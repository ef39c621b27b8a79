#pragma once

// ASCII letter case, blanks around header values, hex digits and percent
// decoding: the byte-level text helpers that HTTP names, URLs and the units
// above the platform share.

#include <string>
#include <string_view>

namespace platform {

// Inline: header lookups call it for every field, and most calls end at the
// length test.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  // From the end: names of one length that differ most often share a long
  // prefix ("Access-Control-Allow-Headers" and "-Methods") and part soon
  // after it.
  for (std::size_t i = a.size(); i-- > 0;) {
    // Setting bit 5 lower-cases a letter; for the other bytes that are
    // equal under it, only the letters' case differs when both are letters.
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y)
      continue;
    const unsigned char lx = x | 0x20;
    if (lx != (y | 0x20) || lx < 'a' || lx > 'z')
      return false;
  }
  return true;
}

// Without the blanks and tabs around it: what HTTP calls optional white
// space, no part of a header's value.
inline std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Copies with ASCII letters changed case; other bytes stay as they are.
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);

// The value of a hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// Decodes %XX escapes (and "+" as a blank when plusAsBlank, as query
// components write it). Fails on a "%" without two hex digits after it.
bool percentDecode(std::string_view in, std::string &out, bool plusAsBlank);

// Text between double quotes for a message: quotes and backslashes escaped,
// control bytes written as \xNN, so what the caller gave cannot end the
// quoted text or put control bytes into a reply or a terminal.
std::string quoteText(std::string_view text);

} // namespace platform
