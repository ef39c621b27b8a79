// The server side of our HTTP layer on Beast and Asio. One I/O thread runs
// the acceptor and every connection; handlers that block run on the worker
// pool and hand their reply back to the I/O thread.

#include "platform/http.hpp"
#include "platform/system.hpp"
#include "platform/workers.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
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
using Stream = beast::basic_stream<tcp, Executor>;

namespace {

// A handler that leaves this much or less of a body unread gets it read and
// dropped so the connection can carry the next request; past it we close.
constexpr std::size_t maxDiscardBytes = 256 * 1024;
// How long a closing connection keeps draining what the client still sends,
// so the kernel does not answer those bytes with a reset that destroys our
// reply before the client has read it.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t idleBufferBytes = 512;
// After replies this large the memory they took is handed back once no
// other has followed for a while.
constexpr std::size_t largeReplyBytes = 1024 * 1024;
constexpr auto memoryReleaseDelay = std::chrono::seconds(10);

// The Date header changes once a second; the I/O thread is its only user.
std::string_view httpDate() {
  static std::time_t cachedSecond = 0;
  static std::array<char, 40> cached{};
  static std::size_t cachedLength = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cachedLength = std::strftime(cached.data(), cached.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {cached.data(), cachedLength};
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Splits a request target into path, query and, for the absolute form, the
// host of its authority. Fails for targets a server cannot route.
bool parseTarget(std::string_view target, Request &r) {
  if (target == "*") {
    r.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty())
    return false;
  if (rest.front() != '/') {
    std::size_t i = 0;
    while (i < rest.size() && isSchemeChar(rest[i], i == 0))
      ++i;
    if (i == 0 || i >= rest.size() || rest[i] != ':')
      return false;
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) != "//")
      return false;
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    r.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return percentDecode(rest, r.path, false);
}

bool sendsBody(const ResponseWriter &w, const Request *req) {
  return bodyAllowedForStatus(w.status()) && !(req != nullptr && req->method == "HEAD");
}

// Small bodies go out with the head in one piece; large ones are written
// from where the handler left them rather than copied.
bool sendsBodyInline(const ResponseWriter &w, const Request *req) {
  constexpr std::size_t inlineBodyBytes = 16 * 1024;
  return sendsBody(w, req) && w.body().size() <= inlineBodyBytes;
}

// The status line and headers of a reply, with the body when it is small.
std::string serializeHead(const ResponseWriter &w, const Request *req, unsigned version,
                          bool keepAlive) {
  const int status = w.status();
  std::string out;
  const bool inlineBody = sendsBodyInline(w, req);
  out.reserve(512 + (inlineBody ? w.body().size() : 0));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[8];
  const auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  (void)ec;
  out.append(code, end);
  out += ' ';
  const auto text = statusText(status);
  out += text.empty() ? std::string_view("status code") : text;
  out += "\r\n";
  for (const auto &[name, value] : w.headers().entries()) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Date") ||
        equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding"))
      continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (bodyAllowedForStatus(status)) {
    out += "Content-Length: ";
    out += std::to_string(w.body().size());
    out += "\r\n";
  }
  if (!keepAlive && version >= 11)
    out += "Connection: close\r\n";
  if (keepAlive && version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (inlineBody)
    out += w.body();
  return out;
}

// Parses a request straight into our Request: no per-field limits beyond
// the whole-header limit (Beast's own field container refuses values over
// 64 KiB, and one browser Cookie line can be longer), and the body goes
// directly into the buffer the handler offers.
class RequestParser : public http::basic_parser<true> {
public:
  explicit RequestParser(Request &request) : request_(request) {}

  // Where the next body bytes go; the parser stops with need_buffer when full.
  void offer(char *data, std::size_t size) {
    data_ = data;
    size_ = size;
    taken_ = 0;
  }
  std::size_t taken() const { return taken_; }

private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code &) override {
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code &) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code &) override {
    request_.headers.add(name, value);
  }
  void on_header_impl(beast::error_code &) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t> &, beast::error_code &) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code &ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code &) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code &ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code &) override {}

  std::size_t take(beast::string_view body, beast::error_code &ec) {
    if (size_ == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(size_, body.size());
    std::memcpy(data_, body.data(), n);
    data_ += n;
    size_ -= n;
    taken_ += n;
    return n;
  }

  Request &request_;
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t taken_ = 0;
};

