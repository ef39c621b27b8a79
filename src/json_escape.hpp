#pragma once

// The JSON string escaping of our wire format, at memory speed: runs of
// plain bytes copied whole, escapes written by vector shuffles (through a
// table on processors without them), invalid UTF-8 as one U+FFFD per byte.
// Used by the message unit's writer and string streams.

#include <cstddef>
#include <string>
#include <string_view>

namespace message {

// U+FFFD, written for every byte that is not part of valid UTF-8.
inline constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF are
// invalid too).
std::size_t validSequenceLength(std::string_view s, std::size_t i);

// Room the escaping needs beyond six bytes per input byte: the last
// fixed-size copy may write past what it keeps.
constexpr std::size_t escapeSlack = 16;

// Escapes s without quotes into out, which has room for 6 * s.size() +
// escapeSlack bytes, and moves out past what it wrote. Unless final, stops
// before a non-ASCII byte near the end, whose sequence may still be coming;
// returns how much it consumed.
std::size_t escapeInto(char *&out, std::string_view s, bool final);

namespace detail {

// The processor's level of block paths: 0 for SSE2 (or none), 1 with SSSE3
// shuffles, 2 with AVX2.
int bestEscapeLevel();

// escapeInto through the block paths of a level no higher than
// bestEscapeLevel(), so that tests reach every path on any processor.
std::size_t escapeIntoAtLevel(int level, char *&out, std::string_view s, bool final);

// escapedLength through the block paths of a level no higher than
// bestEscapeLevel().
std::size_t escapedLengthAtLevel(int level, std::string_view s);

} // namespace detail

// The length escapeInto writes for the whole of s.
std::size_t escapedLength(std::string_view s);

// Escapes s into out without quotes; returns how much it consumed (all of s
// when final).
std::size_t escapeJSONText(std::string &out, std::string_view s, bool final);

} // namespace message
