#pragma once

// The request guards and the tests they rest on.

#include "platform/http.hpp"
#include "platform/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct AgentServer;

// True for an empty host, "localhost", "127.0.0.1" and the IPv6 loopback,
// each alone or with a valid port; false for anything that could name
// another host (user info, paths, other names that merely start alike).
bool validLoopbackHost(std::string_view host);

// True when the text is 1 to 5 ASCII digits with a value in 1..65535.
bool isValidPort(std::string_view port);

// True for an empty origin, the app's domain and its www host, and any
// localhost, 127.0.0.1 or ::1 origin; in development mode also the app's
// subdomains and preview hosts. Scheme and port are not examined.
bool isAllowedOrigin(std::string_view origin, bool devMode);

// Guards: each wraps the next handler. A refusal writes its JSON reply and
// the next handler does not run.
platform::Handler hostMiddleware(platform::Handler next);
// Also answers every admitted OPTIONS request itself with 204, so browser
// preflights (Private Network Access included) never need the token.
platform::Handler corsMiddleware(const AgentServer &server, platform::Handler next);
platform::Handler authMiddleware(const AgentServer &server, platform::Handler next);

// ---- Cron schedule and job validation --------------------------------------

#include "platform/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

// The eight "@" shortcuts ("@reboot", "@daily", ...) in any letter case,
// matching a whole text. Compiled when the program starts and only read
// afterwards, so requests may share it.
extern const re2::RE2 specialSchedulePattern;

// Crontab text is trimmed and split at Unicode white space: the ASCII
// blanks and controls \t \n \v \f \r, NEL, NBSP and the Unicode space
// separators. Bytes that are not valid UTF-8 are never white space.
std::string_view trimUnicodeSpace(std::string_view text);
// The pieces between runs of white space; none for a blank text.
std::vector<std::string_view> splitUnicodeFields(std::string_view text);

// Reads an optional "+" or "-" followed by one or more decimal digits, the
// whole text and nothing else, within the signed 64-bit range.
bool parseDecimalInt64(std::string_view text, std::int64_t &value);

// True for one of the "@" shortcuts alone, or five fields (minute, hour,
// day of month, month, day of week) of numbers, names, lists, ranges and
// steps. White space around the text is ignored; an empty text is invalid.
bool isValidCronSchedule(std::string_view schedule);

// True when every comma-separated item of the field is a value, a range
// "a-b" with a <= b, or either of them or "*" with a step "/n" (n >= 1, not
// bounded by the range). "*" alone is valid. names are upper case, worth
// minimum plus their position.
bool validateCronField(std::string_view field, std::int64_t minimum, std::int64_t maximum,
                       const std::vector<std::string> &names);

struct CronValue {
  std::int64_t value = 0; // 0 when !ok
  bool ok = false;
};

// Reads one value, trimmed and compared without regard to letter case: a
// name from the list (its value is not range-checked), else a decimal
// integer within [minimum, maximum].
CronValue parseValOrName(std::string_view text, std::int64_t minimum, std::int64_t maximum,
                         const std::vector<std::string> &names);

// Checks a job before it is written into a crontab line, in this order:
// "command cannot be empty", then a carriage return, line feed or NUL in
// the command, the schedule and the comment ("... cannot contain newline
// or null characters"), and last "invalid cron schedule expression". The
// identifier and the enabled flag are not examined.
platform::Result<void> validateCronJobInput(std::string_view id, std::string_view schedule,
                                            std::string_view command, std::string_view comment,
                                            bool enabled);

// ---------------------------------------------------------------------------
// Proxy target screening: keeps the proxy away from cloud metadata services
// and link-local addresses, whatever notation names them.
// ---------------------------------------------------------------------------

// An IPv4 (4 bytes) or IPv6 (16 bytes) address. An IPv4 address held in
// 16 bytes is IPv4-mapped (::ffff:a.b.c.d).
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;

  static IPAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  bool operator==(const IPAddress &other) const;
};

namespace platform {
class ParsedURL;
}

// Reads a host text as an IP literal in any accepted notation: standard
// dotted decimal or RFC 4291 text, else the one-to-four-part IPv4 forms.
// Brackets, surrounding white space and trailing dots are ignored. An
// IPv4-mapped IPv6 address comes back as its 4 bytes. None for anything else.
std::optional<IPAddress> parseNormalizedIP(std::string_view host);

// The one-to-four-part IPv4 notations (decimal, octal, hexadecimal parts,
// "_" between digits). None for anything else, including a ":" anywhere.
std::optional<IPAddress> parseIPv4Alternate(std::string_view text);

// The IPv4 address inside an IPv4-compatible IPv6 address (::a.b.c.d);
// none for other addresses and for :: and ::1.
std::optional<IPAddress> parseIPv4Compatible(const IPAddress &address);

// True for link-local addresses (169.254.0.0/16, fe80::/10) and the known
// metadata addresses, also when written inside an IPv6 form that carries an
// IPv4 address (mapped, compatible, translated, NAT64, 6to4). False for none.
bool isBlockedMetadataIP(const std::optional<IPAddress> &address);

// The connect-time hook: judges the numeric "host:port" (IPv6 in brackets)
// about to be connected. Fails with "connection blocked: target address is
// cloud metadata"; a text that is no standard literal passes. The network
// and the raw connection are not examined.
platform::Result<void> checkConnectAddress(std::string_view network, std::string_view address,
                                           const void *rawConnection);

// True when the proxy must not reach the URL: it does not parse, has no
// host, or names a metadata host, a blocked literal address, or a name that
// resolves (within 2 seconds) to a blocked address. A failed or late lookup
// does not block. May wait up to 2 seconds; fails closed if the URL parser
// cannot be loaded.
bool isBlockedProxyTarget(std::string_view url);

// The same judgement on a URL already parsed for the outgoing request, so
// that the host screened is the host connected. rawURL is the text it was
// parsed from.
bool isBlockedProxyTarget(const platform::ParsedURL &url, std::string_view rawURL);
