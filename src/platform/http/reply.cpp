#include "platform/http/reply.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

// The IMF-fixdate text of unixSeconds, 29 bytes, into out. Computed here
// rather than with gmtime_r and strftime: the C library's first time
// conversion reads the time-zone file, even for UTC, which put seven system
// calls on the path of the first answer after a start.
void writeHTTPDate(std::int64_t unixSeconds, char *out) {
  static constexpr char weekdays[] = "ThuFriSatSunMonTueWed";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::int64_t days = unixSeconds / 86400;
  const std::int64_t secondOfDay = unixSeconds % 86400;
  // Civil date from a day count (H. Hinnant's days-to-civil): eras of 400
  // years start on 1 March, so the leap day ends a year.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = shifted / 146097;
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const auto digits = [&out](std::int64_t value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10)
      out[i] = static_cast<char>('0' + value % 10);
    out += count;
  };
  std::memcpy(out, weekdays + days % 7 * 3, 3);
  std::memcpy(out + 3, ", ", 2);
  out += 5;
  digits(day, 2);
  *out++ = ' ';
  std::memcpy(out, months + (month - 1) * 3, 3);
  out += 3;
  *out++ = ' ';
  digits(year, 4);
  *out++ = ' ';
  digits(secondOfDay / 3600, 2);
  *out++ = ':';
  digits(secondOfDay / 60 % 60, 2);
  *out++ = ':';
  digits(secondOfDay % 60, 2);
  std::memcpy(out, " GMT", 4);
}

constexpr std::size_t httpDateLength = 29;

// The Date header changes once a second. Replies are serialised on the I/O
// thread, on workers and on whichever thread finishes a deferred reply, so
// each keeps its own copy.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::array<char, httpDateLength> cached{};
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    writeHTTPDate(now, cached.data());
    cachedSecond = now;
  }
  return {cached.data(), cached.size()};
}

// The fields the server writes itself; a handler's own are dropped. Inline:
// it is asked twice of every field of every reply, and most names end it at
// their length.
inline bool isServerField(std::string_view name) {
  switch (name.size()) {
  case 4:
    return equalsIgnoreCase(name, "Date");
  case 10:
    return equalsIgnoreCase(name, "Connection");
  case 14:
    return equalsIgnoreCase(name, "Content-Length");
  case 17:
    return equalsIgnoreCase(name, "Transfer-Encoding");
  default:
    return false;
  }
}

// Writes into a block sized beforehand; a piece known when compiling is
// copied by a few moves instead of a call.
class HeadWriter {
public:
  explicit HeadWriter(char *at) : cursor_(at) {}
  template <std::size_t N> void literal(const char (&text)[N]) {
    std::memcpy(cursor_, text, N - 1);
    cursor_ += N - 1;
  }
  void piece(std::string_view text) {
    // An empty view may have no data at all, which memcpy must not get.
    if (!text.empty())
      std::memcpy(cursor_, text.data(), text.size());
    cursor_ += text.size();
  }
  const char *end() const { return cursor_; }

private:
  char *cursor_;
};

} // namespace

std::string formatHTTPDate(std::int64_t unixSeconds) {
  std::string out(httpDateLength, ' ');
  writeHTTPDate(unixSeconds, out.data());
  return out;
}

bool sendsChunked(const ResponseWriter &w, unsigned version) {
  return bodyAllowedForStatus(w.status()) && w.bodySize() == BodySource::unknownSize &&
         version >= 11;
}

// Small bodies go out with the head in one piece; large ones are written
// from where the handler left them rather than copied.
bool sendsBodyInline(const ResponseWriter &w, const Request *req) {
  constexpr std::size_t inlineBodyBytes = 16 * 1024;
  return sendsBody(w, req) && w.source() == nullptr && w.body().size() <= inlineBodyBytes;
}

// The status line and headers of a reply, with the body when it is small.
std::string serializeHead(const ResponseWriter &w, const Request *req, unsigned version,
                          bool keepAlive) {
  const int status = w.status();
  const bool inlineBody = sendsBodyInline(w, req);
  const std::uint64_t bodySize = w.bodySize();
  const bool bodyAllowed = bodyAllowedForStatus(status);
  // A body still being made has no length yet: chunked, or for HTTP/1.0
  // ended by the close, whose connection then does not stay.
  const bool withLength = bodyAllowed && bodySize != BodySource::unknownSize;
  const bool chunked = bodyAllowed && bodySize == BodySource::unknownSize && version >= 11;
  char code[16];
  const std::string_view codeText(code, std::to_chars(code, code + sizeof code, status).ptr - code);
  std::string_view reason = statusText(status);
  if (reason.empty())
    reason = "status code";
  char length[24];
  const std::string_view lengthText(
      length, std::to_chars(length, length + sizeof length, bodySize).ptr - length);
  const std::string_view date = httpDate();
  const bool closing = !keepAlive && version >= 11;
  const bool keeping = keepAlive && version == 10;
  const std::string_view body = inlineBody ? std::string_view(w.body()) : std::string_view();

  // One allocation of the exact size.
  std::size_t size = sizeof "HTTP/1.1 " - 1 + codeText.size() + 1 + reason.size() + 2;
  const auto fields = w.headers().entries();
  for (const auto &[name, value] : fields) {
    if (!isServerField(name))
      size += name.size() + 2 + value.size() + 2;
  }
  size += sizeof "Date: \r\n" - 1 + date.size() + sizeof "\r\n" - 1 + body.size();
  if (withLength)
    size += sizeof "Content-Length: \r\n" - 1 + lengthText.size();
  if (chunked)
    size += sizeof "Transfer-Encoding: chunked\r\n" - 1;
  if (closing)
    size += sizeof "Connection: close\r\n" - 1;
  if (keeping)
    size += sizeof "Connection: keep-alive\r\n" - 1;
  std::string out = takeSpareText();
  out.resize(size);
  HeadWriter put(out.data());
  if (version == 10)
    put.literal("HTTP/1.0 ");
  else
    put.literal("HTTP/1.1 ");
  put.piece(codeText);
  put.literal(" ");
  put.piece(reason);
  put.literal("\r\n");
  for (const auto &[name, value] : fields) {
    if (isServerField(name))
      continue;
    put.piece(name);
    put.literal(": ");
    put.piece(value);
    put.literal("\r\n");
  }
  put.literal("Date: ");
  put.piece(date);
  put.literal("\r\n");
  if (withLength) {
    put.literal("Content-Length: ");
    put.piece(lengthText);
    put.literal("\r\n");
  }
  if (chunked)
    put.literal("Transfer-Encoding: chunked\r\n");
  if (closing)
    put.literal("Connection: close\r\n");
  if (keeping)
    put.literal("Connection: keep-alive\r\n");
  put.literal("\r\n");
  if (!body.empty())
    put.piece(body);
  assert(put.end() == out.data() + out.size());
  return out;
}

} // namespace platform
