// The listener, the accept loop and graceful shutdown. One I/O thread runs
// the acceptor and every connection; handlers that block run on the worker
// pool and hand their reply back to the I/O thread.

#include "platform/http/server.hpp"

#include "platform/http/connection.hpp"

#include <netdb.h>
#include <sys/epoll.h>

#include <array>
#include <charconv>
#include <future>

namespace platform {

namespace {

// How long a shutdown that gives up on running requests waits for the I/O
// thread to cut their connections off.
constexpr std::chrono::seconds abandonBound{1};

// Runs work on the I/O thread and waits for it until the deadline; false
// when it has not run by then (an I/O thread that is stuck cannot run it).
template <class Work>
bool runOnIOThread(asio::io_context &ioc, Clock::time_point deadline, Work work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(ioc, [done, work = std::move(work)]() mutable {
    work();
    done->set_value();
  });
  return finished.wait_until(deadline) != std::future_status::timeout;
}

// The text of a failure to listen in the usual "listen tcp addr: op: reason"
// form, as the operator reads it.
std::string listenError(const ServerConfig &c, std::string_view op, const std::string &what) {
  return "listen tcp " + c.host + ":" + c.port + ": " + std::string(op) + ": " + what;
}

Result<unsigned short> resolvePort(const std::string &text) {
  unsigned long value = 0;
  const char *begin = text.data();
  const char *end = begin + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (!text.empty() && ec == std::errc() && ptr == end) {
    if (value > 65535)
      return makeError("listen tcp: address " + text + ": invalid port");
    return static_cast<unsigned short>(value);
  }
  // Like the standard listeners, accept a service name ("http").
  servent entry{};
  servent *found = nullptr;
  std::array<char, 1024> scratch{};
  if (!text.empty() &&
      getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 &&
      found != nullptr)
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
  return makeError("listen tcp: lookup tcp/" + text + ": unknown port");
}

std::string lowerFirstMessage(const beast::error_code &ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z')
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

} // namespace

Result<void> Server::Impl::listen() {
  const auto port = resolvePort(config.port);
  if (!port.ok())
    return makeError(port.error());
  beast::error_code ec;
  const auto address = asio::ip::make_address(config.host, ec);
  if (ec)
    return makeError(listenError(config, "listen", lowerFirstMessage(ec)));
  const tcp::endpoint endpoint(address, *port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec)
    return makeError(listenError(config, "socket", lowerFirstMessage(ec)));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec)
    return makeError(listenError(config, "bind", lowerFirstMessage(ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return makeError(listenError(config, "listen", lowerFirstMessage(ec)));
  return {};
}

bool Server::Impl::watchIdle(int fd, Connection *connection) {
  if (!idleEvents.is_open()) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0)
      return false;
    beast::error_code ec;
    idleEvents.assign(set, ec);
    if (ec) {
      ::close(set);
      return false;
    }
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  if (epoll_ctl(idleEvents.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0)
    return false;
  if (!idleWaitArmed)
    awaitIdleEvents();
  return true;
}

void Server::Impl::unwatchIdle(int fd) {
  // Before the socket closes: an event already queued for it would else
  // name a connection that is gone.
  epoll_ctl(idleEvents.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

void Server::Impl::awaitIdleEvents() {
  idleWaitArmed = true;
  idleEvents.async_wait(asio::posix::descriptor_base::wait_read, [this](beast::error_code ec) {
    idleWaitArmed = false;
    if (ec || shuttingDown)
      return;
    std::array<epoll_event, 64> events;
    int n = 0;
    do {
      n = epoll_wait(idleEvents.native_handle(), events.data(), events.size(), 0);
      for (int i = 0; i < n; ++i) {
        // Handling one event never ends another connection, and an ended
        // one has left the set, so the rest of the batch stays valid; the
        // check guards that belief.
        auto *connection = static_cast<Connection *>(events[i].data.ptr);
        if (connections.contains(connection))
          connection->onIdleReadable();
      }
    } while (n == static_cast<int>(events.size()));
    awaitIdleEvents();
  });
}

void Server::Impl::accept() {
  acceptor.async_accept(ioc.get_executor(), [this](beast::error_code ec, Socket socket) {
    if (shuttingDown || !acceptor.is_open())
      return;
    if (ec) {
      // Out of descriptors or a connection aborted before we took it: wait
      // a moment instead of spinning, then keep serving.
      auto timer = std::make_shared<asio::steady_timer>(ioc);
      timer->expires_after(std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

void Server::Impl::beginShutdown() {
  if (shuttingDown)
    return;
  shuttingDown = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  releaseTimer.cancel();
  settleTimer.cancel();
  idleEvents.cancel(ignored);
  // Closing may destroy connections, which edits the set: copy it first.
  std::vector<std::weak_ptr<Connection>> open;
  for (Connection *c : connections)
    open.push_back(c->weak_from_this());
  for (auto &weak : open) {
    if (auto c = weak.lock())
      c->closeIfIdle();
  }
}

void Server::Impl::cutOffConnections() {
  for (Connection *c : connections)
    c->cutOff();
}

Server::Server(ServerConfig config, Router router)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(router))) {}

Server::~Server() = default;

Result<void> Server::listen() { return impl_->listen(); }

Result<void> Server::listenAndServe() {
  if (!impl_->acceptor.is_open()) {
    if (auto r = impl_->listen(); !r.ok())
      return r;
  }
  if (impl_->config.onSettled) {
    impl_->settleTimer.expires_after(impl_->config.settleDelay);
    impl_->settleTimer.async_wait([impl = impl_.get()](beast::error_code ec) {
      if (!ec && !impl->shuttingDown)
        impl->config.onSettled();
    });
  }
  impl_->ioThread = std::this_thread::get_id();
  // While handlers run on workers no I/O is pending, yet their replies
  // still have to be posted back here: keep the loop alive until stop().
  const auto keepRunning = asio::make_work_guard(impl_->ioc);
  impl_->accept();
  // A library that throws from inside a completion (an allocation failure,
  // say) must not end the serve loop; the connection concerned is dropped
  // with its handler and the loop carries on for everyone else.
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (...) {
    }
  }
  return {};
}

Result<void> Server::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  Impl *impl = impl_.get();
  // Wait until the I/O thread has stopped accepting and closed the idle
  // connections, so no request can start unseen after we judge.
  if (!runOnIOThread(impl->ioc, deadline, [impl] { impl->beginShutdown(); }))
    return makeError("context deadline exceeded");
  std::unique_lock lock(impl->mutex);
  const bool drained =
      impl->drained.wait_until(lock, deadline, [&] { return impl->activeCount == 0; });
  lock.unlock();
  if (!drained) {
    // The requests still running are given up. Their clients see the close
    // now, so nothing their handlers finish from here on reaches them as if
    // it had run: a command killed as the agent ends would otherwise answer
    // with the failure its killing caused. Bounded, since an I/O thread
    // that is stuck cannot do it.
    runOnIOThread(impl->ioc, Clock::now() + abandonBound, [impl] { impl->cutOffConnections(); });
    return makeError("context deadline exceeded");
  }
  impl->ioc.stop();
  return {};
}

} // namespace platform
