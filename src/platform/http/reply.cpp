#include "platform/http/reply.hpp"

#include <array>
#include <charconv>
#include <ctime>

namespace platform {

namespace {

// The Date header changes once a second. Replies are serialised on the I/O
// thread, on workers and on whichever thread finishes a deferred reply, so
// each keeps its own copy.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::array<char, 40> cached{};
  thread_local std::size_t cachedLength = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cachedLength = std::strftime(cached.data(), cached.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {cached.data(), cachedLength};
}

} // namespace

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

bool sendsBody(const ResponseWriter &w, const Request *req) {
  return bodyAllowedForStatus(w.status()) && !(req != nullptr && req->method == "HEAD");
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
  std::string out;
  const bool inlineBody = sendsBodyInline(w, req);
  out.reserve(512 + (inlineBody ? w.body().size() : 0));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[8];
  const auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  (void)ec;
  out.append(code, end);
  out += ' ';
  const auto text = statusText(status);
  out += text.empty() ? std::string_view("status code") : text;
  out += "\r\n";
  for (const auto &[name, value] : w.headers().entries()) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Date") ||
        equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding"))
      continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (bodyAllowedForStatus(status)) {
    out += "Content-Length: ";
    out += std::to_string(w.bodySize());
    out += "\r\n";
  }
  if (!keepAlive && version >= 11)
    out += "Connection: close\r\n";
  if (keepAlive && version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (inlineBody)
    out += w.body();
  return out;
}

} // namespace platform
