/*
 * Guards the agent in three separate parts: request middleware, cron job validation and proxy
 * target screening. Each middleware wraps the next handler and either answers the request itself
 * or passes it on, testing in turn the Host, the Origin and the token; the last two keep a
 * reference to the server and read its settings at each request. Cron input is trimmed, split into
 * fields, then into list items, ranges and steps, and every value is held against a fixed table.
 * Proxy screening goes from cheap text tests to a literal address and last to DNS, and reduces the
 * many ways of writing an address to raw bytes before judging them. The connect-time check ends in
 * the same address judgement, so a rule added there covers both paths.
 */
#include "security.hpp"

#include "message.hpp"
#include "platform/http_client.hpp"
#include "platform/resolver.hpp"
#include "platform/system.hpp"
#include "server.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace {

using message::JsonValue;
using platform::Handler;
using platform::Request;
using platform::ResponseWriter;

// The size test comes first because the subtraction is unsigned: with a suffix longer than s it
// would wrap to a huge offset and substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Both members are views into the text given to splitHostPort, so they must not outlive it. The
// host has lost its brackets, and the port is raw text that still needs isValidPort.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last colon. A bracketed host must close right before that
// colon; an unbracketed host may hold no colon; stray brackets fail.
bool splitHostPort(std::string_view text, HostPort &out) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is "::1". A
    // bare "[::1]" fails here, because its last colon is the one at 2, inside the brackets.
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon)
      return false;
    host = text.substr(1, close - 1);
    if (text.substr(1).find('[') != std::string_view::npos ||
        text.substr(close + 1).find(']') != std::string_view::npos)
      return false;
  } else {
    host = text.substr(0, colon);
    // Refuses unbracketed IPv6 text, where the port cannot be told from the last group: "::1:80"
    // would leave "::1" as the host.
    if (host.find(':') != std::string_view::npos)
      return false;
    if (text.find_first_of("[]") != std::string_view::npos)
      return false;
  }
  // The result is written only after every check has passed, so a failed split leaves the caller's
  // HostPort as it was.
  out.host = host;
  out.port = text.substr(colon + 1);
  return true;
}

} // namespace

// The limit of five characters keeps the value at 99999 or less, so the int cannot overflow before
// the range test. Leading zeros count as characters: "00080" is port 80, while "000080" is
// refused, as is "0".
bool isValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5)
    return false;
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// An empty host passes. Anything else must be a loopback name or address in full, alone or
// followed by a valid port.
bool validLoopbackHost(std::string_view host) {
  if (host.empty())
    return true;
  if (host.find_first_of(std::string_view("@/\\?# \t\r\n")) != std::string_view::npos)
    return false;
  const std::string lower = platform::toLowerASCII(host);
  // Hosts without a port are compared here because splitHostPort needs a colon outside the
  // brackets and would refuse all four of these.
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]" || lower == "::1")
    return true;
  HostPort parts;
  if (!splitHostPort(lower, parts) || !isValidPort(parts.port))
    return false;
  // Brackets are gone from parts.host, so the original text decides which names are possible. This
  // keeps "[localhost]:80" out.
  if (lower.front() == '[')
    return parts.host == "::1";
  return parts.host == "localhost" || parts.host == "127.0.0.1";
}

// Decides by the host alone; scheme and port play no part. An empty origin is accepted, and
// corsMiddleware then sends no Access-Control-Allow-Origin.
bool isAllowedOrigin(std::string_view origin, bool devMode) {
  if (origin.empty())
    return true;
  const auto url = boost::urls::parse_uri_reference(origin);
  if (!url)
    return false;
  // The host without port; an IPv6 literal comes without its brackets.
  const std::string host = platform::toLowerASCII(url->host_address());
  // Text without an authority ends here. The origin "null", which browsers send for sandboxed
  // pages, parses as a relative path with an empty host and is refused.
  if (host.empty())
    return false;
  const std::string domain = appDomain;
  if (host == domain || host == "www." + domain)
    return true;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1")
    return true;
  // The added dot makes the match begin at a label boundary, so a different name that merely ends
  // in the same letters as the domain does not pass. These wider matches apply in development mode
  // only.
  if (devMode && (endsWith(host, "." + domain) || endsWith(host, previewHostSuffix)))
    return true;
  return false;
}

Handler hostMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter &w, Request &r) {
    if (!validLoopbackHost(r.host)) {
      message::writeJSONReply(
          w, 403,
          JsonValue::map({{"error", "host not allowed: agent only accepts loopback Host "
                                    "headers"}}));
      return;
    }
    next(w, r);
  };
}

