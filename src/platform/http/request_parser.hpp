#pragma once

// Reading a request: the head straight into our Request, the body into
// the buffer a handler offers, and the request target into path, query and
// host. Internal to the HTTP layer.

#include "platform/http/recycled.hpp"
#include "platform/http/types.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform {

// Splits a request target into path, query and, for the absolute form, the
// host of its authority. Fails for targets a server cannot route.
bool parseTarget(std::string_view target, Request &r);

// Parses a request straight into our Request: no per-field limits beyond
// the whole-header limit (Beast's own field container refuses values over
// 64 KiB, and one browser Cookie line can be longer), and the body goes
// directly into the buffer the handler offers.
class RequestParser : public boost::beast::http::basic_parser<true>,
                      public Recycled<RequestParser> {
public:
  explicit RequestParser(Request &request) : request_(request) {}

  // Where the next body bytes go; the parser stops with need_buffer when full.
  void offer(char *data, std::size_t size) {
    data_ = data;
    size_ = size;
    taken_ = 0;
  }
  std::size_t taken() const { return taken_; }

  // Whether the connection may carry another request after this one.
  // Beast lets an HTTP/1.0 request's "keep-alive" outweigh a "close" beside
  // it; "close" wins. A transfer coding in an HTTP/1.0 request is framing
  // that version does not have, which another reader of the same bytes
  // may take differently, so nothing after such a request is trusted.
  bool keepAlive() const {
    return keep_alive() && !closeAsked_ && !(request_.version < 11 && transferCoded_);
  }

  // Whether bytes refused as too few (need_more) may be given again now that
  // the buffer holds this many. Beast's chunk parser asserts that a last
  // chunk it refused ("0\r\n") comes back with at least two more bytes, so
  // in a chunked body a rest shorter than the shortest last chunk
  // ("0\r\n\r\n") waits for more input: it could complete nothing anyway.
  bool mayRetry(std::size_t buffered) const {
    constexpr std::size_t shortestLastChunk = 5;
    return !(is_header_done() && chunked() && buffered < shortestLastChunk);
  }

private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code &) override {
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code &) override {}
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code &) override {
    // Trailer fields come after the guards and the handler have judged the
    // head; they never become request headers.
    if (is_header_done())
      return;
    request_.headers.add(name, value);
    namespace http = boost::beast::http;
    if (field == http::field::connection || field == http::field::proxy_connection) {
      for (const auto option : http::opt_token_list{value})
        closeAsked_ = closeAsked_ || boost::beast::iequals(option, "close");
    }
    if (field == http::field::transfer_encoding)
      transferCoded_ = true;
  }
  void on_header_impl(boost::beast::error_code &) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t> &,
                         boost::beast::error_code &) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code &ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code &) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code &ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code &) override {}

  std::size_t take(boost::beast::string_view body, boost::beast::error_code &ec) {
    if (size_ == 0) {
      ec = boost::beast::http::error::need_buffer;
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
  bool closeAsked_ = false;
  bool transferCoded_ = false;
};

} // namespace platform
