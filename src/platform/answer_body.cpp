#include "platform/answer_body.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace platform {

namespace {

// A body whose length was not announced (chunked, or gunzipped) grows in
// doubling steps while it is small. Past this it takes room for the whole
// limit at once: doubling a body of megabytes copies it again at every
// step, holds the old and new copies together for a moment, and its heap
// is given back and faulted in anew by every such call. The room is only
// reserved; its pages are taken as bytes arrive.
constexpr std::size_t wholeRoomAfter = 1024 * 1024;

} // namespace

bool keepAnswerBody(HttpClientResponse &response, std::uint64_t maxBodyBytes, const char *data,
                    std::size_t n) {
  std::string &body = response.body;
  const std::uint64_t room = maxBodyBytes - std::min<std::uint64_t>(maxBodyBytes, body.size());
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  if (body.size() + kept > body.capacity() && body.size() + kept > wholeRoomAfter) {
    body.reserve(static_cast<std::size_t>(maxBodyBytes));
    adviseHugePages(body.data(), body.capacity());
  }
  body.append(data, kept);
  response.bodyBytes = body.size();
  if (body.size() >= maxBodyBytes) {
    response.limitReached = true;
    return false;
  }
  return true;
}

bool gunzipAnswerBody(z_stream &z, const ZlibAPI &zlib, HttpClientResponse &response,
                      std::uint64_t maxBodyBytes, const char *data, std::size_t n) {
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
  z.avail_in = static_cast<uInt>(n);
  std::array<char, 64 * 1024> out;
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = zlib.inflateSome(&z, Z_NO_FLUSH);
    // What came out before a broken spot (or a bad checksum) is the body
    // read so far, so it is kept before the failure ends the call.
    const std::size_t made = out.size() - z.avail_out;
    if (made > 0 && !keepAnswerBody(response, maxBodyBytes, out.data(), made))
      return false;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return false;
    // A gzip body is a series of members: the next one, in this piece or a
    // later one, continues the body.
    if (rc == Z_STREAM_END && zlib.inflateRestart(&z) != Z_OK)
      return false;
    if (made == 0 && rc == Z_BUF_ERROR)
      break;
  }
  return true;
}

} // namespace platform
