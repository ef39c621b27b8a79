#include "proxy/proxy.hpp"

#include "agent.hpp"
#include "platform/system.hpp"
#include "proxy/screening.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using message::JsonValue;
using platform::Request;
using platform::ResponseWriter;

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string environmentValue(const char *name) {
  const char *v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The upper-case variable wins over its lower-case spelling.
std::string proxyVariable(const char *upper, const char *lower) {
  std::string v = environmentValue(upper);
  return v.empty() ? environmentValue(lower) : v;
}

bool isLoopbackHost(std::string_view host) {
  std::string lower(host);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  if (lower == "localhost" || lower == "[::1]" || lower == "::1")
    return true;
  const auto ip = parseNormalizedIP(host);
  if (!ip)
    return false;
  if (ip->size == 4)
    return ip->bytes[0] == 127;
  return *ip == *parseNormalizedIP("::1");
}

void writeProxyFailure(ResponseWriter &w, const std::string &error,
                       std::chrono::milliseconds duration, const std::string &targetURL) {
  message::writeJSONReply(w, 502,
                          JsonValue::map({{"error", error},
                                          {"durationMs", static_cast<long long>(duration.count())},
                                          {"targetURL", targetURL}}));
}

// bodyText holds "{\"body\":" and the body's string literal so far, written
// while the body arrived; "body" sorts before every other key, so the
// rest of the map follows it.
void writeProxyAnswer(ResponseWriter &w, const platform::HttpClientResponse &answer,
                      std::string bodyText) {
  // All values of a name joined in the order received, under its
  // canonical name.
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto &[name, value] : answer.headers) {
    const std::string canonical = canonicalHeaderName(name);
    if (answer.decoded && (canonical == "Content-Encoding" || canonical == "Content-Length"))
      continue;
    const auto same = std::find_if(joined.begin(), joined.end(),
                                   [&](const auto &h) { return h.first == canonical; });
    if (same != joined.end())
      same->second += ", " + value;
    else
      joined.emplace_back(canonical, value);
  }
  message::JsonMembers headerMembers;
  for (auto &[name, value] : joined)
    headerMembers.emplace_back(name, JsonValue(std::move(value)));

  std::string statusText = answer.statusLine;
  if (answer.http2)
    statusText = std::to_string(answer.statusCode) + " " +
                 std::string(platform::statusText(answer.statusCode));
  const std::string rest = message::writeJSON(JsonValue::map({
      {"durationMs", static_cast<long long>(answer.headerTime.count())},
      {"headers", JsonValue::map(std::move(headerMembers))},
      {"sizeBytes", static_cast<long long>(answer.bodySize)},
      {"statusCode", answer.statusCode},
      {"statusText", std::move(statusText)},
  }));
  bodyText += ',';
  bodyText.append(rest, 1); // without its opening brace
  w.header().set("Content-Type", "application/json");
  w.write(std::move(bodyText));
}

} // namespace

bool isHeaderToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

std::string canonicalHeaderName(std::string_view name) {
  if (!isHeaderToken(name))
    return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char &c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

platform::Result<platform::HttpClientRequest> buildOutgoingRequest(const ProxyRequest &req,
                                                                   const std::string &method,
                                                                   const platform::ParsedURL &url) {
  platform::HttpClientRequest out;
  out.method = method;
  out.url = &url;
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto &[name, value] : req.Headers) {
    if (!isHeaderToken(name))
      return platform::makeError("invalid header field name \"" + message::toValidUTF8(name) +
                                 "\"");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return platform::makeError("invalid header field value for \"" + name + "\"");
    const std::string canonical = canonicalHeaderName(name);
    // The client writes Host from the URL and frames the body itself.
    if (canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding")
      continue;
    const auto same = std::find_if(headers.begin(), headers.end(),
                                   [&](const auto &h) { return h.first == canonical; });
    if (same != headers.end())
      same->second = value;
    else
      headers.emplace_back(canonical, value);
  }
  const auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return h.first == name; });
  };
  if (!has("User-Agent"))
    headers.emplace_back("User-Agent", std::string("quorvin-agent/") + agentVersion);
  out.requestCompression = !has("Accept-Encoding") && !has("Range") && method != "HEAD";
  out.headers = std::move(headers);
  if (!req.Body.empty())
    out.body = req.Body;

  const std::string scheme = url.scheme();
  if (!isLoopbackHost(url.host())) {
    if (scheme == "http")
      out.proxy = proxyVariable("HTTP_PROXY", "http_proxy");
    else if (scheme == "https")
      out.proxy = proxyVariable("HTTPS_PROXY", "https_proxy");
    out.noProxy = proxyVariable("NO_PROXY", "no_proxy");
  }
  out.connectCheck = [](std::string_view network, std::string_view address) {
    return checkConnectAddress(network, address, nullptr);
  };
  return out;
}

