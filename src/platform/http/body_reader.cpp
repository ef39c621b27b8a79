// Reading a request body: ahead of a blocking handler on the I/O thread,
// then on demand from its worker, through the I/O thread, with 100 Continue
// sent before the first read; and the discarding of an unread rest before
// the next request.

#include "platform/http/connection.hpp"

#include <cstring>
#include <future>
#include <thread>

namespace platform {

namespace {

constexpr std::size_t bodyReadBytes = 16 * 1024;

std::string bodyErrorText(beast::error_code ec) {
  if (ec == beast::error::timeout)
    return "i/o timeout";
  if (ec == http::error::partial_message || ec == asio::error::eof)
    return "unexpected EOF";
  return ec.message();
}

// A LF not preceded by CR within the bytes (the first byte has nothing
// before it here: the parser takes lines only with their CRLF).
bool holdsLoneLF(asio::const_buffer bytes) {
  const std::string_view text(static_cast<const char *>(bytes.data()), bytes.size());
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r')
      return true;
  }
  return false;
}

} // namespace

beast::error_code Connection::putBuffered() {
  // Beast's parser expects more bytes after need_more than it saw the time
  // before (its chunk parser asserts so): bytes it refused as too few wait
  // in the buffer until reads add enough to them (RequestParser::mayRetry).
  while (buffer_.size() > 0 && !parserWantsMore_ && !parser_->is_done()) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      // Left unread is the start of a chunk line or of the trailer section,
      // which Beast ends only at CRLF. A line ended by a lone LF would
      // wait for a CR that never comes, until the read deadline: no chunk
      // line or trailer field may hold a LF, so the framing is broken now.
      if (holdsLoneLF(buffer_.data()))
        return http::error::bad_chunk;
      parserWantsMore_ = true;
      break;
    }
    if (ec == http::error::need_buffer)
      break;
    if (ec)
      return ec;
    if (used == 0)
      break;
  }
  return {};
}

bool Connection::framingTooLong() {
  // With nothing taken, every buffered byte is framing the parser found
  // incomplete: a chunk line or a trailer section. A client that never ends
  // one would otherwise grow the buffer until the read deadline; many such
  // clients share the limit of unfinished heads, as they are no different.
  chargeHeader(buffer_.size() == 0 ? 0 : buffer_.capacity());
  return buffer_.size() >= server_.config.maxHeaderBytes ||
         server_.pendingHeaderBytes > server_.config.maxPendingHeaderBytes;
}

void Connection::discardBody(std::size_t discarded) {
  auto scratch = std::make_shared<std::array<char, 8192>>();
  for (;;) {
    if (parser_->is_done()) {
      writeReply(!server_.shuttingDown);
      return;
    }
    if (discarded > maxDiscardBytes || Clock::now() >= readDeadline_) {
      writeReply(false);
      return;
    }
    parser_->offer(scratch->data(), scratch->size());
    if (putBuffered()) {
      writeReply(false);
      return;
    }
    if (parser_->taken() == 0 && !parser_->is_done())
      break;
    discarded += parser_->taken();
  }
  if (framingTooLong()) {
    writeReply(false);
    return;
  }
  readSomeBy(readDeadline_, buffer_.prepare(bodyReadBytes),
             [this, discarded](beast::error_code ec, std::size_t n) {
               buffer_.commit(n);
               if (ec) {
                 writeReply(false);
                 return;
               }
               parserWantsMore_ = !parser_->mayRetry(buffer_.size());
               discardBody(discarded);
             });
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
    writeBy(writeDeadline_, asio::buffer(continueLine.data(), continueLine.size()),
            [this, data, size, done](beast::error_code ec, std::size_t) mutable {
              if (ec) {
                done(Result<std::size_t>(makeError(ec.message())));
                return;
              }
              readBodyOnIOThread(data, size, std::move(done));
            });
    return;
  }
  parser_->offer(data, size);
  if (const auto ec = putBuffered()) {
    done(Result<std::size_t>(makeError(bodyErrorText(ec))));
    return;
  }
  // Chunk framing can be consumed without a body byte; then read on.
  if (parser_->taken() > 0 || parser_->is_done()) {
    done(Result<std::size_t>(parser_->taken()));
    return;
  }
  if (framingTooLong()) {
    done(Result<std::size_t>(makeError("chunked body framing too long")));
    return;
  }
  readSomeBy(readDeadline_, buffer_.prepare(bodyReadBytes),
             [this, data, size, done](beast::error_code ec, std::size_t n) mutable {
               buffer_.commit(n);
               if (ec) {
                 done(Result<std::size_t>(makeError(bodyErrorText(ec))));
                 return;
               }
               parserWantsMore_ = !parser_->mayRetry(buffer_.size());
               readBodyOnIOThread(data, size, std::move(done));
             });
}

