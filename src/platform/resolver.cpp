/*
 * Bounds the wait for a blocking name lookup by running it on a detached thread. Worker and caller
 * share one reference-counted state: the worker stores its outcome there under the mutex and
 * signals, and whichever side lets go last frees it. A process-wide counter is raised before the
 * thread starts and lowered when it ends.
 */
#include "platform/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

std::atomic<std::size_t> lookupsInFlight{0};

struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Result<AddressList> result = makeError("lookup did not finish");
};

} // namespace

Result<AddressList> systemLookup(const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return makeError("lookup " + host + ": " + ::gai_strerror(rc));
  AddressList out;
  for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
      out.emplace_back(reinterpret_cast<const char *>(&in->sin_addr), 4);
    } else if (a->ai_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
      out.emplace_back(reinterpret_cast<const char *>(&in6->sin6_addr), 16);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

Result<AddressList> lookupWithDeadline(const std::string &host, std::chrono::milliseconds deadline,
                                       const AddressLookup &lookup) {
  // fetch_add returns the earlier count: with 32 running, the next caller reads 32, takes its
  // increment back and fails.
  if (lookupsInFlight.fetch_add(1) >= maxLookupsInFlight) {
    lookupsInFlight.fetch_sub(1);
    return makeError("lookup " + host + ": too many lookups in progress");
  }
  auto pending = std::make_shared<Pending>();
  try {
    // Detached, with its own share of the state: when the deadline passes
    // first, the thread still ends by itself and frees everything.
    std::thread([pending, host, lookup] {
      auto result = lookup(host);
      {
        const std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
        pending->finished = true;
      }
      pending->done.notify_all();
      // The slot is freed here, not at the deadline, so abandoned lookups still count.
      lookupsInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error &e) {
    lookupsInFlight.fetch_sub(1);
    return makeError("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(pending->mutex);
  // The predicate catches a result stored before the wait began, and ignores spurious wakeups.
  if (!pending->done.wait_for(lock, deadline, [&] { return pending->finished; }))
    return makeError("lookup " + host + ": deadline exceeded");
  return std::move(pending->result);
}

} // namespace platform