class Connection;

} // namespace

class Server::Impl {
public:
  Impl(ServerConfig c, Router r)
      : config(std::move(c)), router(std::move(r)), workers(config.maxWorkers) {}

  Result<void> listen();
  void accept();
  void beginShutdown();

  // Large replies leave megabytes free in the allocator. Keeping them for
  // a while lets a burst of large calls reuse warm memory; once the burst
  // is over they go back to the kernel.
  void scheduleMemoryRelease() {
    releaseTimer.expires_after(memoryReleaseDelay);
    releaseTimer.async_wait([](beast::error_code ec) {
      if (!ec)
        releaseFreeMemory();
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
  // Set on the I/O thread; workers read it when they write a reply.
  std::atomic<bool> shuttingDown{false};
  std::thread::id ioThread;
  // Only the I/O thread touches sockets and timers (workers merely post
  // to it), so the reactor needs no locks of its own.
  asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer releaseTimer{ioc};
};

namespace {

// One client connection. Between requests it holds only its socket, its
// timer and a small read buffer, so idle keep-alive connections stay cheap.
class Connection : public std::enable_shared_from_this<Connection>, public BodyReader {
public:
  Connection(Server::Impl &server, Socket socket) : server_(server), stream_(std::move(socket)) {
    server_.connections.insert(this);
  }
  ~Connection() override {
    if (active_)
      server_.connectionIdle();
    server_.connections.erase(this);
  }

  void start() { readHeader(); }

  // Called at shutdown for connections that wait for a request.
  void closeIfIdle() {
    if (!active_)
      closeNow();
  }

  Result<std::size_t> readSome(char *data, std::size_t size) override;

private:
  struct Exchange {
    Request request;
    ResponseWriter writer;
    std::string out;

    // The serialized head and, when it was too large to go inline, the
    // body where the handler left it.
    std::array<asio::const_buffer, 2> replyPieces() const {
      const bool separateBody = sendsBody(writer, &request) && !sendsBodyInline(writer, &request);
      return {asio::buffer(out), separateBody ? asio::buffer(writer.body()) : asio::const_buffer()};
    }
  };

  // Whether the connection may carry another request after this reply.
  bool replyKeepsAlive() const {
    return parser_ && parser_->keep_alive() && !server_.shuttingDown &&
           !equalsIgnoreCase(exchange_->writer.headers().get("Connection"), "close");
  }

  void waitForRequest();
  void readHeader();
  void onHeader(beast::error_code ec);
  void rejectRequest(int status, std::string_view message);
  void dispatch();
  void finish();
  // Called on the worker after the handler: sends the reply straight away
  // when it can; returns the bytes sent, 0 when the I/O side must do it all.
  std::size_t writeFromWorker();
  // On the I/O thread: writes what writeFromWorker left, then carries on.
  void writeRest(std::size_t sent);
  void afterReply(beast::error_code ec, bool keepAlive, bool largeReply);
  void discardBody(std::size_t discarded);
  void writeReply(bool keepAlive);
  void lingerAndClose();
  void drain(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t total);
  void closeNow();
  void setActive(bool active);

  template <typename Done> void readBodyOnIOThread(char *data, std::size_t size, Done done);

  Server::Impl &server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<Exchange> exchange_;
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  bool active_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool closed_ = false;
  bool replyKeepAlive_ = false; // decided by writeFromWorker
};

void Connection::setActive(bool active) {
  if (active == active_)
    return;
  active_ = active;
  if (active) {
    server_.connectionActive();
  } else {
    server_.connectionIdle();
  }
}

void Connection::waitForRequest() {
  if (server_.shuttingDown) {
    closeNow();
    return;
  }
  if (buffer_.size() > 0) {
    readHeader();
    return;
  }
  // A large header may have grown the buffer; an idle connection should
  // not keep that memory.
  if (buffer_.capacity() > 4 * idleBufferBytes)
    buffer_.shrink_to_fit();
  stream_.expires_after(server_.config.idleTimeout);
  stream_.async_read_some(buffer_.prepare(idleBufferBytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) {
                              self->closeNow();
                              return;
                            }
                            self->buffer_.commit(n);
                            self->readHeader();
                          });
}

void Connection::readHeader() {
  readDeadline_ = Clock::now() + server_.config.readTimeout;
  exchange_ = std::make_unique<Exchange>();
  parser_.emplace(exchange_->request);
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
      server_.config.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_at(readDeadline_);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    rejectRequest(431, "431 Request Header Fields Too Large");
    return;
  }
  if (ec) {
    // A client that went away or stalled gets no reply; garbage gets 400.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      closeNow();
    else
      rejectRequest(400, "400 Bad Request");
    return;
  }
  writeDeadline_ = Clock::now() + server_.config.writeTimeout;
  setActive(true);

  Request &req = exchange_->request;

  if (req.version / 10 != 1) {
    rejectRequest(505, "505 HTTP Version Not Supported");
    return;
  }
  if (!parseTarget(req.target, req)) {
    rejectRequest(400, "400 Bad Request: invalid request target");
    return;
  }
  const std::size_t hosts = req.headers.count("Host");
  if (hosts > 1) {
    rejectRequest(400, "400 Bad Request: too many Host headers");
    return;
  }
  if (req.version >= 11 && hosts == 0) {
    rejectRequest(400, "400 Bad Request: missing required Host header");
    return;
  }
  if (req.host.empty())
    req.host = std::string(req.headers.get("Host"));

  const auto expect = req.headers.get("Expect");
  if (!expect.empty()) {
    if (!equalsIgnoreCase(expect, "100-continue")) {
      rejectRequest(417, "417 Expectation Failed");
      return;
    }
    expectContinue_ = req.version >= 11 && !parser_->is_done();
  } else {
    expectContinue_ = false;
  }
  sentContinue_ = false;
  req.body = std::shared_ptr<BodyReader>(shared_from_this(), static_cast<BodyReader *>(this));
  // The socket stays open while the handler runs, so peeking at it from a
  // worker is safe; end of stream or a reset means the caller is gone.
  req.clientGone = [fd = stream_.socket().native_handle()] {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  };
  dispatch();
}

void Connection::rejectRequest(int status, std::string_view message) {
  parser_.reset();
  exchange_ = std::make_unique<Exchange>();
  writeTextError(exchange_->writer, message, status);
  exchange_->writer.header().set("Connection", "close");
  // The request line may not have been read; answer as HTTP/1.1.
  exchange_->out = serializeHead(exchange_->writer, nullptr, 11, false);
  writeDeadline_ = Clock::now() + server_.config.writeTimeout;
  stream_.expires_at(writeDeadline_);
  asio::async_write(stream_, asio::buffer(exchange_->out),
                    [self = shared_from_this()](beast::error_code, std::size_t) {
                      self->exchange_.reset();
                      self->lingerAndClose();
                    });
}

void Connection::dispatch() {
  Exchange &ex = *exchange_;
  const Router::Match match = server_.router.route(ex.writer, ex.request);
  if (match.handler == nullptr) {
    finish();
    return;
  }
  if (!match.blocking) {
    try {
      (*match.handler)(ex.writer, ex.request);
    } catch (...) {
      ex.writer = ResponseWriter();
      writeTextError(ex.writer, "Internal Server Error", 500);
    }
    finish();
    return;
  }
  const Handler *handler = match.handler;
  server_.workers.post([self = shared_from_this(), handler]() mutable {
    Exchange &work = *self->exchange_;
    try {
      (*handler)(work.writer, work.request);
    } catch (...) {
      work.writer = ResponseWriter();
      writeTextError(work.writer, "Internal Server Error", 500);
    }
    auto &ioc = self->server_.ioc;
    const std::size_t sent = self->writeFromWorker();
    if (sent == 0) {
      asio::post(ioc, [conn = std::move(self)] { conn->finish(); });
      return;
    }
    asio::post(ioc, [conn = std::move(self), sent] { conn->writeRest(sent); });
  });
}

std::size_t Connection::writeFromWorker() {
  // Only the plain case: a body left unread needs the I/O side's decision
  // (drop it or close), and a late reply is dropped there too.
  if (!parser_ || !parser_->is_done() || Clock::now() >= writeDeadline_)
    return 0;
  Exchange &ex = *exchange_;
  const bool keepAlive = replyKeepsAlive();
  ex.out = serializeHead(ex.writer, &ex.request, ex.request.version, keepAlive);
  const auto replyPieces = ex.replyPieces();
  iovec pieces[2];
  for (std::size_t i = 0; i < 2; ++i)
    pieces[i] = {const_cast<void *>(replyPieces[i].data()), replyPieces[i].size()};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  // While the handler ran nothing of this connection was pending on the
  // I/O thread, so the worker may send on the socket itself: the reply
  // leaves without waiting for the I/O thread to wake up. What the socket
  // does not take at once is written by the I/O thread.
  const ssize_t n =
      ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0)
    return 0;
  replyKeepAlive_ = keepAlive;
  return static_cast<std::size_t>(n);
}

void Connection::writeRest(std::size_t sent) {
  Exchange &ex = *exchange_;
  ex.request.body.reset();
  auto pieces = ex.replyPieces();
  const std::size_t total = pieces[0].size() + pieces[1].size();
  // Skip what the worker already sent.
  std::size_t skip = std::min(sent, total);
  for (auto &piece : pieces) {
    const std::size_t drop = std::min(skip, piece.size());
    piece += drop;
    skip -= drop;
  }
  const bool largeReply = ex.writer.body().size() > largeReplyBytes;
  if (pieces[0].size() + pieces[1].size() == 0) {
    afterReply(beast::error_code(), replyKeepAlive_, largeReply);
    return;
  }
  stream_.expires_at(writeDeadline_);
  asio::async_write(stream_, pieces,
                    [self = shared_from_this(), keepAlive = replyKeepAlive_,
                     largeReply](beast::error_code ec, std::size_t) {
                      self->afterReply(ec, keepAlive, largeReply);
                    });
}

void Connection::afterReply(beast::error_code ec, bool keepAlive, bool largeReply) {
  parser_.reset();
  exchange_.reset();
  if (largeReply)
    server_.scheduleMemoryRelease();
  setActive(false);
  if (ec || closed_) {
    closeNow();
    return;
  }
  if (!keepAlive) {
    lingerAndClose();
    return;
  }
  waitForRequest();
}

void Connection::finish() {
  if (closed_) {
    exchange_.reset();
    return;
  }
  Exchange &ex = *exchange_;
  const bool keepAlive = replyKeepsAlive();
  ex.request.body.reset();
  if (keepAlive && parser_ && !parser_->is_done()) {
    // A client still waiting for "100 Continue" would send its body later
    // and we could not tell it from the next request: close instead.
    if (expectContinue_ && !sentContinue_) {
      writeReply(false);
      return;
    }
    discardBody(0);
    return;
  }
  writeReply(keepAlive);
}

void Connection::discardBody(std::size_t discarded) {
  if (parser_->is_done()) {
    writeReply(!server_.shuttingDown);
    return;
  }
  if (discarded > maxDiscardBytes || Clock::now() >= readDeadline_) {
    writeReply(false);
    return;
  }
  auto scratch = std::make_shared<std::array<char, 8192>>();
  parser_->offer(scratch->data(), scratch->size());
  stream_.expires_at(readDeadline_);
  http::async_read_some(
      stream_, buffer_, *parser_,
      [self = shared_from_this(), scratch, discarded](beast::error_code ec, std::size_t) {
        const std::size_t got = self->parser_->taken();
        if (ec && ec != http::error::need_buffer) {
          self->writeReply(false);
          return;
        }
        self->discardBody(discarded + got);
      });
}

void Connection::writeReply(bool keepAlive) {
  Exchange &ex = *exchange_;
  // Past the write deadline the reply can no longer be delivered.
  if (Clock::now() >= writeDeadline_) {
    closeNow();
    return;
  }
  ex.out = serializeHead(ex.writer, &ex.request, ex.request.version, keepAlive);
  const auto pieces = ex.replyPieces();
  const bool largeReply = ex.writer.body().size() > largeReplyBytes;
  stream_.expires_at(writeDeadline_);
  asio::async_write(
      stream_, pieces,
      [self = shared_from_this(), keepAlive, largeReply](beast::error_code ec, std::size_t) {
        self->afterReply(ec, keepAlive, largeReply);
      });
}

void Connection::lingerAndClose() {
  setActive(false);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(lingerTime);
  drain(std::make_shared<std::array<char, 4096>>(), 0);
}

void Connection::drain(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t total) {
  stream_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch,
                                                   total](beast::error_code ec, std::size_t n) {
    if (ec || total + n > maxDiscardBytes) {
      self->closeNow();
      return;
    }
    self->drain(scratch, total + n);
  });
}

