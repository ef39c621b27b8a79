#include "proxy/screening.hpp"

#include "platform/ascii.hpp"
#include "platform/http_client.hpp"
#include "platform/resolver.hpp"
#include "text.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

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
  while (!s.empty() && s.back() == '.')
    s.remove_suffix(1);
  return s;
}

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
    if (digit >= base)
      return std::nullopt;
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
  if (rest.substr(0, 2) != "//" || rest.substr(2, 1) == "/" || rest.substr(2, 1) == "\\")
    return false;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%')
      continue;
    if (i + 2 >= host.size())
      return false;
    const int hi = platform::hexDigitValue(host[i + 1]);
    const int lo = platform::hexDigitValue(host[i + 2]);
    if (hi < 0 || lo < 0 || hi < 8)
      return false;
  }
  return true;
}

// The host of the authority exactly as written, without user information
// and port; empty when there is no authority.
std::string_view writtenHost(std::string_view url) {
  url = trimSpace(url);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//")
    return {};
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[')
    return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// The host screening judges: what the URL's authority names, brackets,
// trailing dots and surrounding white space removed. The white space is
// Unicode's: the parser keeps a no-break or ideographic space next to a
// metadata host, and the client refuses such a host only later, when it
// converts the name. Empty when it names nothing.
std::string screenedHost(const platform::ParsedURL &url, std::string_view rawURL) {
  std::string name = url.host();
  // The parser drops "localhost" from a file URL; the host the caller wrote
  // is still the one to judge (nothing is read from such a URL anyway).
  if (name.empty() && url.scheme() == "file")
    if (!platform::percentDecode(writtenHost(rawURL), name, false))
      name.clear();
  return std::string(trimBracketsAndDots(trimUnicodeSpace(name)));
}

} // namespace

IPAddress IPAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return fromBytes(bytes, 4);
}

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
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255)
      return std::nullopt;
    v |= parts[i] << (24 - 8 * i);
  }
  if (parts.back() > lastBound[n - 1])
    return std::nullopt;
  v |= parts.back();
  return IPAddress::v4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

std::optional<IPAddress> parseNormalizedIP(std::string_view host) {
  const std::string_view text = trimBracketsAndDots(trimUnicodeSpace(host));
  if (text.empty())
    return std::nullopt;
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
  IPAddress a = *address;
  if (isIPv4Mapped(a))
    a = fromBytes(a.bytes.data() + 12, 4);
  else if (auto compatible = parseIPv4Compatible(a))
    a = *compatible;
  if (a.size == 4)
    return isBlockedIPv4(a);
  if (std::equal(metadataIPv6.begin(), metadataIPv6.end(), a.bytes.begin()))
    return true;
  if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80)
    return true;
  if (auto embedded = embeddedIPv4(a))
    return isBlockedIPv4(*embedded);
  return false;
}

platform::Result<void> checkConnectAddress(std::string_view, std::string_view address,
                                           const void *) {
  std::string_view host = address;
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

std::optional<bool> isBlockedWithoutLookup(const platform::ParsedURL &url,
                                           std::string_view rawURL) {
  if (!hasStrictAuthority(rawURL))
    return true;
  const std::string host = screenedHost(url, rawURL);
  if (host.empty() || isBlockedHostName(host))
    return true;
  if (const auto literal = parseNormalizedIP(host))
    return isBlockedMetadataIP(literal);
  return std::nullopt; // a name: only its lookup can tell
}

bool isBlockedProxyTarget(const platform::ParsedURL &url, std::string_view rawURL) {
  if (const auto verdict = isBlockedWithoutLookup(url, rawURL))
    return *verdict;
  const std::string host = screenedHost(url, rawURL);
  const auto answer = platform::lookupWithDeadline(
      host, std::chrono::duration_cast<std::chrono::milliseconds>(screeningLookupDeadline),
      platform::systemLookup);
  if (!answer.ok())
    return false; // the connect-time hook still judges what is connected
  return std::any_of(answer->begin(), answer->end(), [](const std::string &raw) {
    return isBlockedMetadataIP(
        fromBytes(reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size()));
  });
}

bool isBlockedProxyTarget(std::string_view url) {
  auto parsed = platform::ParsedURL::parse(std::string(url));
  if (!parsed.ok())
    return true;
  return isBlockedProxyTarget(*parsed, url);
}