// The server is captured by reference and must outlive the returned handler. DevMode is read at
// each request, so a change takes effect without rebuilding the chain.
Handler corsMiddleware(const AgentServer &server, Handler next) {
  return [&server, next = std::move(next)](ResponseWriter &w, Request &r) {
    const std::string_view origin = r.headers.get("Origin");
    // Tested before any header is set, so a refused origin gets its 403 without the permissions
    // added below.
    if (!isAllowedOrigin(origin, server.DevMode)) {
      message::writeJSONReply(w, 403, JsonValue::map({{"error", "origin not allowed"}}));
      return;
    }
    auto &h = w.header();
    // The reply depends on the Origin it echoes, so a shared or browser
    // cache must not hand one origin's reply to another.
    if (!origin.empty()) {
      // The origin is echoed rather than answered with "*", because browsers reject the wildcard
      // when credentials are allowed.
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Vary", "Origin");
    }
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.set("Access-Control-Allow-Headers",
          "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network");
    h.set("Access-Control-Allow-Credentials", "true");
    h.set("Access-Control-Allow-Private-Network", "true");
    // A preflight is answered here and never reaches next. Browsers send it without the token, so
    // this handler has to wrap authMiddleware and not the other way round, or preflights would get
    // a 401.
    if (r.method == "OPTIONS") {
      // Two hours is the most Chromium keeps a preflight answer; without it
      // every JSON call from a page costs a second round trip.
      h.set("Access-Control-Max-Age", "7200");
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

Handler authMiddleware(const AgentServer &server, Handler next) {
  return [&server, next = std::move(next)](ResponseWriter &w, Request &r) {
    // Must come before the comparison: with no token configured, a request that presents none
    // would compare two empty texts and could be let in.
    if (server.Token.empty()) {
      message::writeJSONReply(
          w, 401,
          JsonValue::map({{"error", "agent has no security token configured; refusing to "
                                    "serve protected endpoints"}}));
      return;
    }
    std::string_view presented = r.headers.get("X-QV-Token");
    // Authorization is read only when X-QV-Token is empty, so a wrong X-QV-Token is not rescued by
    // a correct bearer token. The scheme must be spelled exactly "Bearer " with its space;
    // otherwise nothing is presented and the comparison fails.
    if (presented.empty()) {
      constexpr std::string_view bearer = "Bearer ";
      const std::string_view authorization = r.headers.get("Authorization");
      if (authorization.substr(0, bearer.size()) == bearer)
        presented = authorization.substr(bearer.size());
    }
    if (!platform::constantTimeEqual(presented, server.Token)) {
      message::writeJSONReply(
          w, 401,
          JsonValue::map({{"error", "Unauthorized. Missing or invalid X-QV-Token header."},
                          {"hint", "Pair this browser session using the token printed in your "
                                   "local-agent console."}}));
      return;
    }
    next(w, r);
  };
}

// ---- Cron schedule and job validation --------------------------------------

#include <re2/re2.h>

#include <limits>

// The anchors turn the partial match in isValidCronSchedule into a match of the whole text:
// "@Daily" passes, "@daily x" does not. The text must be trimmed first.
const re2::RE2
    specialSchedulePattern("(?i)^@(reboot|yearly|annually|monthly|weekly|daily|midnight|hourly)$");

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
  // The caller keeps i below text.size(). The range from '\t' to '\r' covers bytes 9 to 13.
  const char c = text[i];
  if (c == ' ' || (c >= '\t' && c <= '\r'))
    return 1;
  const std::string_view tail = text.substr(i);
  for (const auto space : wideSpaces) {
    if (tail.substr(0, space.size()) == space)
      return space.size();
  }
  return 0;
}

// Both bounds are inclusive. The first name stands for minimum and the following ones count up
// from it, so JAN is 1 and SUN is 0.
struct CronFieldSpec {
  std::int64_t minimum;
  std::int64_t maximum;
  const std::vector<std::string> *names;
};

const std::vector<std::string> noCronNames;
// Names are held in upper case because parseValOrName raises its input before comparing, and their
// order fixes their values.
const std::vector<std::string> monthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const std::vector<std::string> weekdayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Minute, hour, day of month, month, day of week. Day of week takes 7 as
// another Sunday, though no name stands for it.
const CronFieldSpec cronFieldSpecs[] = {
    {0, 59, &noCronNames}, {0, 23, &noCronNames}, {1, 31, &noCronNames},
    {1, 12, &monthNames},  {0, 7, &weekdayNames},
};

// Keeps empty pieces: "1,,2" gives three, the middle one empty, which validateCronItem then
// refuses. Empty text gives one empty piece, so the result is never empty.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Takes one item of a comma list. The step is split off first, then the rest is read as a range or
// a single value: "10-20/5" checks the step 5, then 10 and 20 as the ends.
bool validateCronItem(std::string_view item, std::int64_t minimum, std::int64_t maximum,
                      const std::vector<std::string> &names) {
  if (item.empty())
    return false;
  std::string_view base = item;
  if (item.find('/') != std::string_view::npos) {
    const auto pieces = splitAt(item, '/');
    std::int64_t step = 0;
    // The step must be at least 1 but has no upper bound. A second slash, as in "1/2/3", gives
    // three pieces and fails.
    if (pieces.size() != 2 || !parseDecimalInt64(pieces[1], step) || step < 1)
      return false;
    base = pieces[0];
    if (base == "*")
      return true;
  }
  // Every hyphen is read as a range, so "-5" fails on its empty lower end.
  if (base.find('-') != std::string_view::npos) {
    const auto ends = splitAt(base, '-');
    if (ends.size() != 2)
      return false;
    const CronValue low = parseValOrName(ends[0], minimum, maximum, names);
    const CronValue high = parseValOrName(ends[1], minimum, maximum, names);
    // Ranges do not wrap round. "FRI-SUN" is 5 to 0 and fails, while "5-7" passes because 7 is
    // also within the weekday bounds.
    return low.ok && high.ok && high.value >= low.value;
  }
  return parseValOrName(base, minimum, maximum, names).ok;
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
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
  // Scans forwards because a multi-byte space is recognised by its first byte. Inner spaces
  // survive, since end moves past them at the next ordinary byte; only a trailing run is cut.
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t n = unicodeSpaceLengthAt(text, i);
    if (n == 0)
      end = ++i;
    else
      i += n;
  }
  return text.substr(begin, end - begin);
}

// Runs of white space separate fields and give no empty ones, unlike splitAt. A start of npos
// means that no field is open. The fields are views into text.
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

// Accepts one optional sign and then digits only. The output is written only on success.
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
    // Tests before multiplying, as signed overflow is undefined. With n at -922337203685477580,
    // digit 8 gives exactly the lowest value and passes; for digit 9 the limit is
    // -922337203685477579, so n is below it and the text is refused.
    if (n < (lowest + digit) / 10)
      return false;
    n = n * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so negating it would overflow.
    if (n == lowest)
      return false;
    n = -n;
  }
  value = n;
  return true;
}

