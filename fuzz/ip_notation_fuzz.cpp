// The IP notations of target screening. Invariants: a plain dotted-quad
// reads as inet_pton reads it; any IPv4 address read in any notation,
// written back as a dotted quad, reads as the same address and gets the
// same blocking verdict; the connect-time check agrees with the verdict.

#include "proxy/screening.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string host(reinterpret_cast<const char *>(data), size);
  const auto parsed = parseNormalizedIP(host);
  (void)parseIPv4Alternate(host);

  // The slow reference for the standard form.
  in_addr reference{};
  if (host.find_first_not_of("0123456789.") == std::string::npos &&
      ::inet_pton(AF_INET, host.c_str(), &reference) == 1) {
    if (!parsed || parsed->size != 4 || std::memcmp(parsed->bytes.data(), &reference, 4) != 0)
      std::abort();
  }
  if (!parsed)
    return 0;
  if (parsed->size == 4) {
    const auto &b = parsed->bytes;
    const std::string quad = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                             std::to_string(b[2]) + "." + std::to_string(b[3]);
    const auto again = parseNormalizedIP(quad);
    if (!again || !(*again == *parsed))
      std::abort();
    const bool blocked = isBlockedMetadataIP(parsed);
    if (blocked != isBlockedMetadataIP(again))
      std::abort();
    if (checkConnectAddress("tcp", quad + ":80", nullptr).ok() == blocked)
      std::abort();
  } else {
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, parsed->bytes.data(), text, sizeof text) == nullptr)
      std::abort();
    const auto again = parseNormalizedIP(text);
    if (!again || !(*again == *parsed))
      std::abort();
  }
  return 0;
}