void AgentServer::handleProxy(ResponseWriter &w, Request &r) const {
  if (r.method != "POST") {
    platform::writeTextError(w, "Method Not Allowed", 405);
    return;
  }
  ProxyRequest req;
  if (auto d = message::decodeJSONBody(*r.body, {{"url", &req.URL},
                                                 {"method", &req.Method},
                                                 {"headers", &req.Headers},
                                                 {"body", &req.Body}});
      !d.ok()) {
    platform::writeTextError(w, "Invalid JSON payload: " + d.error(), 400);
    return;
  }
  req.Method = platform::toUpperASCII(req.Method);

  if (auto loaded = platform::loadHttpClient(); !loaded.ok()) {
    writeProxyFailure(w, loaded.error(), std::chrono::milliseconds(0), req.URL);
    return;
  }
  auto url = platform::ParsedURL::parse(req.URL);
  if (!url.ok() || isBlockedProxyTarget(*url, req.URL)) {
    message::writeJSONReply(
        w, 403,
        JsonValue::map({{"error", "target URL is blocked (cloud metadata endpoints are not "
                                  "proxyable)"},
                        {"targetURL", req.URL}}));
    return;
  }

  const std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!isHeaderToken(method)) {
    platform::writeTextError(w,
                             "Failed to create target request: invalid method \"" +
                                 message::toValidUTF8(method) + "\"",
                             400);
    return;
  }
  auto outgoing = buildOutgoingRequest(req, method, *url);
  if (!outgoing.ok()) {
    writeProxyFailure(w, outgoing.error(), std::chrono::milliseconds(0), req.URL);
    return;
  }
  const std::int64_t limit = MaxProxyBytes > 0 ? MaxProxyBytes : defaultMaxProxyBytes;
  outgoing->maxBodyBytes = static_cast<std::uint64_t>(limit) + 1;

  // The body is escaped into the reply as it arrives: a body of megabytes
  // is then held once, as JSON text, not also as raw bytes.
  std::string replyText = "{\"body\":";
  message::JsonStringStream bodyLiteral(replyText);
  outgoing->bodyStart = [&replyText](std::uint64_t expected) {
    replyText.reserve(replyText.size() + expected + expected / 16 + 4096);
    platform::adviseHugePages(replyText.data(), replyText.capacity());
  };
  outgoing->bodySink = [&bodyLiteral](std::string_view piece) { bodyLiteral.append(piece); };

  // Runs to its end or its own overall timeout even when our caller has
  // gone: the call is not tied to the incoming request.
  const platform::HttpClientResponse answer = platform::performHttpRequest(*outgoing);
  if (!answer.answered) {
    writeProxyFailure(w, answer.error, answer.headerTime, req.URL);
    return;
  }
  if (!answer.bodyFailed && answer.bodySize > static_cast<std::uint64_t>(limit)) {
    writeProxyFailure(w, "response body too large (limit " + std::to_string(limit) + " bytes)",
                      answer.headerTime, req.URL);
    return;
  }
  bodyLiteral.finish();
  writeProxyAnswer(w, answer, std::move(replyText));
}