// Tries the names first, then a number within the bounds. For the month field "mar" becomes "MAR",
// found at index 2, which gives 1 + 2 = 3.
CronValue parseValOrName(std::string_view text, std::int64_t minimum, std::int64_t maximum,
                         const std::vector<std::string> &names) {
  std::string upper(trimUnicodeSpace(text));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  });
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (upper == names[i])
      return {minimum + static_cast<std::int64_t>(i), true};
  }
  std::int64_t value = 0;
  if (!parseDecimalInt64(upper, value) || value < minimum || value > maximum)
    return {};
  return {value, true};
}

// An empty item makes the whole field fail, so a trailing comma is refused.
bool validateCronField(std::string_view field, std::int64_t minimum, std::int64_t maximum,
                       const std::vector<std::string> &names) {
  if (field == "*")
    return true;
  for (const auto item : splitAt(field, ',')) {
    if (!validateCronItem(item, minimum, maximum, names))
      return false;
  }
  return true;
}

bool isValidCronSchedule(std::string_view schedule) {
  const std::string_view trimmed = trimUnicodeSpace(schedule);
  if (trimmed.empty())
    return false;
  if (re2::RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()),
                             specialSchedulePattern))
    return true;
  const auto fields = splitUnicodeFields(trimmed);
  // The count must equal the table's size, which also keeps the index into cronFieldSpecs within
  // bounds below.
  if (fields.size() != std::size(cronFieldSpecs))
    return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto &spec = cronFieldSpecs[i];
    if (!validateCronField(fields[i], spec.minimum, spec.maximum, *spec.names))
      return false;
  }
  return true;
}

