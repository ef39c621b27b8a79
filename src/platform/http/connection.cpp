// The connection's state machine: waiting, reading the head, dispatching,
// writing the reply and closing. The body reader is in body_reader.cpp.

#include "platform/http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace platform {

namespace {

// A deferred reply goes out once both its handler has returned and its
// owner has finished it, whichever comes last: until then the worker may
// still touch the exchange, and the owner may still fill the writer.
// Each side gives up its reference to the connection as it releases, and
// the last hands the reply back with it, so no other thread is left holding
// the connection: its end belongs on the I/O thread, and at exit the server
// may be gone by the time the other side would let go.
struct Deferral {
  std::mutex mutex;
  int waiting = 2;
  std::shared_ptr<Connection> held;
  bool serverDone = false;
  std::function<void()> afterServer; // DeferredReply::afterHandler's

  // The connection to hand back for the last of the two; null for the first.
  std::shared_ptr<Connection> release(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    return releaseLocked(std::move(connection));
  }

  // The server's side of release, which then starts what waited for it.
  std::shared_ptr<Connection> releaseByServer(std::shared_ptr<Connection> connection) {
    std::function<void()> start;
    std::shared_ptr<Connection> back;
    {
      std::lock_guard lock(mutex);
      serverDone = true;
      start = std::move(afterServer);
      back = releaseLocked(std::move(connection));
    }
    runStart(start);
    return back;
  }

  void whenServerDone(std::function<void()> start) {
    {
      std::lock_guard lock(mutex);
      if (!serverDone) {
        afterServer = std::move(start);
        return;
      }
    }
    runStart(start);
  }

private:
  std::shared_ptr<Connection> releaseLocked(std::shared_ptr<Connection> connection) {
    if (--waiting > 0) {
      held = std::move(connection);
      return nullptr;
    }
    held.reset(); // the same connection as the one handed back
    return connection;
  }

  // A start that throws has left its owner's reply unfinished: dropping the
  // owner answers 500, as for a handler that threw.
  static void runStart(std::function<void()> &start) {
    if (!start)
      return;
    try {
      start();
    } catch (...) {
    }
  }
};

// What a failed handler had written is dropped for a plain 500, but the
// headers stay: among them are the guards' (CORS), without which a page
// allowed to call the route could not read why its call failed.
void answerFailure(ResponseWriter &w) {
  Headers kept = std::move(w.header());
  w = ResponseWriter();
  w.writeHeader(500); // stands even when the text cannot be made
  w.header() = std::move(kept);
  writeTextError(w, "Internal Server Error", 500);
}

} // namespace

class Connection::Deferred : public DeferredReply {
public:
  Deferred(std::shared_ptr<Connection> connection, std::shared_ptr<Deferral> deferral)
      : connection_(std::move(connection)), deferral_(std::move(deferral)) {}
  // Let go unfinished, the reply's owner failed (a throw unwound it, or it
  // was dropped half-written): whatever it wrote is no answer.
  ~Deferred() override {
    if (finished_)
      return;
    try {
      answerFailure(writer());
    } catch (...) {
    }
    finish();
  }

  ResponseWriter &writer() override { return connection_->exchange_->writer; }

  void afterHandler(std::function<void()> start) override {
    deferral_->whenServerDone(std::move(start));
  }

  void finish() override {
    if (finished_)
      return;
    finished_ = true;
    if (auto connection = deferral_->release(std::move(connection_)))
      handBack(std::move(connection));
  }

private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Deferral> deferral_;
  bool finished_ = false;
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
    // A pipelined request. A reply the socket took at once leads straight
    // back here, so parse it from a fresh call rather than ever deeper.
    asio::post(server_.ioc, [self = shared_from_this()] {
      if (!self->closed_)
        self->readHeader();
    });
    return;
  }
  // An idle connection keeps no buffer; the next request brings one.
  buffer_.shrink_to_fit();
  awaitRequest(Clock::now() + server_.config.idleTimeout);
}

void Connection::onIdleReadable() {
  if (closed_)
    return;
  if (!idleWaiting_) {
    // Busy now; whatever came is looked for once the connection is idle.
    idleReadable_ = true;
    return;
  }
  idleWaiting_ = false;
  idleReadable_ = false;
  --pendingOps_;
  if (!takeWaitingRequest()) {
    // The bytes that raised the event were read with the last request.
    idleWaiting_ = true;
    ++pendingOps_;
  }
}

