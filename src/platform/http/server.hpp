#pragma once

// The HTTP/1.1 server: listener, timeouts and graceful shutdown. Beast and
// Asio stay behind this header.

#include "platform/http/router.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::string port;
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{35000};
  std::chrono::milliseconds idleTimeout{15000};
  std::size_t maxHeaderBytes = 1 << 20;
  // Unfinished header blocks of all connections together may hold this
  // much; the connection that would pass it gets 431 and is closed.
  std::size_t maxPendingHeaderBytes = std::size_t{64} << 20;
  // A blocking request's body is read on the I/O thread before a worker is
  // taken, up to this much per request; the rest, if any, the worker reads.
  std::size_t maxReadAheadBytes = std::size_t{1} << 20;
  // What the bodies read ahead of all connections together may hold; past
  // it a request goes to its worker with the rest of its body unread.
  std::size_t maxPendingBodyBytes = std::size_t{64} << 20;
  std::size_t maxWorkers = 64;
  // How long an admitted request may wait for a free worker before it is
  // answered 503 (agent busy) with nothing done.
  std::chrono::milliseconds queueTimeout{5000};
  // Called once on the I/O thread when the server has been listening for
  // settleDelay: late enough to stay off the path of the first requests
  // (a client polling for the port to open wants its first answer fast).
  std::function<void()> onSettled;
  std::chrono::milliseconds settleDelay{250};
};

class Server {
public:
  Server(ServerConfig config, Router router);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds the listener and starts listening, without serving yet: a client
  // may connect from here on, and its request waits in the socket until
  // listenAndServe runs. Fails with the listener's message.
  Result<void> listen();

  // Binds (unless listen() did) and serves until shutdown. Returns ok for
  // the "closed" result of a graceful shutdown; fails with the listener's
  // message otherwise.
  Result<void> listenAndServe();

  // Stops accepting, closes idle connections and waits for the requests in
  // progress. Fails with "context deadline exceeded" when they outlast the
  // grace period; they are then left running. Safe from any thread.
  Result<void> shutdown(std::chrono::milliseconds grace);

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace platform
