#pragma once

// The wire form of a reply: status line, headers with Date, Content-Length
// and Connection decided here, and the body inline when it is small.
// Internal to the HTTP layer.

#include "platform/http/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The IMF-fixdate form of a Date header ("Sun, 06 Nov 1994 08:49:37 GMT")
// for whole seconds since the Unix epoch, from 1970 to the end of 9999.
std::string formatHTTPDate(std::int64_t unixSeconds);

// Inline, as the next: a reply asks them several times on its way out.
inline bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

// Whether the reply carries a body: not for 1xx, 204, 304 or a HEAD request.
// The method is compared as a view, whose test of the length comes first (a
// string's compare with a literal compares bytes first).
inline bool sendsBody(const ResponseWriter &w, const Request *req) {
  return bodyAllowedForStatus(w.status()) &&
         !(req != nullptr && std::string_view(req->method) == "HEAD");
}

// Whether the body goes out in chunks: a body still being made has no
// length yet, and HTTP/1.1 can frame it so (an HTTP/1.0 client knows its
// end only by the close).
bool sendsChunked(const ResponseWriter &w, unsigned version);

// Small bodies go out with the head in one piece; large ones are written
// from where the handler left them rather than copied.
bool sendsBodyInline(const ResponseWriter &w, const Request *req);

// The status line and headers of a reply, with the body when it is small.
// req is null when the request line could not be read.
std::string serializeHead(const ResponseWriter &w, const Request *req, unsigned version,
                          bool keepAlive);

} // namespace platform
