#pragma once

// Text helpers shared by the parsers of outside input: Unicode white space
// trimming and splitting (crontab text, command output), line cutting,
// prefix tests, strict decimal reading and host:port splitting.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Crontab text is trimmed and split at Unicode white space: the ASCII
// blanks and controls \t \n \v \f \r, NEL, NBSP and the Unicode space
// separators. Bytes that are not valid UTF-8 are never white space.
std::string_view trimUnicodeSpace(std::string_view text);
// The pieces between runs of white space; none for a blank text.
std::vector<std::string_view> splitUnicodeFields(std::string_view text);

// Every line, cut at line feeds and trimmed of Unicode white space (which
// also drops a CR). An empty text gives one empty line.
std::vector<std::string_view> trimmedLines(std::string_view text);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Reads an optional "+" or "-" followed by one or more decimal digits, the
// whole text and nothing else, within the signed 64-bit range.
bool parseDecimalInt64(std::string_view text, std::int64_t &value);
// The same reading, as a value or none.
std::optional<std::int64_t> readDecimalInt64(std::string_view text);

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last colon. A bracketed host must close right before that
// colon (the host comes without its brackets); an unbracketed host may hold
// no colon; stray brackets fail. Nothing is said about the port's form.
bool splitHostPort(std::string_view text, HostPort &out);
