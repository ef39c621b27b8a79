// A target's answer as the client reads it: the header lines, then the
// rest as a gzip body. Invariants: the status code is 0..999, every value
// is trimmed of blanks and tabs, there are never more headers than lines,
// a status line leaves no header from before it, and the decoded body
// never holds more than the limit + 1 bytes the proxy gives the client.

#include "platform/answer_body.hpp"
#include "platform/answer_head.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool startsLikeStatusLine(std::string_view line) {
  return line.size() >= 5 && (line[0] | 0x20) == 'h' && (line[1] | 0x20) == 't' &&
         (line[2] | 0x20) == 't' && (line[3] | 0x20) == 'p' && line[4] == '/';
}

void checkHead(const platform::HttpClientResponse &r, std::size_t lines) {
  if (r.statusCode < 0 || r.statusCode > 999 || r.headers.size() > lines)
    std::abort();
  for (const auto &[name, value] : r.headers) {
    if (!value.empty() && (isBlank(value.front()) || isBlank(value.back())))
      std::abort();
  }
}

// Decodes the body in pieces of the given size, as curl hands them over.
void checkGunzip(std::string_view body, std::size_t piece, std::uint64_t limit) {
  const platform::ZlibAPI zlib{&inflateInit2_, &inflate, &inflateReset, &inflateEnd};
  z_stream z{};
  if (zlib.startGunzip(&z, 16 + MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) !=
      Z_OK)
    return;
  platform::HttpClientResponse r;
  const std::uint64_t maxBodyBytes = limit + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    const bool more =
        platform::gunzipAnswerBody(z, zlib, r, maxBodyBytes, part.data(), part.size());
    if (r.body.size() > maxBodyBytes || r.bodyBytes != r.body.size() ||
        r.limitReached != (r.body.size() >= maxBodyBytes) || (r.limitReached && more))
      std::abort();
    if (!more)
      break;
  }
  zlib.inflateFinish(&z);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  // The first byte chooses the method, the body's piece size and limit.
  const unsigned seed = data[0];
  std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string_view method = (seed & 1) != 0 ? "HEAD" : "GET";
  platform::AnswerHeadState state;
  platform::HttpClientResponse r;
  std::size_t lines = 0;
  platform::AnswerHeadStep step = platform::AnswerHeadStep::more;
  while (!input.empty() && step == platform::AnswerHeadStep::more) {
    // Each line as curl passes it: with its line end.
    const std::size_t end = input.find('\n');
    const std::string_view line = end == std::string_view::npos ? input : input.substr(0, end + 1);
    input.remove_prefix(line.size());
    const bool statusLine = state.atHeadStart && startsLikeStatusLine(line);
    step = platform::readAnswerHeadLine(line, state, r, method);
    ++lines;
    checkHead(r, lines);
    if (statusLine && !r.headers.empty())
      std::abort();
  }
  if ((step != platform::AnswerHeadStep::more) != r.answered)
    std::abort();
  if (step == platform::AnswerHeadStep::endedByHeader && method != "HEAD")
    std::abort();
  if (step == platform::AnswerHeadStep::answered)
    checkGunzip(input, 1 + ((seed >> 1) & 7) * 13, (seed >> 4) * 5);
  return 0;
}
