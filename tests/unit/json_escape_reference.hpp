#pragma once

// The escaping rules of the wire form one byte at a time, with nothing
// shared with the escaper: the reference its fast paths are compared with
// (tests/unit/json_escape_test.cpp, fuzz/json_escape_fuzz.cpp).

#include <cstdint>
#include <string>
#include <string_view>

namespace escape_reference {

// The length of the valid UTF-8 sequence at s[i], 0 when there is none:
// decoded to its code point, which must need that many bytes and be no
// surrogate and no more than U+10FFFF.
inline std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t least = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len)
    return 0;
  std::uint32_t cp = c & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// The escaped text of s, without quotes: quote and backslash after a
// backslash; \b \t \n \f \r; other controls and < > & as \u00XX in
// lower-case hex; U+2028 and U+2029 as \u2028 and \u2029; one U+FFFD per
// byte that is not part of valid UTF-8; everything else (0x7F too) as it is.
inline std::string escaped(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = sequenceLength(s, i);
      const std::string_view seq = s.substr(i, len);
      if (len == 0)
        out += "\xEF\xBF\xBD";
      else if (seq == "\xE2\x80\xA8")
        out += "\\u2028";
      else if (seq == "\xE2\x80\xA9")
        out += "\\u2029";
      else
        out += seq;
      i += len == 0 ? 1 : len;
      continue;
    }
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    ++i;
  }
  return out;
}

} // namespace escape_reference
