#include "text.hpp"

#include <algorithm>
#include <limits>

namespace {

// The UTF-8 forms of the white space characters above ASCII. None of them
// starts with a continuation byte, so scanning byte by byte finds them
// exactly where a decoder would.
constexpr std::string_view wideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length in bytes of the white space character at text[i], 0 if none.
std::size_t unicodeSpaceLengthAt(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == ' ' || (c >= '\t' && c <= '\r'))
    return 1;
  // Every other byte is a lead byte none of the wide forms begins with;
  // most text is such bytes, and comparing each with every form made a
  // large command output's scan the bulk of its listing's time.
  const unsigned char lead = static_cast<unsigned char>(c);
  if (lead != 0xC2 && (lead < 0xE1 || lead > 0xE3))
    return 0;
  const std::string_view tail = text.substr(i);
  for (const auto space : wideSpaces) {
    if (tail.substr(0, space.size()) == space)
      return space.size();
  }
  return 0;
}

} // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = unicodeSpaceLengthAt(text, begin);
    if (n == 0)
      break;
    begin += n;
  }
  // The end of the last byte that is not part of a white space character.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t n = unicodeSpaceLengthAt(text, i);
    if (n == 0)
      end = ++i;
    else
      i += n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitUnicodeFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = unicodeSpaceLengthAt(text, i);
    if (n == 0) {
      if (start == std::string_view::npos)
        start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += n;
  }
  if (start != std::string_view::npos)
    fields.push_back(text.substr(start));
  return fields;
}

bool parseDecimalInt64(std::string_view text, std::int64_t &value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return false;
  // Accumulated as a negative number, whose range reaches one further.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    const int digit = c - '0';
    if (n < (lowest + digit) / 10)
      return false;
    n = n * 10 - digit;
  }
  if (!negative) {
    if (n == lowest)
      return false;
    n = -n;
  }
  value = n;
  return true;
}

std::optional<std::int64_t> readDecimalInt64(std::string_view text) {
  std::int64_t value = 0;
  if (!parseDecimalInt64(text, value))
    return std::nullopt;
  return value;
}

std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(trimUnicodeSpace(text.substr(start, end - start)));
    if (end == std::string_view::npos)
      return lines;
    start = end + 1;
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool splitHostPort(std::string_view text, HostPort &out) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon)
      return false;
    host = text.substr(1, close - 1);
    if (text.substr(1).find('[') != std::string_view::npos ||
        text.substr(close + 1).find(']') != std::string_view::npos)
      return false;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return false;
    if (std::any_of(text.begin(), text.end(), [](char c) { return c == '[' || c == ']'; }))
      return false;
  }
  out.host = host;
  out.port = text.substr(colon + 1);
  return true;
}