void Connection::closeNow() {
  if (closed_)
    return;
  closed_ = true;
  setActive(false);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

template <typename Done>
void Connection::readBodyOnIOThread(char *data, std::size_t size, Done done) {
  if (closed_ || !parser_) {
    done(Result<std::size_t>(makeError("connection closed")));
    return;
  }
  if (parser_->is_done() || size == 0) {
    done(Result<std::size_t>(std::size_t{0}));
    return;
  }
  if (expectContinue_ && !sentContinue_) {
    sentContinue_ = true;
    static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(writeDeadline_);
    asio::async_write(
        stream_, asio::buffer(continueLine.data(), continueLine.size()),
        [self = shared_from_this(), data, size, done](beast::error_code ec, std::size_t) mutable {
          if (ec) {
            done(Result<std::size_t>(makeError(ec.message())));
            return;
          }
          self->readBodyOnIOThread(data, size, std::move(done));
        });
    return;
  }
  parser_->offer(data, size);
  stream_.expires_at(readDeadline_);
  http::async_read_some(
      stream_, buffer_, *parser_,
      [self = shared_from_this(), data, size, done](beast::error_code ec, std::size_t) mutable {
        const std::size_t got = self->parser_->taken();
        if (ec && ec != http::error::need_buffer) {
          if (ec == beast::error::timeout)
            done(Result<std::size_t>(makeError("i/o timeout")));
          else if (ec == http::error::partial_message || ec == asio::error::eof)
            done(Result<std::size_t>(makeError("unexpected EOF")));
          else
            done(Result<std::size_t>(makeError(ec.message())));
          return;
        }
        if (got == 0 && !self->parser_->is_done()) {
          // Chunk framing can be consumed without a body byte; keep going.
          self->readBodyOnIOThread(data, size, std::move(done));
          return;
        }
        done(Result<std::size_t>(got));
      });
}

Result<std::size_t> Connection::readSome(char *data, std::size_t size) {
  // Inline handlers run on the I/O thread and must not wait for it.
  if (std::this_thread::get_id() == server_.ioThread)
    return makeError("request body read from the I/O thread");
  // Bytes that arrived with the headers are taken here, without a round
  // trip through the I/O thread: while the handler runs no operation of
  // this connection is pending, so nothing else touches the parser or the
  // buffer, and the hand-over to this worker ordered the accesses.
  if (parser_ && !parser_->is_done() && buffer_.size() > 0 && size > 0 &&
      !(expectContinue_ && !sentContinue_)) {
    parser_->offer(data, size);
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more)
      return makeError(ec.message());
    if (parser_->taken() > 0 || parser_->is_done())
      return parser_->taken();
  }
  std::promise<Result<std::size_t>> promise;
  auto future = promise.get_future();
  asio::post(server_.ioc, [self = shared_from_this(), data, size, &promise] {
    self->readBodyOnIOThread(
        data, size, [&promise](Result<std::size_t> r) { promise.set_value(std::move(r)); });
  });
  return future.get();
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
  // Closing may destroy connections, which edits the set: copy it first.
  std::vector<std::weak_ptr<Connection>> open;
  for (Connection *c : connections)
    open.push_back(c->weak_from_this());
  for (auto &weak : open) {
    if (auto c = weak.lock())
      c->closeIfIdle();
  }
}

Server::Server(ServerConfig config, Router router)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(router))) {}

Server::~Server() = default;

Result<void> Server::listenAndServe() {
  if (auto r = impl_->listen(); !r.ok())
    return r;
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
  // Wait until the I/O thread has stopped accepting and closed the idle
  // connections, so no request can start unseen after we judge.
  auto begun = std::make_shared<std::promise<void>>();
  auto begunFuture = begun->get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), begun] {
    impl->beginShutdown();
    begun->set_value();
  });
  if (begunFuture.wait_until(deadline) == std::future_status::timeout)
    return makeError("context deadline exceeded");
  std::unique_lock lock(impl_->mutex);
  const bool drained =
      impl_->drained.wait_until(lock, deadline, [&] { return impl_->activeCount == 0; });
  lock.unlock();
  if (!drained)
    return makeError("context deadline exceeded");
  impl_->ioc.stop();
  return {};
}

} // namespace platform
