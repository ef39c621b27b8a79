#pragma once

// The server's shared state, seen by the acceptor and by every connection.
// Internal to the HTTP layer.

#include "platform/http/server.hpp"
#include "platform/system.hpp"
#include "platform/workers.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// A concrete executor instead of the type-erased default saves work on
// every operation of every connection.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

// After replies this large the memory they took is handed back once no
// other has followed for a while.
constexpr std::size_t largeReplyBytes = 1024 * 1024;
constexpr auto memoryReleaseDelay = std::chrono::seconds(10);

class Connection;

class Server::Impl {
public:
  Impl(ServerConfig c, Router r)
      : config(std::move(c)), router(std::move(r)), workers(config.maxWorkers) {}

  Result<void> listen();
  void accept();
  void beginShutdown();
  // Cuts every open connection off at the socket (see Connection::cutOff).
  void cutOffConnections();

  // Idle keep-alive connections wait for their next request here rather
  // than each with a readiness wait of its own: the reactor re-registers a
  // socket for every such wait (one epoll_ctl per request), while this set
  // holds each socket once, from the connection's start to its close, and
  // one wait on the set serves all of them. Edge-triggered, so a
  // connection that was busy when its event came is told so and looks
  // itself once it goes idle.
  bool watchIdle(int fd, Connection *connection);
  void unwatchIdle(int fd);
  void awaitIdleEvents();

  // Large replies leave megabytes free in the allocator. Keeping them for
  // a while lets a burst of large calls reuse warm memory; once the burst
  // is over they go back to the kernel. A call whose caller left runs on to
  // its own end and only then gives its block back, with nobody's reply
  // left to schedule a release: while any block is still out, look again.
  void scheduleMemoryRelease() {
    releaseTimer.expires_after(memoryReleaseDelay);
    releaseTimer.async_wait([this](beast::error_code ec) {
      if (ec)
        return;
      releaseFreeMemory();
      if (largeBlocksInUse() > 0)
        scheduleMemoryRelease();
    });
  }

  void connectionActive() { ++activeCount; }
  void connectionIdle() {
    if (--activeCount == 0) {
      // Taking the lock orders this notify after a waiter's check.
      std::lock_guard lock(mutex);
      drained.notify_all();
    }
  }

  ServerConfig config;
  Router router;
  WorkerPool workers;

  std::mutex mutex;
  std::condition_variable drained;
  std::atomic<std::size_t> activeCount{0};

  // Declared before the io_context: destroying it destroys connections,
  // which remove themselves from this set.
  std::unordered_set<Connection *> connections; // I/O thread only
  // Buffer memory held by unfinished header blocks (I/O thread only).
  std::size_t pendingHeaderBytes = 0;
  // Memory held by bodies read ahead of their handlers: charged on the I/O
  // thread, given back there or by the worker whose handler is done.
  std::atomic<std::size_t> pendingBodyBytes{0};
  // Set on the I/O thread; workers read it when they write a reply.
  std::atomic<bool> shuttingDown{false};
  std::thread::id ioThread;
  // Only the I/O thread touches sockets and timers (workers merely post
  // to it), so the reactor needs no locks of its own.
  asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer releaseTimer{ioc};
  asio::steady_timer settleTimer{ioc};
  // The epoll set of idle connections (-1 when the kernel refused one; the
  // connections then wait on their own) and the reactor's view of it.
  asio::posix::stream_descriptor idleEvents{ioc};
  bool idleWaitArmed = false;
};

} // namespace platform