bool Connection::readsAhead() const {
  if (parser_->is_done())
    return false;
  const auto rest = parser_->content_length_remaining();
  // A body that came with its head is read by the worker without waiting.
  if (rest && *rest <= buffer_.size() && !expectContinue_)
    return false;
  // A client asking before it sends more than we would read ahead gets
  // "100 Continue" only from a handler that reads the body, so a refusal
  // still costs it no upload.
  return !(expectContinue_ && rest && *rest > server_.config.maxReadAheadBytes);
}

void Connection::readAhead(Router::Match match) {
  Exchange &ex = *exchange_;
  std::vector<char> &ahead = ex.readAhead;
  const std::size_t have = ahead.size();
  // Past what the route reads, the rest may never come.
  const std::size_t cap = std::min(server_.config.maxReadAheadBytes, match.bodyBytes);
  if (parser_->is_done() || have >= cap) {
    ex.request.body = std::shared_ptr<BodyReader>(shared_from_this(), this);
    runAdmitted(match);
    return;
  }
  if (ahead.capacity() == have) {
    // Grown by doubling, so a slow sender holds little, and only as the
    // bodies read ahead of every connection together may hold it.
    const std::size_t grown = std::min(cap, std::max(bodyReadBytes, 2 * have));
    if (server_.pendingBodyBytes.load() - bodyCharge_ + grown >
        server_.config.maxPendingBodyBytes) {
      ex.request.body = std::shared_ptr<BodyReader>(shared_from_this(), this);
      runAdmitted(match);
      return;
    }
    ahead.reserve(grown);
    chargeBody(ahead.capacity());
  }
  ahead.resize(ahead.capacity());
  readBodyOnIOThread(ahead.data() + have, ahead.size() - have,
                     [self = shared_from_this(), match, have](Result<std::size_t> read) {
                       Connection &c = *self;
                       if (c.closed_) {
                         c.finish();
                         return;
                       }
                       Exchange &rex = *c.exchange_;
                       rex.readAhead.resize(have + (read.ok() ? *read : 0));
                       if (!read.ok()) {
                         // The handler meets the error after the bytes that
                         // came, as it would have reading them itself.
                         rex.readAheadError = read.error();
                         rex.request.body = std::shared_ptr<BodyReader>(self, &c);
                         c.runAdmitted(match);
                         return;
                       }
                       c.readAhead(match);
                     });
}

void Connection::chargeBody(std::size_t bytes) {
  // Only the thread that owns the exchange changes its own charge.
  server_.pendingBodyBytes += bytes;
  server_.pendingBodyBytes -= bodyCharge_;
  bodyCharge_ = bytes;
}

void Connection::dropReadAhead() {
  if (exchange_) {
    std::vector<char>().swap(exchange_->readAhead);
    exchange_->readAheadTaken = 0;
  }
  chargeBody(0);
}

Result<std::size_t> Connection::readSome(char *data, std::size_t size) {
  // What was read ahead comes first; past it, the error that ended that
  // read, if any, and otherwise the rest as it comes. The handler owns the
  // exchange while it runs, so this needs no lock.
  if (size > 0 && exchange_) {
    Exchange &ex = *exchange_;
    const std::size_t ready = ex.readAhead.size() - ex.readAheadTaken;
    if (ready > 0) {
      const std::size_t n = std::min(size, ready);
      std::memcpy(data, ex.readAhead.data() + ex.readAheadTaken, n);
      ex.readAheadTaken += n;
      return n;
    }
    if (ex.readAheadError)
      return makeError(*ex.readAheadError);
  }
  // Bytes that arrived with the headers are taken here, without a round
  // trip through the I/O thread: while the handler runs no operation of
  // this connection is pending, so nothing else touches the parser or the
  // buffer, and the hand-over to a worker ordered the accesses.
  if (parser_ && !parser_->is_done() && size > 0 && !(expectContinue_ && !sentContinue_)) {
    parser_->offer(data, size);
    if (const auto ec = putBuffered())
      return makeError(bodyErrorText(ec));
    if (parser_->taken() > 0 || parser_->is_done())
      return parser_->taken();
  }
  // Handlers on the I/O thread must not wait for it. A quick stage runs
  // only when the whole body is buffered, so it gets here at the end.
  if (std::this_thread::get_id() == server_.ioThread) {
    if (parser_ && (parser_->is_done() || size == 0))
      return std::size_t{0};
    return makeError("request body read from the I/O thread");
  }
  std::promise<Result<std::size_t>> promise;
  auto future = promise.get_future();
  asio::post(server_.ioc, [self = shared_from_this(), data, size, &promise] {
    self->readBodyOnIOThread(
        data, size, [&promise](Result<std::size_t> r) { promise.set_value(std::move(r)); });
  });
  return future.get();
}

} // namespace platform
