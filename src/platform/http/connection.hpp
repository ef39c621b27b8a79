#pragma once

// One client connection: reads a request, routes it, runs its handler on
// the I/O thread or a worker, writes the reply and loops while keep-alive
// holds. Internal to the HTTP layer.

#include "platform/http/deadline.hpp"
#include "platform/http/recycled.hpp"
#include "platform/http/reply.hpp"
#include "platform/http/request_parser.hpp"
#include "platform/http/server_impl.hpp"

#include <sys/socket.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A handler that leaves this much or less of a body unread gets it read and
// dropped so the connection can carry the next request; past it we close.
constexpr std::size_t maxDiscardBytes = 256 * 1024;
// How long a closing connection keeps draining what the client still sends,
// so the kernel does not answer those bytes with a reset that destroys our
// reply before the client has read it.
constexpr auto lingerTime = std::chrono::milliseconds(500);
// What a waiting connection reads once the client sends something.
constexpr std::size_t idleBufferBytes = 512;
// The largest body a quick stage gets: it is decoded on the I/O thread,
// which a larger one would hold up; past this the work goes to a worker.
constexpr std::size_t quickBodyBytes = 64 * 1024;

// One client connection. Between requests it holds only its socket and its
// deadline's timer, no read buffer, so idle keep-alive connections stay
// cheap.
class Connection : public std::enable_shared_from_this<Connection>, public BodyReader {
public:
  Connection(Server::Impl &server, Socket socket)
      : server_(server), socket_(std::move(socket)), deadline_(server.ioc.get_executor()) {
    server_.connections.insert(this);
  }
  ~Connection() override {
    stopWatchingIdle();
    chargeHeader(0);
    chargeBody(0);
    if (active_)
      server_.connectionIdle();
    server_.connections.erase(this);
  }

  void start() {
    // The read that follows a readiness wait must not block the I/O thread.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    idleWatched_ = server_.watchIdle(socket_.native_handle(), this);
    readHeader();
  }

  // The server's set of idle connections saw bytes (or the end) arrive on
  // the socket: reads the next request when the connection waits for one,
  // else notes it for when it does.
  void onIdleReadable();

  // Called at shutdown for connections that wait for a request.
  void closeIfIdle() {
    if (!active_)
      closeNow();
  }

