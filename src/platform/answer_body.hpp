#pragma once

// The body of a target's answer as the client keeps it: under the body
// limit, and with gzip undone when it decodes. Kept apart from the client
// library so that any bytes a target sends can be fed to it directly.

#include "platform/http_client.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// zlib's inflate calls, as the caller resolved them: the client takes them
// from the library it loads at run time.
struct ZlibAPI {
  int (*startGunzip)(z_streamp, int, const char *, int);
  int (*inflateSome)(z_streamp, int);
  int (*inflateRestart)(z_streamp);
  int (*inflateFinish)(z_streamp);
};

// Appends to response.body what fits under maxBodyBytes and counts it in
// bodyBytes; false once the body holds maxBodyBytes (limitReached is then
// set), which ends the transfer there and then.
bool keepAnswerBody(HttpClientResponse &response, std::uint64_t maxBodyBytes, const char *data,
                    std::size_t n);

// Decodes one piece of a gzip body with z (set up for gzip) and keeps what
// comes out as keepAnswerBody does. A body may be a series of members. False
// at the limit or at a broken spot, after keeping what came out before it.
bool gunzipAnswerBody(z_stream &z, const ZlibAPI &zlib, HttpClientResponse &response,
                      std::uint64_t maxBodyBytes, const char *data, std::size_t n);

} // namespace platform
