// Reading a request body on demand: from a worker, through the I/O thread,
// with 100 Continue sent before the first read; and the discarding of an
// unread rest before the next request.

#include "platform/http/connection.hpp"

#include <future>
#include <thread>

namespace platform {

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

} // namespace platform
