// Sending a reply: at once when the socket takes it (from the worker that
// ran the handler, or on the I/O thread), the rest asynchronously; and the
// linger before a connection closes.

#include "platform/http/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <charconv>

namespace platform {

namespace {

// The most pieces of a streamed body sent in one run on the I/O thread
// before the other connections get their turn: the proxy's pieces hold
// 64 KiB of body each, so a run stays around a millisecond.
constexpr int streamedPiecesPerTurn = 4;

} // namespace

std::size_t Connection::sendPieces(const asio::const_buffer *buffers, std::size_t count) {
  iovec pieces[3];
  count = std::min<std::size_t>(count, 3);
  for (std::size_t i = 0; i < count; ++i)
    pieces[i] = {const_cast<void *>(buffers[i].data()), buffers[i].size()};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t Connection::sendNow() {
  const auto replyPieces = exchange_->replyPieces();
  return sendPieces(replyPieces.data(), replyPieces.size());
}

std::size_t Connection::writeFromWorker() {
  // Only the plain case: a body left unread needs the I/O side's decision
  // (drop it or close), and a late reply is dropped there too.
  if (!parser_ || !parser_->is_done() || Clock::now() >= writeDeadline_)
    return 0;
  Exchange &ex = *exchange_;
  if (ex.writer.source() != nullptr)
    return 0;
  const bool keepAlive = replyKeepsAlive();
  ex.out = serializeHead(ex.writer, &ex.request, ex.request.version, keepAlive);
  // While the handler ran nothing of this connection was pending on the
  // I/O thread, so the worker may send on the socket itself: the reply
  // leaves without waiting for the I/O thread to wake up. What the socket
  // does not take at once is written by the I/O thread.
  const std::size_t sent = sendNow();
  if (sent > 0)
    replyKeepAlive_ = keepAlive;
  return sent;
}

void Connection::writeRest(std::size_t sent) {
  Exchange &ex = *exchange_;
  ex.request.body.reset();
  dropReadAhead();
  auto pieces = ex.replyPieces();
  const std::size_t total = pieces[0].size() + pieces[1].size();
  // Skip what was already sent.
  std::size_t skip = std::min(sent, total);
  for (auto &piece : pieces) {
    const std::size_t drop = std::min(skip, piece.size());
    piece += drop;
    skip -= drop;
  }
  const bool largeReply = ex.writer.bodySize() > largeReplyBytes;
  const bool streamed = ex.writer.source() != nullptr && sendsBody(ex.writer, &ex.request);
  const auto then = [this, keepAlive = replyKeepAlive_, largeReply, streamed](beast::error_code ec,
                                                                              std::size_t) {
    if (!ec && streamed) {
      writeStreamedBody(keepAlive, largeReply);
      return;
    }
    afterReply(ec, keepAlive, largeReply);
  };
  if (pieces[0].size() + pieces[1].size() == 0) {
    then(beast::error_code(), 0);
    return;
  }
  writeBy(writeDeadline_, pieces, then);
}

void Connection::writeStreamedBody(bool keepAlive, bool largeReply) {
  Exchange &ex = *exchange_;
  BodySource &source = *ex.writer.source();
  const bool chunked = sendsChunked(ex.writer, ex.request.version);
  for (int turn = 0;; ++turn) {
    // Each piece is made only when the one before it has gone, so the reply
    // is never held whole.
    const std::string_view piece = source.next();
    if (piece.empty()) {
      waitForPieces(keepAlive, largeReply);
      return;
    }
    std::array<asio::const_buffer, 3> chunk{asio::buffer(piece.data(), piece.size())};
    std::size_t count = 1;
    if (chunked) {
      char *cursor = ex.chunkHead.data();
      cursor = std::to_chars(cursor, cursor + 16, piece.size(), 16).ptr;
      *cursor++ = '\r';
      *cursor++ = '\n';
      const auto headSize = static_cast<std::size_t>(cursor - ex.chunkHead.data());
      chunk = {asio::buffer(ex.chunkHead.data(), headSize), chunk[0], asio::buffer("\r\n", 2)};
      count = 3;
    }
    // A reader that keeps up leaves room in the socket for a whole piece:
    // sent here, it costs no write operation and no trip through the
    // reactor, which would otherwise come once per piece. Past the write
    // deadline the write operation's timer decides.
    std::size_t sent = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
      total += chunk[i].size();
    if (Clock::now() < writeDeadline_)
      sent = sendPieces(chunk.data(), count);
    if (sent == total) {
      if (turn + 1 < streamedPiecesPerTurn)
        continue;
      // Other connections on this thread get their turn between runs of
      // pieces.
      asio::post(server_.ioc, [self = shared_from_this(), keepAlive, largeReply] {
        if (self->closed_) {
          self->afterReply(asio::error::operation_aborted, keepAlive, largeReply);
          return;
        }
        self->writeStreamedBody(keepAlive, largeReply);
      });
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t drop = std::min(sent, chunk[i].size());
      chunk[i] += drop;
      sent -= drop;
    }
    const auto then = [this, keepAlive, largeReply](beast::error_code ec, std::size_t) {
      if (ec) {
        afterReply(ec, keepAlive, largeReply);
        return;
      }
      writeStreamedBody(keepAlive, largeReply);
    };
    writeBy(writeDeadline_, chunk, then);
    return;
  }
}

void Connection::waitForPieces(bool keepAlive, bool largeReply) {
  BodySource &source = *exchange_->writer.source();
  // The wake-up passes its reference on to the I/O thread: whoever called
  // it may drop it later, when the server may be gone.
  const bool more =
      source.waitForMore([self = shared_from_this(), keepAlive, largeReply]() mutable {
        auto &ioc = self->server_.ioc;
        asio::post(ioc, [self = std::move(self), keepAlive, largeReply] {
          // Shutdown may have closed the connection meanwhile.
          if (self->closed_) {
            self->afterReply(asio::error::operation_aborted, keepAlive, largeReply);
            return;
          }
          self->writeStreamedBody(keepAlive, largeReply);
        });
      });
  if (more)
    return;
  if (source.failed())
    afterReply(asio::error::connection_aborted, keepAlive, largeReply);
  else
    endStreamedBody(keepAlive, largeReply);
}

void Connection::endStreamedBody(bool keepAlive, bool largeReply) {
  if (!sendsChunked(exchange_->writer, exchange_->request.version)) {
    afterReply(beast::error_code(), keepAlive, largeReply);
    return;
  }
  writeBy(writeDeadline_, asio::buffer("0\r\n\r\n", 5),
          [this, keepAlive, largeReply](beast::error_code ec, std::size_t) {
            afterReply(ec, keepAlive, largeReply);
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
  replyKeepAlive_ = keepAlive;
  // A small reply nearly always fits the socket's buffer: sent here, it
  // costs no write operation and no second pass through the reactor.
  writeRest(sendNow());
}

void Connection::lingerAndClose(std::uint64_t unsent) {
  setActive(false);
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // Draining reads into a scratch block of its own and may last until the
  // read deadline: the request's buffer, which a large head grew, goes now.
  buffer_.clear();
  buffer_.shrink_to_fit();
  Clock::time_point until = Clock::now() + lingerTime;
  std::uint64_t limit = maxDiscardBytes;
  // A browser still sending a large body reads our reply only once its
  // upload is done, and drops a success reply to an upload cut short: what
  // it announced is read to its end, within the request's read deadline, so
  // it does not take an answered call for a failed one. So is a small rest
  // that comes slowly.
  if (unsent > 0) {
    until = std::max(until, readDeadline_);
    limit = std::max(limit, unsent);
  }
  drain(std::make_shared<std::array<char, 4096>>(), until, 0, limit);
}

void Connection::drain(std::shared_ptr<std::array<char, 4096>> scratch, Clock::time_point until,
                       std::uint64_t total, std::uint64_t limit) {
  readSomeBy(until, asio::buffer(*scratch),
             [this, scratch, until, total, limit](beast::error_code ec, std::size_t n) {
               if (ec || total + n > limit) {
                 closeNow();
                 return;
               }
               drain(scratch, until, total + n, limit);
             });
}

} // namespace platform
