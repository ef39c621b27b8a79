#include "platform/ascii.hpp"

#include <algorithm>

namespace platform {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string &out, bool plusAsBlank) {
  // Most paths and query texts hold nothing to decode; a path (no "+" to
  // read as a blank) is searched for "%" alone, a byte at a time no more.
  const bool plain = plusAsBlank ? in.find_first_of("%+") == std::string_view::npos
                                 : in.find('%') == std::string_view::npos;
  if (plain) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (plusAsBlank && in[i] == '+') {
      out += ' ';
      continue;
    }
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size())
      return false;
    const int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0)
      return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    c = lowerASCII(c);
  return out;
}

std::string quoteText(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

} // namespace platform