// Returns the first failure found, so the order of the tests decides which message the caller
// sees.
platform::Result<void> validateCronJobInput(std::string_view /*id*/, std::string_view schedule,
                                            std::string_view command, std::string_view comment,
                                            bool /*enabled*/) {
  if (trimUnicodeSpace(command).empty())
    return platform::makeError("command cannot be empty");
  if (hasLineBreakOrNul(command))
    return platform::makeError("command cannot contain newline or null characters");
  // Needed before the syntax check, which treats a line break as ordinary white space: "0 0\n* *
  // *" would split into five valid fields.
  if (hasLineBreakOrNul(schedule))
    return platform::makeError("schedule cannot contain newline or null characters");
  if (hasLineBreakOrNul(comment))
    return platform::makeError("comment cannot contain newline or null characters");
  if (!isValidCronSchedule(schedule))
    return platform::makeError("invalid cron schedule expression");
  return {};
}

// ---------------------------------------------------------------------------
// Proxy target screening
// ---------------------------------------------------------------------------

namespace {

// Written by hand from the providers' published documentation; compared
// whole, in lower case, never as suffixes.
// clang-format off
constexpr std::array<std::string_view, 9> blockedMetadataHosts = {
    "169.254.169.254",
    "fd00:ec2::254",
    "100.100.100.200",
    "168.63.129.16",
    "metadata",
    "metadata.google.internal",
    "metadata.goog",
    "instance-data",
    "instance-data.ec2.internal",
};

// The bytes of fd00:ec2::254. The host list holds that one spelling, while this comparison also
// catches longer ones such as fd00:0ec2:0:0:0:0:0:254.
constexpr std::array<std::uint8_t, 16> metadataIPv6 = {
    0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
// clang-format on
constexpr std::array<std::array<std::uint8_t, 4>, 2> metadataIPv4s = {{
    {100, 100, 100, 200},
    {168, 63, 129, 16},
}};

constexpr auto screeningLookupDeadline = std::chrono::seconds(2);

constexpr std::string_view blockedConnectionMessage =
    "connection blocked: target address is cloud metadata";

bool isSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back()))
    s.remove_suffix(1);
  return s;
}

// Brackets at either end, then dots at the end.
std::string_view trimBracketsAndDots(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']'))
    s.remove_suffix(1);
  // A fully qualified name may end in a dot. Without this, "metadata.google.internal." would not
  // equal its entry in the host list.
  while (!s.empty() && s.back() == '.')
    s.remove_suffix(1);
  return s;
}

// The caller keeps size at 16 or less, the capacity of the array. Bytes past size stay zero.
IPAddress fromBytes(const std::uint8_t *bytes, std::size_t size) {
  IPAddress a;
  std::copy(bytes, bytes + size, a.bytes.begin());
  a.size = size;
  return a;
}

bool isIPv4Mapped(const IPAddress &a) {
  return a.size == 16 &&
         std::all_of(a.bytes.begin(), a.bytes.begin() + 10,
                     [](std::uint8_t b) { return b == 0; }) &&
         a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// Dotted decimal (four parts, no leading zeros) or RFC 4291 text; no zone.
std::optional<IPAddress> parseStandardIP(std::string_view text) {
  // Leading zeros are refused here, so "0251.254.169.254" is left for parseIPv4Alternate, which
  // reads the first part as octal 169.
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    const auto b = v4->to_bytes();
    return fromBytes(b.data(), 4);
  }
  if (auto v6 = boost::urls::parse_ipv6_address(text)) {
    const auto b = v6->to_bytes();
    return fromBytes(b.data(), 16);
  }
  return std::nullopt;
}

// One part of the alternate notation: the base by prefix, "_" only between
// digits (or between the prefix and a digit), at most 64 bits.
std::optional<std::uint64_t> parseAlternatePart(std::string_view part) {
  if (part.empty())
    return std::nullopt;
  unsigned base = 10;
  std::size_t at = 0;
  bool prefixed = false;
  // A lone "0" is too short for this branch and stays decimal. Otherwise "010" is octal 8 and
  // "0x1f" is 31.
  if (part.size() >= 2 && part[0] == '0') {
    const char p = part[1];
    if (p == 'b' || p == 'B')
      return std::nullopt;
    if (p == 'x' || p == 'X') {
      base = 16, at = 2, prefixed = true;
    } else if (p == 'o' || p == 'O') {
      base = 8, at = 2, prefixed = true;
    } else {
      base = 8, at = 1;
    }
  }
  if (prefixed && at == part.size())
    return std::nullopt;
  std::uint64_t value = 0;
  bool lastWasDigit = prefixed || at == 1; // "_" may follow a prefix
  bool sawDigit = false;
  for (std::size_t i = at; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '_') {
      // Refuses a leading, doubled or trailing "_": "_1", "1__2" and "1_" fail, while "1_0" is 10
      // and "0x_1f" is 31.
      if (!lastWasDigit || i + 1 == part.size())
        return std::nullopt;
      lastWasDigit = false;
      continue;
    }
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Letters are given a value before the base is considered, so this is what refuses "1a" in
    // decimal and "08" in octal.
    if (digit >= base)
      return std::nullopt;
    // Without this test a long part would wrap to a small number: 18446744073709551617 would come
    // out as 1.
    if (value > (UINT64_MAX - digit) / base)
      return std::nullopt;
    value = value * base + digit;
    lastWasDigit = true;
    sawDigit = true;
  }
  if (!sawDigit && at != 1) // a lone "0" is zero
    return std::nullopt;
  return value;
}