bool Connection::takeWaitingRequest() {
  // Read on the stack and copied only when something came, so a
  // connection that keeps waiting still holds no buffer.
  std::array<char, idleBufferBytes> scratch;
  beast::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
  if (ec == asio::error::would_block)
    return false;
  if (ec) {
    closeNow();
    return true;
  }
  asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch.data(), n));
  buffer_.commit(n);
  readHeader();
  return true;
}

void Connection::awaitRequest(Clock::time_point idleDeadline) {
  if (idleWatched_) {
    deadline_.set(idleDeadline, *this);
    ++pendingOps_;
    idleWaiting_ = true;
    if (idleReadable_)
      onIdleReadable();
    return;
  }
  waitReadableBy(idleDeadline, [this, idleDeadline](beast::error_code ec) {
    if (ec) {
      closeNow();
      return;
    }
    beast::error_code readError;
    const std::size_t n = socket_.read_some(buffer_.prepare(idleBufferBytes), readError);
    if (readError == asio::error::would_block) {
      buffer_.shrink_to_fit();
      awaitRequest(idleDeadline);
      return;
    }
    if (readError) {
      closeNow();
      return;
    }
    buffer_.commit(n);
    readHeader();
  });
}

void Connection::readHeader() {
  readDeadline_ = Clock::now() + server_.config.readTimeout;
  // Default-initialized: every member has its own initializer, and the
  // value-initialization of make_unique would first zero the whole block.
  exchange_.reset(new Exchange);
  parser_ = std::make_unique<RequestParser>(exchange_->request);
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
      server_.config.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parserWantsMore_ = false;
  headBegun_ = false;
  skippedLines_ = false;
  continueHeader();
}

bool Connection::skipEmptyLines() {
  // Some clients end a body with an extra CRLF; taken for the start of the
  // next request it would cost that request a 400 and the connection.
  while (buffer_.size() > 0) {
    const auto *data = static_cast<const char *>(buffer_.data().data());
    if (data[0] == '\r' && buffer_.size() < 2)
      return false;
    if (data[0] != '\r' || data[1] != '\n') {
      // A request line, or a CR without its LF, which the parser refuses.
      headBegun_ = true;
      // The request starts here, not with the lines before it, which may
      // have come long before (with the last body): it gets its whole read
      // time, as after an idle wait. The wait for it was held to the
      // deadline the lines came under, however many of them trickle in.
      if (skippedLines_)
        readDeadline_ = Clock::now() + server_.config.readTimeout;
      return true;
    }
    buffer_.consume(2);
    skippedLines_ = true;
  }
  return false;
}

bool Connection::namesAnotherVersion() const {
  // The parser refuses every version but 1.0 and 1.1 alike, and leaves the
  // request line it refused in the buffer. A well-formed version we do not
  // speak ("HTTP/2.0", "HTTP/1.2") is told so; a malformed one is a 400.
  // The version is all that follows the target: a line whose end merely
  // looks like a version ("GET /a b HTTP/1.1", a space left in the target)
  // is malformed, and the parser refused it for that.
  const std::string_view buffered(static_cast<const char *>(buffer_.data().data()), buffer_.size());
  const std::string_view line = buffered.substr(0, buffered.find("\r\n"));
  if (line.size() == buffered.size())
    return false;
  const std::size_t afterMethod = line.find(' ');
  const std::size_t afterTarget =
      afterMethod == std::string_view::npos ? afterMethod : line.find(' ', afterMethod + 1);
  if (afterTarget == std::string_view::npos)
    return false;
  const std::string_view version = line.substr(afterTarget + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
         version[6] == '.' && digit(version[7]);
}

void Connection::continueHeader() {
  if (!headBegun_ && !skipEmptyLines()) {
    // Nothing of the request line yet: the parser has not seen a byte.
    parserWantsMore_ = false;
  } else if (buffer_.size() > 0 && !parserWantsMore_) {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) {
      onHeader(ec);
      return;
    }
    parserWantsMore_ = true;
  }
  // Read into the free space the buffer has, as Beast does, growing it
  // only when it is full.
  const std::size_t space = buffer_.capacity() - buffer_.size();
  const auto into = buffer_.prepare(std::clamp<std::size_t>(space, 512, 65536));
  chargeHeader(buffer_.capacity());
  if (server_.pendingHeaderBytes > server_.config.maxPendingHeaderBytes) {
    rejectRequest(431, "431 Request Header Fields Too Large");
    return;
  }
  readSomeBy(readDeadline_, into, [this](beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec) {
      onHeader(ec);
      return;
    }
    parserWantsMore_ = false;
    continueHeader();
  });
}

