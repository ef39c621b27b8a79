#pragma once

// Name lookups under a deadline that really holds: the caller is released
// when it passes, whatever the system's resolver does.

#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Raw addresses: 4 bytes for IPv4, 16 for IPv6.
using AddressList = std::vector<std::string>;
using AddressLookup = std::function<Result<AddressList>(const std::string &host)>;

// The system's resolver (hosts file and DNS as configured), both families.
Result<AddressList> systemLookup(const std::string &host);

// Runs lookup on a thread of its own and waits at most deadline for it. A
// lookup that outlives its deadline finishes in the background and frees
// what it holds; at most maxLookupsInFlight run at once, beyond that a
// lookup fails at once, so a hung resolver cannot pile up threads.
Result<AddressList> lookupWithDeadline(const std::string &host, std::chrono::milliseconds deadline,
                                       const AddressLookup &lookup);

inline constexpr std::size_t maxLookupsInFlight = 32;

} // namespace platform
