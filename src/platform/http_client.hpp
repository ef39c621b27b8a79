#pragma once

// The outgoing HTTP client: libcurl, loaded on the first call that needs it
// so that an idle agent never maps it (nor the TLS, HTTP/2 and other
// libraries it pulls in). Curl stays behind this header.

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Loads libcurl and initialises it, once per process and thread-safely.
// Later calls give the first outcome again.
Result<void> loadHttpClient();

// Whether libcurl is already loaded and initialised, answered without
// waiting: a thread that must not block asks this before it calls anything
// that would load it.
bool isHttpClientLoaded();

// A URL as the client's own parser reads it; the same object is handed to
// the transfer, so what was examined is what gets connected.
class ParsedURL {
public:
  // Fails with the parser's message, also when libcurl cannot be loaded.
  static Result<ParsedURL> parse(const std::string &text);

  ParsedURL(ParsedURL &&other) noexcept;
  ParsedURL &operator=(ParsedURL &&other) noexcept;
  ~ParsedURL();

  // The scheme in lower case.
  std::string scheme() const;
  // The host with percent-escapes decoded; an IPv6 literal keeps its
  // brackets and loses its zone. Empty when the URL has none.
  std::string host() const;

  void *handle() const { return handle_; }

private:
  explicit ParsedURL(void *handle) : handle_(handle) {}
  void *handle_ = nullptr;
};

// Judges the numeric "host:port" (IPv6 in brackets) of every connection
// before it is made; an error refuses it and becomes the transfer's error.
using ConnectCheck =
    std::function<Result<void>(std::string_view network, std::string_view address)>;

// Where the body of an answer goes when it is handed on while it arrives:
// each piece as it comes, on the client's thread. False stops the reading
// and drops the connection, as a broken one would.
using HttpClientBodySink = std::function<bool(std::string_view piece)>;

// Asked once, on the client's thread, when the first body bytes of an
// answer arrive whose length is announced exactly (one Content-Length, no
// transfer coding, nothing to decode) and below the body limit, with that
// length. A sink it returns takes the body from then on, and never more
// than the announced length.
using HttpClientStreamStart = std::function<HttpClientBodySink(std::uint64_t length)>;

struct HttpClientRequest {
  std::string method;             // a valid token, sent exactly so
  const ParsedURL *url = nullptr; // never null; valid until the call is done
  // Sent as given, but for the blanks and tabs around a value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body; // none: no body
  // Ask for gzip, and decode the answer when it is gzip (that encoding
  // alone). Otherwise, and for every other encoding, the body is passed on
  // exactly as received.
  bool requestCompression = false;
  std::string proxy;   // empty: connect directly
  std::string noProxy; // hosts that bypass the proxy, comma-separated
  ConnectCheck connectCheck;
  // Reading stops, and the connection is dropped, as soon as this many
  // body bytes are held.
  std::uint64_t maxBodyBytes = 0;
  // Null: the body is kept whole in the response.
  HttpClientStreamStart streamBody;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  std::chrono::milliseconds expectContinueTimeout{1000};
  std::chrono::seconds keepAlivePeriod{30};
  std::chrono::seconds idleConnectionTimeout{90};
  long maxIdleConnections = 100;
};

struct HttpClientResponse {
  // False when no final answer arrived; error then says why.
  bool answered = false;
  std::string error;
  // From the send to the arrival of the headers, or to the failure.
  std::chrono::milliseconds headerTime{0};
  int statusCode = 0;
  std::string statusLine; // after the protocol version, as received
  bool http2 = false;
  std::vector<std::pair<std::string, std::string>> headers; // in order received
  bool decoded = false;                                     // the client undid the gzip encoding
  std::string body; // the raw (or gunzipped) bytes, at most maxBodyBytes; empty when streamed
  std::uint64_t bodyBytes = 0; // how many body bytes were read, kept or streamed
  bool limitReached = false;   // reading stopped at maxBodyBytes
  bool bodyFailed = false;     // reading failed part-way (timeout, broken connection)
};

using HttpClientDone = std::function<void(HttpClientResponse)>;

// Sends one request on a connection of its own, that no other request
// shares or reuses, and reads the answer. Returns at once: every call runs
// on the client's one thread, which waits on all of them together, and
// done is called there once with the outcome (so it must not block).
// Redirects are not followed, no cookies are kept, only http and https are
// spoken, certificates are verified against the system's roots.
void startHttpRequest(HttpClientRequest request, HttpClientDone done);

} // namespace platform