void Connection::chargeHeader(std::size_t bytes) {
  server_.pendingHeaderBytes = server_.pendingHeaderBytes - headerCharge_ + bytes;
  headerCharge_ = bytes;
}

namespace {

// What the checks of a head read of its fields, found in one pass over
// them rather than in a lookup per check.
struct HeadFields {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  bool length = false;
  bool expects = false;
  // The first value of each.
  std::string_view host, coding, expect;
};

HeadFields headFields(const Headers &headers) {
  HeadFields found;
  for (const auto &[name, value] : headers.entries()) {
    switch (name.size()) {
    case 4:
      if (equalsIgnoreCase(name, "Host") && found.hosts++ == 0)
        found.host = value;
      break;
    case 6:
      if (!found.expects && equalsIgnoreCase(name, "Expect")) {
        found.expects = true;
        found.expect = value;
      }
      break;
    case 14:
      found.length = found.length || equalsIgnoreCase(name, "Content-Length");
      break;
    case 17:
      if (equalsIgnoreCase(name, "Transfer-Encoding") && found.codings++ == 0)
        found.coding = value;
      break;
    default:
      break;
    }
  }
  return found;
}

// The framing checks RFC 9112 asks of a server that must not guess: a
// refusal message, or empty when the body's length is unambiguous.
std::string_view framingError(const HeadFields &fields) {
  if (fields.codings == 0)
    return {};
  // A body framed two ways, or by codings we do not decode, could be read
  // differently by a proxy in front of us: refuse rather than pick one.
  if (fields.length)
    return "400 Bad Request: both Transfer-Encoding and Content-Length";
  if (fields.codings > 1 || !equalsIgnoreCase(fields.coding, "chunked"))
    return "501 Not Implemented: unsupported Transfer-Encoding";
  return {};
}

} // namespace

