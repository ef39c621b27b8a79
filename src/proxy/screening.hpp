#pragma once

// Proxy target screening: keeps the proxy away from cloud metadata services
// and link-local addresses, whatever notation names them, by name, literal
// address, DNS answer and, at connect time, the numeric address.

#include "platform/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

// The judgement of isBlockedProxyTarget when it needs no DNS lookup (the
// URL has no host, names a metadata host or an IP literal in any notation),
// so it can be made where waiting is not allowed; none when the host is a
// name that only a lookup can judge.
std::optional<bool> isBlockedWithoutLookup(const platform::ParsedURL &url, std::string_view rawURL);