// The IPv4 address that an IPv6 form carries in a known place, for the
// forms the table rules would otherwise miss.
std::optional<IPAddress> embeddedIPv4(const IPAddress &a) {
  // Only extracts the address; the caller judges it. For example, 64:ff9b::a9fe:a9fe gives its
  // last four bytes and 2002:a9fe:a9fe:: gives bytes 2 to 5, both 169.254.169.254.
  if (a.size != 16)
    return std::nullopt;
  const auto &b = a.bytes;
  const auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t x) { return x == 0; });
  };
  // NAT64 well-known prefix 64:ff9b::/96.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12))
    return fromBytes(b.data() + 12, 4);
  // 6to4 2002::/16 holds the IPv4 address in bits 16 to 47.
  if (b[0] == 0x20 && b[1] == 0x02)
    return fromBytes(b.data() + 2, 4);
  // IPv4-translated ::ffff:0:a.b.c.d.
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0)
    return fromBytes(b.data() + 12, 4);
  return std::nullopt;
}

bool isBlockedIPv4(const IPAddress &a) {
  if (a.bytes[0] == 169 && a.bytes[1] == 254)
    return true;
  return std::any_of(metadataIPv4s.begin(), metadataIPv4s.end(), [&](const auto &m) {
    return std::equal(m.begin(), m.end(), a.bytes.begin());
  });
}

// The host must already have lost its white space, brackets and trailing dots, since the
// comparison is for the exact text.
bool isBlockedHostName(std::string_view host) {
  const std::string lower = platform::toLowerASCII(host);
  return std::find(blockedMetadataHosts.begin(), blockedMetadataHosts.end(), lower) !=
         blockedMetadataHosts.end();
}

// Where curl's parser is more lenient than RFC 3986, the URL is refused:
// it must have an authority introduced by exactly "//" (curl also reads
// "http:/host" and "http:///host" as naming a host), and its host may use
// percent-escapes only for the bytes of non-ASCII characters (curl decodes
// "%41" to "A").
bool hasStrictAuthority(std::string_view url) {
  url = trimSpace(url);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view rest = url.substr(colon + 1);
  // The first comparison also guards the other two: it fails for fewer than two characters, and
  // substr(2, 1) would throw on those.
  if (rest.substr(0, 2) != "//" || rest.substr(2, 1) == "/" || rest.substr(2, 1) == "\\")
    return false;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last "@", so only escapes in what follows it are examined.
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%')
      continue;
    if (i + 2 >= host.size())
      return false;
    const int hi = platform::hexDigitValue(host[i + 1]);
    const int lo = platform::hexDigitValue(host[i + 2]);
    // A high digit below 8 means an ASCII byte. "%41" has 4 and is refused; "%C3%A9" has 12 and 10
    // and passes.
    if (hi < 0 || lo < 0 || hi < 8)
      return false;
  }
  return true;
}

} // namespace

IPAddress IPAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return fromBytes(bytes, 4);
}

// Compares only the bytes in use. An IPv4 address and its IPv4-mapped form differ in size and so
// are unequal unless one is converted first.
bool IPAddress::operator==(const IPAddress &other) const {
  return size == other.size && std::equal(bytes.begin(), bytes.begin() + size, other.bytes.begin());
}