void Connection::onHeader(beast::error_code ec) {
  chargeHeader(0);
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
    else if (ec == http::error::bad_version && namesAnotherVersion())
      rejectRequest(505, "505 HTTP Version Not Supported");
    else
      rejectRequest(400, "400 Bad Request");
    return;
  }
  writeDeadline_ = Clock::now() + server_.config.writeTimeout;
  setActive(true);

  Request &req = exchange_->request;
  // Views into the fields, which stay as they are from here on.
  const HeadFields fields = headFields(req.headers);

  if (const std::string_view framing = framingError(fields); !framing.empty()) {
    rejectRequest(framing[0] == '5' ? 501 : 400, framing);
    return;
  }
  if (!parseTarget(req.target, req)) {
    rejectRequest(400, "400 Bad Request: invalid request target");
    return;
  }
  const std::size_t hosts = fields.hosts;
  if (hosts > 1) {
    rejectRequest(400, "400 Bad Request: too many Host headers");
    return;
  }
  if (req.version >= 11 && hosts == 0) {
    rejectRequest(400, "400 Bad Request: missing required Host header");
    return;
  }
  if (req.host.empty())
    req.host = std::string(fields.host);

  const std::string_view expect = fields.expect;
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
  // The socket stays open while the handler runs, so polling it from a
  // worker is safe; end of stream or a reset means the caller is gone. The
  // socket is asked for the end itself rather than peeked at: body bytes
  // that a handler leaves unread come before it and would hide it.
  req.clientGone = [fd = socket_.native_handle()] {
    pollfd watched{fd, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  dispatch();
}

void Connection::rejectRequest(int status, std::string_view message) {
  chargeHeader(0);
  parser_.reset();
  // Nothing more is parsed here; a large unfinished head goes at once.
  buffer_.clear();
  buffer_.shrink_to_fit();
  exchange_ = std::make_unique<Exchange>();
  writeTextError(exchange_->writer, message, status);
  exchange_->writer.header().set("Connection", "close");
  // The request line may not have been read; answer as HTTP/1.1.
  exchange_->out = serializeHead(exchange_->writer, nullptr, 11, false);
  writeDeadline_ = Clock::now() + server_.config.writeTimeout;
  writeBy(writeDeadline_, asio::buffer(exchange_->out), [this](beast::error_code, std::size_t) {
    exchange_.reset();
    lingerAndClose();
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
    runHandler(*match.handler);
    finish();
    return;
  }
  if (match.admission != nullptr) {
    // The guards decide here and now; a refusal or a preflight never
    // waits behind blocking work.
    runHandler(*match.admission);
    if (!Router::takeAdmitted(ex.request)) {
      finish();
      return;
    }
  }
  if (match.bodyBytes > 0 && readsAhead()) {
    // While the connection waits on its socket nothing of its own may hold
    // it, or the server's teardown could not end it; the handler gets its
    // body reader back once the body has been read ahead.
    ex.request.body.reset();
    readAhead(match);
    return;
  }
  runAdmitted(match);
}

void Connection::runAdmitted(Router::Match match) {
  // Waking a worker costs more than a small request's whole work; what
  // needs no waiting is done here.
  if (match.quick != nullptr && bodyIsBuffered()) {
    runQuickStage(*match.quick);
    return;
  }
  queueHandler(match.handler);
}

void Connection::runHandler(const Handler &handler) {
  Exchange &ex = *exchange_;
  try {
    handler(ex.writer, ex.request);
  } catch (...) {
    answerFailure(ex.writer);
  }
}

bool Connection::bodyIsBuffered() const {
  // What was read ahead counts with the rest: the quick stage may decode
  // only a small body on the I/O thread.
  const Exchange &ex = *exchange_;
  const std::size_t ahead = ex.readAhead.size() - ex.readAheadTaken;
  if (parser_->is_done())
    return ahead <= quickBodyBytes;
  // A chunked body's length is only known once it is parsed, and a client
  // waiting for "100 Continue" has sent none of it yet.
  if (expectContinue_ || parser_->chunked() || ex.readAheadError)
    return false;
  const auto rest = parser_->content_length_remaining();
  return rest && ahead + *rest <= quickBodyBytes && *rest <= buffer_.size();
}

template <typename Run>
std::shared_ptr<Connection> Connection::runWithDeferral(Run run, std::shared_ptr<Connection> self) {
  Exchange &work = *exchange_;
  std::shared_ptr<Deferral> deferral;
  work.request.deferReply = [&]() -> std::unique_ptr<DeferredReply> {
    if (deferral)
      return nullptr;
    deferral = std::make_shared<Deferral>();
    return std::make_unique<Deferred>(shared_from_this(), deferral);
  };
  try {
    run(work.writer, work.request);
  } catch (...) {
    // A deferred writer may already be in other hands.
    if (!deferral)
      answerFailure(work.writer);
  }
  work.request.deferReply = nullptr;
  if (!deferral)
    return self;
  return deferral->releaseByServer(std::move(self));
}

void Connection::runQuickStage(const Router::QuickStage &quick) {
  Exchange &ex = *exchange_;
  Handler rest;
  const auto run = [&](ResponseWriter &w, Request &r) {
    // With nothing left for a worker the body is read: a reply deferred
    // for a slow target must not hold what was read ahead, nor its share
    // of the budget, for as long as the call takes.
    struct Release {
      Connection &c;
      const Handler &rest;
      ~Release() {
        if (!rest)
          c.dropReadAhead();
      }
    } release{*this, rest};
    rest = quick(w, r);
  };
  const bool complete = runWithDeferral(run, shared_from_this()) != nullptr;
  if (rest) {
    ex.rest = std::move(rest);
    queueHandler(&ex.rest);
    return;
  }
  // Otherwise the reply's owner hands it back, from whatever thread.
  if (complete)
    finish();
}

void Connection::queueHandler(const Handler *handler) {
  // Whoever claims the request first answers it: a worker by running the
  // handler, or the timer with a 503 when no worker came in time.
  struct Claim {
    explicit Claim(asio::io_context &ioc) : timer(ioc) {}
    asio::steady_timer timer; // I/O thread only
    std::atomic<bool> taken{false};
  };
  auto claim = std::make_shared<Claim>(server_.ioc);
  claim->timer.expires_after(server_.config.queueTimeout);
  claim->timer.async_wait([self = shared_from_this(), claim](beast::error_code ec) {
    if (!ec && !claim->taken.exchange(true))
      self->answerBusy();
  });
  server_.workers.post([self = shared_from_this(), handler, claim]() mutable {
    if (claim->taken.exchange(true)) {
      // The timer answered; if the connection has ended since, this is its
      // last reference, and a connection ends on the I/O thread. So does
      // the timer, an object of the server's reactor, whatever the order in
      // which the two sides let go of the claim.
      auto &ioc = self->server_.ioc;
      asio::post(ioc, [self = std::move(self), claim = std::move(claim)] {});
      return;
    }
    // The timer holds the connection until it is cancelled.
    asio::post(self->server_.ioc, [claim = std::move(claim)] { claim->timer.cancel(); });
    Connection &connection = *self;
    const auto run = [&connection, handler](ResponseWriter &w, Request &r) {
      // Its body is read: a reply deferred for a slow target must not keep
      // a second copy of it for as long as the call takes, nor its share
      // of the budget. Done however the handler ends (one that hands its
      // reply on and then throws answers nothing here), before the reply
      // can be handed back or sent, while the exchange is still this
      // thread's, so a client that has its answer finds the budget as this
      // request left it.
      struct Release {
        Connection &c;
        ~Release() { c.dropReadAhead(); }
      } release{connection};
      (*handler)(w, r);
    };
    if (auto back = connection.runWithDeferral(run, std::move(self)))
      handBack(std::move(back));
  });
}

void Connection::answerBusy() {
  ResponseWriter &w = exchange_->writer;
  // The guards' headers stay, so a page can read the answer.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(503);
  w.write("{\"error\":\"agent busy: too many requests in progress; nothing was done, try again "
          "shortly\",\"status\":\"error\"}\n");
  finish();
}

void Connection::handBack(std::shared_ptr<Connection> self) {
  auto &ioc = self->server_.ioc;
  const std::size_t sent = self->writeFromWorker();
  if (sent == 0) {
    asio::post(ioc, [conn = std::move(self)] { conn->finish(); });
    return;
  }
  asio::post(ioc, [conn = std::move(self), sent] { conn->writeRest(sent); });
}

void Connection::afterReply(beast::error_code ec, bool keepAlive, bool largeReply) {
  // A client still waiting for "100 Continue" sends nothing more.
  const std::uint64_t unsent =
      parser_ && !parser_->is_done() && !(expectContinue_ && !sentContinue_)
          ? unsentAnnouncedBytes()
          : 0;
  parser_.reset();
  exchange_.reset();
  chargeBody(0);
  if (largeReply)
    server_.scheduleMemoryRelease();
  setActive(false);
  if (ec || closed_) {
    closeNow();
    return;
  }
  if (!keepAlive) {
    lingerAndClose(unsent);
    return;
  }
  waitForRequest();
}

std::uint64_t Connection::unsentAnnouncedBytes() const {
  const auto rest = parser_->content_length_remaining();
  return rest && *rest > buffer_.size() ? *rest - buffer_.size() : 0;
}

void Connection::finish() {
  dropReadAhead();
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
    // A rest announced as larger than we would drain is not waited for:
    // the reply goes out at once and the connection closes.
    if (unsentAnnouncedBytes() > maxDiscardBytes) {
      writeReply(false);
      return;
    }
    discardBody(0);
    return;
  }
  writeReply(keepAlive);
}

void Connection::closeNow() {
  if (closed_)
    return;
  closed_ = true;
  chargeHeader(0);
  chargeBody(0);
  setActive(false);
  deadline_.cancel();
  stopWatchingIdle();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::stopWatchingIdle() {
  if (!idleWatched_)
    return;
  idleWatched_ = false;
  server_.unwatchIdle(socket_.native_handle());
}

void Connection::onDeadline() {
  // With nothing pending the deadline binds the next operation instead,
  // which then starts past it and times out at once.
  if (pendingOps_ == 0 || closed_)
    return;
  if (idleWaiting_) {
    // No operation of the reactor is pending to complete with the close.
    idleWaiting_ = false;
    --pendingOps_;
    closeNow();
    return;
  }
  timedOut_ = true;
  beast::error_code ignored;
  if (active_ && reading_) {
    // A request's body that stops arriving ends the read, not the
    // exchange: the handler may have acted on what came, and its reply has
    // until the write deadline to go out.
    socket_.cancel(ignored);
    return;
  }
  stopWatchingIdle();
  socket_.close(ignored);
}

} // namespace platform