  // Called when shutdown gives up on the requests still running: the socket
  // is shut, not closed, so a worker that sends on it now fails instead of
  // writing to a descriptor that may have been reused.
  void cutOff() {
    if (socket_.is_open())
      ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  Result<std::size_t> readSome(char *data, std::size_t size) override;

private:
  friend class Deadline;

  struct Exchange : Recycled<Exchange> {
    Request request;
    ResponseWriter writer;
    std::string out;
    // What a quick stage left for a worker.
    Handler rest;
    // The size line of the chunk being written; it must outlive the write.
    std::array<char, 24> chunkHead{};
    // Body bytes read on the I/O thread before the handler was queued,
    // decoded, served first by readSome; then the error that ended that
    // read, if one did, instead of reading on.
    std::vector<char> readAhead;
    std::size_t readAheadTaken = 0;
    std::optional<std::string> readAheadError;

    Exchange() = default;
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange() { keepSpareText(out); }

    // The serialized head and, when it was too large to go inline, the
    // body where the handler left it.
    std::array<asio::const_buffer, 2> replyPieces() const {
      const bool separateBody = sendsBody(writer, &request) && !sendsBodyInline(writer, &request);
      return {asio::buffer(out), separateBody ? asio::buffer(writer.body()) : asio::const_buffer()};
    }
  };

  // Whether the connection may carry another request after this reply.
  bool replyKeepsAlive() const {
    // An HTTP/1.0 client knows the end of a body of unknown length only by
    // the close.
    const bool endsByClose =
        exchange_->request.version < 11 && exchange_->writer.bodySize() == BodySource::unknownSize;
    return parser_ && parser_->keepAlive() && !server_.shuttingDown && !endsByClose &&
           !equalsIgnoreCase(exchange_->writer.headers().get("Connection"), "close");
  }

  void waitForRequest();
  // Reads a request that is already waiting and goes on with it; false,
  // with nothing done, when none has come yet.
  bool takeWaitingRequest();
  // Waits, with no buffer, until the client sends the next request or the
  // idle time runs out: in the server's set of idle connections, or with a
  // readiness wait of its own where the socket could not join the set.
  void awaitRequest(Clock::time_point idleDeadline);
  void stopWatchingIdle();
  void readHeader();
  // Feeds the parser what is buffered, else reads more, until the head is
  // complete; the buffer it holds meanwhile counts against the server's
  // bound on unfinished header blocks.
  void continueHeader();
  void chargeHeader(std::size_t bytes);
  // Drops the empty lines a client may send before a request line; false
  // while none of the request line has come (nothing buffered, or a lone
  // CR that may begin another empty line).
  bool skipEmptyLines();
  // Whether the request line the parser refused for its version names a
  // well-formed version other than 1.0 and 1.1.
  bool namesAnotherVersion() const;
  void onHeader(beast::error_code ec);
  void rejectRequest(int status, std::string_view message);
  void dispatch();
  // Runs a handler or guard chain, turning anything it throws into a 500.
  void runHandler(const Handler &handler);
  // Whether the whole body is in the buffer already (or there is none), so
  // that reading it cannot wait.
  bool bodyIsBuffered() const;
  // An admitted blocking request: its quick stage or a worker.
  void runAdmitted(Router::Match match);
  // Reads the body of an admitted blocking request on the I/O thread, up to
  // the bounds of one request and of all, so that a slow sender holds no
  // worker while its bytes trickle in; then runs it (runAdmitted).
  void readAhead(Router::Match match);
  bool readsAhead() const;
  void chargeBody(std::size_t bytes);
  // The handler is done with the bytes read ahead.
  void dropReadAhead();
  // On the I/O thread: the route's quick stage, then a worker for what it
  // leaves, if anything.
  void runQuickStage(const Router::QuickStage &quick);
  // Runs run(writer, request) with deferReply offered and anything thrown
  // turned into a 500 (unless the writer was already handed on). Returns
  // self when the reply is complete now; null when its owner hands it back,
  // and then self is given up.
  template <typename Run>
  std::shared_ptr<Connection> runWithDeferral(Run run, std::shared_ptr<Connection> self);
  // Hands an admitted request to a worker, or answers 503 when none takes
  // it within the queue timeout.
  void queueHandler(const Handler *handler);
  void answerBusy();
  void finish();
  // Off the I/O thread, once the reply is complete (after the handler, or
  // after a deferred reply's finish): sends what the socket takes at once
  // and posts the rest to the I/O thread.
  static void handBack(std::shared_ptr<Connection> self);
  // Called on the worker after the handler: sends the reply straight away
  // when it can; returns the bytes sent, 0 when the I/O side must do it all.
  std::size_t writeFromWorker();
  // On the I/O thread: writes what writeFromWorker left, then carries on.
  void writeRest(std::size_t sent);
  void afterReply(beast::error_code ec, bool keepAlive, bool largeReply);
  // What the client has yet to send of the length it announced, beyond the
  // bytes already buffered; 0 when the length is not known.
  std::uint64_t unsentAnnouncedBytes() const;
  void discardBody(std::size_t discarded);
  // Gives the parser the buffered bytes it has not yet refused as too few:
  // after need_more it must see more input, never the same bytes again.
  beast::error_code putBuffered();
  // Whether the body's framing still unparsed in the buffer (a chunk line,
  // trailers) has reached the limit of a head, alone or with the unfinished
  // heads of every connection: no more of it is read.
  bool framingTooLong();
  void writeReply(bool keepAlive);
  // After the head: the body the writer's source makes, piece by piece,
  // waiting for it while its bytes are still on their way.
  void writeStreamedBody(bool keepAlive, bool largeReply);
  // Waits until the body source has more, or ends the body when it has not.
  void waitForPieces(bool keepAlive, bool largeReply);
  void endStreamedBody(bool keepAlive, bool largeReply);
  // unsent: the bytes of its body that the client announced and has not
  // yet sent, which it means to send before it reads our reply.
  void lingerAndClose(std::uint64_t unsent = 0);
  void drain(std::shared_ptr<std::array<char, 4096>> scratch, Clock::time_point until,
             std::uint64_t total, std::uint64_t limit);
  void closeNow();
  void setActive(bool active);

  class Deferred;

  // The socket operations, each bounded by a deadline. Past it the socket
  // is closed, as Beast's timed stream does, and the operation completes
  // with beast::error::timeout.
  template <typename Buffers, typename Done>
  void readSomeBy(Clock::time_point deadline, const Buffers &into, Done done);
  template <typename Buffers, typename Done>
  void writeBy(Clock::time_point deadline, const Buffers &pieces, Done done);
  template <typename Done> void waitReadableBy(Clock::time_point deadline, Done done);
  void onDeadline();
  beast::error_code outcome(beast::error_code ec) const {
    return timedOut_ && ec ? beast::error_code(beast::error::timeout) : ec;
  }
  // Sends what the socket takes at once of the reply's pieces, or of up to
  // three buffers; 0 when it takes nothing.
  std::size_t sendNow();
  std::size_t sendPieces(const asio::const_buffer *buffers, std::size_t count);

  template <typename Done> void readBodyOnIOThread(char *data, std::size_t size, Done done);

  Server::Impl &server_;
  Socket socket_;
  Deadline deadline_;
  beast::basic_flat_buffer<ReadBufferAllocator<char>> buffer_;
  // Allocated per request, so an idle connection does not carry it.
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<Exchange> exchange_;
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  bool active_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool closed_ = false;
  bool timedOut_ = false;
  bool idleWatched_ = false;     // the socket is in the server's idle set
  bool idleWaiting_ = false;     // waits there for the next request
  bool idleReadable_ = false;    // an event came while it was busy
  unsigned pendingOps_ = 0;      // socket operations in flight
  bool replyKeepAlive_ = false;  // decided by writeFromWorker
  bool parserWantsMore_ = false; // the buffered bytes were too few to parse
  bool headBegun_ = false;       // a byte of the request line has come
  bool skippedLines_ = false;    // empty lines came before it
  bool reading_ = false;         // a read of the socket is pending
  std::size_t headerCharge_ = 0; // counted in server_.pendingHeaderBytes
  std::size_t bodyCharge_ = 0;   // counted in server_.pendingBodyBytes
  // How a read met the end of the client's stream. The reactor reads again
  // only after the socket's next readiness edge, and after the end none
  // comes: a later read would wait for its deadline, so it ends so at once.
  beast::error_code readEnd_;
};

template <typename Buffers, typename Done>
void Connection::readSomeBy(Clock::time_point deadline, const Buffers &into, Done done) {
  if (readEnd_) {
    asio::post(server_.ioc, [self = shared_from_this(), done = std::move(done)]() mutable {
      done(self->readEnd_, 0);
    });
    return;
  }
  deadline_.set(deadline, *this);
  ++pendingOps_;
  reading_ = true;
  socket_.async_read_some(into, [self = shared_from_this(), done = std::move(done)](
                                    beast::error_code ec, std::size_t n) mutable {
    --self->pendingOps_;
    self->reading_ = false;
    if (ec == asio::error::eof || ec == asio::error::connection_reset)
      self->readEnd_ = ec;
    done(self->outcome(ec), n);
  });
}

template <typename Buffers, typename Done>
void Connection::writeBy(Clock::time_point deadline, const Buffers &pieces, Done done) {
  deadline_.set(deadline, *this);
  ++pendingOps_;
  // Each send offers the socket everything left: the default condition
  // would cut it into 64 KiB sends, each a system call and a trip through
  // the reactor of its own, for a reply of megabytes.
  const auto offerAll = [](beast::error_code ec, std::size_t) -> std::size_t {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  };
  asio::async_write(socket_, pieces, offerAll,
                    [self = shared_from_this(), done = std::move(done)](beast::error_code ec,
                                                                        std::size_t n) mutable {
                      --self->pendingOps_;
                      done(self->outcome(ec), n);
                    });
}

template <typename Done> void Connection::waitReadableBy(Clock::time_point deadline, Done done) {
  deadline_.set(deadline, *this);
  ++pendingOps_;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), done = std::move(done)](
                                                 beast::error_code ec) mutable {
    --self->pendingOps_;
    done(self->outcome(ec));
  });
}

} // namespace platform