std::optional<IPAddress> parseIPv4Alternate(std::string_view text) {
  if (text.find(':') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Stops at a fifth part before parsing it, which also keeps the index into lastBound between 0
    // and 3.
    if (parts.size() == 4)
      return std::nullopt;
    const auto value = parseAlternatePart(part);
    if (!value)
      return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  // The last part fills the bytes the earlier parts leave.
  static constexpr std::uint64_t lastBound[] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
  const std::size_t n = parts.size();
  std::uint64_t v = 0;
  // Each part but the last fills one byte from the top. "169.16689662" puts 169 in the first byte,
  // and the last part fills the other three with 254.169.254; the single number 2852039166 names
  // the same address.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255)
      return std::nullopt;
    v |= parts[i] << (24 - 8 * i);
  }
  // The bound grows as parts are left out: 255 after three parts, 0xFFFFFFFF when alone. It also
  // keeps the last part from overlapping the bytes already set.
  if (parts.back() > lastBound[n - 1])
    return std::nullopt;
  v |= parts.back();
  return IPAddress::v4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

std::optional<IPAddress> parseNormalizedIP(std::string_view host) {
  const std::string_view text = trimBracketsAndDots(trimSpace(host));
  if (text.empty())
    return std::nullopt;
  // The standard reading has priority; the looser one is tried only when it fails.
  if (auto ip = parseStandardIP(text)) {
    if (isIPv4Mapped(*ip))
      return fromBytes(ip->bytes.data() + 12, 4);
    return ip;
  }
  return parseIPv4Alternate(text);
}

std::optional<IPAddress> parseIPv4Compatible(const IPAddress &address) {
  if (address.size != 16)
    return std::nullopt;
  const auto &b = address.bytes;
  if (!std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; }))
    return std::nullopt;
  if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1)
    return std::nullopt;
  return fromBytes(b.data() + 12, 4);
}

bool isBlockedMetadataIP(const std::optional<IPAddress> &address) {
  if (!address)
    return false;
  // Mapped and compatible forms are first reduced to four bytes, so that one set of IPv4 rules
  // judges them all.
  IPAddress a = *address;
  if (isIPv4Mapped(a))
    a = fromBytes(a.bytes.data() + 12, 4);
  else if (auto compatible = parseIPv4Compatible(a))
    a = *compatible;
  if (a.size == 4)
    return isBlockedIPv4(a);
  if (std::equal(metadataIPv6.begin(), metadataIPv6.end(), a.bytes.begin()))
    return true;
  // The /10 prefix covers the top two bits of the second byte, so fe80 to febf match and fec0 does
  // not.
  if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80)
    return true;
  if (auto embedded = embeddedIPv4(a))
    return isBlockedIPv4(*embedded);
  return false;
}

platform::Result<void> checkConnectAddress(std::string_view, std::string_view address,
                                           const void *) {
  std::string_view host = address;
  // When the split fails, the whole text stays as the host, so an address given without a port is
  // still judged.
  if (HostPort parts; splitHostPort(address, parts))
    host = parts.host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']'))
    host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']'))
    host.remove_suffix(1);
  if (isBlockedMetadataIP(parseStandardIP(host)))
    return platform::makeError(std::string(blockedConnectionMessage));
  return {};
}

bool isBlockedProxyTarget(const platform::ParsedURL &url, std::string_view rawURL) {
  // Looks at the raw text, because the parsed URL may no longer show how the authority was
  // written.
  if (!hasStrictAuthority(rawURL))
    return true;
  const std::string name = url.host();
  // This is a view into name, which therefore has to stay a local variable until the lookup is
  // done.
  const std::string_view host = trimBracketsAndDots(trimSpace(name));
  if (host.empty())
    return true;
  if (isBlockedHostName(host))
    return true;
  // A literal settles the matter either way, so no DNS lookup is made for an address.
  if (const auto literal = parseNormalizedIP(host))
    return isBlockedMetadataIP(literal);
  const auto answer = platform::lookupWithDeadline(
      std::string(host),
      std::chrono::duration_cast<std::chrono::milliseconds>(screeningLookupDeadline),
      platform::systemLookup);
  if (!answer.ok())
    return false; // the connect-time hook still judges what is connected
  // One blocked address among several is enough, since the connection might use any of them. Each
  // entry holds raw address bytes, not text, and its length becomes the address size.
  return std::any_of(answer->begin(), answer->end(), [](const std::string &raw) {
    return isBlockedMetadataIP(
        fromBytes(reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size()));
  });
}

// Hands on both the parsed URL and its source text, as the overload needs the two to describe the
// same URL.
bool isBlockedProxyTarget(std::string_view url) {
  auto parsed = platform::ParsedURL::parse(std::string(url));
  if (!parsed.ok())
    return true;
  return isBlockedProxyTarget(*parsed, url);
}
