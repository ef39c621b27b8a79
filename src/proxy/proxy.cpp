#include "server.hpp"

#include "message.hpp"
#include "platform/http_client.hpp"
#include "platform/system.hpp"
#include "security.hpp"

#include <cstdlib>
#include <functional>
#include <optional>

const char *const appDomain = QV_APP_DOMAIN;
const char *const previewHostSuffix = QV_PREVIEW_HOST_SUFFIX;

namespace {

using message::JsonValue;
using platform::Handler;
using platform::Request;
using platform::ResponseWriter;

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

constexpr std::int64_t defaultMaxProxyBytes = 10485760;

// The body of a proxy call.
struct ProxyRequest {
  std::string URL;
  std::string Method;
  message::TextMap Headers;
  std::string Body;
};

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHeaderToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// First letter and each letter after a hyphen in upper case, the rest in
// lower case; a name holding anything a header name may not is left alone.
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

// The outgoing request of a call: the caller's headers under canonical
// names (the last of names equal but for case wins), our User-Agent when
// none is given, the compression rule and the proxy the environment names.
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

const char *platformName() { return "linux"; }

const char *architectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

platform::Result<AgentServer> NewAgentServer(const std::string &token, bool devMode) {
  AgentServer server;
  server.DevMode = devMode;
  server.Token = token;
  if (server.Token.empty()) {
    auto bytes = platform::randomBytes(16);
    if (!bytes.ok())
      return platform::makeError("failed to generate random token: " + bytes.error());
    server.Token = hexEncode(*bytes);
  }
  return server;
}

platform::Router AgentServer::Routes() const {
  using Method = void (AgentServer::*)(ResponseWriter &, Request &) const;
  const auto bind = [this](Method m) -> Handler {
    return [this, m](ResponseWriter &w, Request &r) { (this->*m)(w, r); };
  };
  const auto guarded = [&](Method m) {
    return hostMiddleware(corsMiddleware(*this, authMiddleware(*this, bind(m))));
  };

  platform::Router router;
  // Health never blocks, so it is answered on the I/O thread.
  router.handle("/api/health",
                hostMiddleware(corsMiddleware(*this, bind(&AgentServer::handleHealth))), false);
  router.handle("/api/proxy", guarded(&AgentServer::handleProxy), true);
  router.handle("/api/process/list", guarded(&AgentServer::handleProcessList), true);
  router.handle("/api/process/kill", guarded(&AgentServer::handleProcessKill), true);
  router.handle("/api/cron/list", guarded(&AgentServer::handleCronList), true);
  router.handle("/api/cron/save", guarded(&AgentServer::handleCronSave), true);
  router.handle("/api/cron/delete", guarded(&AgentServer::handleCronDelete), true);
  return router;
}

void AgentServer::handleHealth(ResponseWriter &w, Request &) const {
  w.header().set("Content-Type", "application/json");
  message::writeJSONReply(w, 200,
                          message::JsonValue::map({
                              {"agent", "quorvin-agent"},
                              {"arch", architectureName()},
                              {"os", platformName()},
                              {"status", "running"},
                              {"timestamp", static_cast<long long>(platform::unixSeconds())},
                              {"version", agentVersion},
                          }));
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
