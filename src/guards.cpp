#include "guards.hpp"

#include "message.hpp"
#include "platform/system.hpp"
#include "text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <string>

const char *const appDomain = QV_APP_DOMAIN;
const char *const previewHostSuffix = QV_PREVIEW_HOST_SUFFIX;

namespace {

using message::JsonValue;
using platform::Handler;
using platform::Request;
using platform::ResponseWriter;

} // namespace

bool isValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5)
    return false;
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool validLoopbackHost(std::string_view host) {
  if (host.empty())
    return true;
  // What browsers and local clients send nearly always: a loopback name in
  // lower case with the port. Nothing in it is refused, lower-casing
  // changes nothing, and its last colon is its only one unless the port
  // holds another, so the general reading below comes to the port test
  // alone.
  for (const std::string_view name :
       {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    if (host.size() > name.size() && host.substr(0, name.size()) == name)
      return isValidPort(host.substr(name.size()));
  }
  const auto refused = [](char c) {
    switch (c) {
    case '@':
    case '/':
    case '\\':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return true;
    default:
      return false;
    }
  };
  if (std::any_of(host.begin(), host.end(), refused))
    return false;
  const std::string lower = platform::toLowerASCII(host);
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]" || lower == "::1")
    return true;
  HostPort parts;
  if (!splitHostPort(lower, parts) || !isValidPort(parts.port))
    return false;
  if (lower.front() == '[')
    return parts.host == "::1";
  return parts.host == "localhost" || parts.host == "127.0.0.1";
}

bool isAllowedOrigin(std::string_view origin, bool devMode) {
  if (origin.empty())
    return true;
  const auto url = boost::urls::parse_uri_reference(origin);
  if (!url)
    return false;
  // The host without port; an IPv6 literal comes without its brackets.
  std::string host = platform::toLowerASCII(url->host_address());
  // The URL library reads a name that merely begins with a dotted quad
  // ("127.0.0.1.evil.test") as that address and leaves the rest of the name
  // in the path. After an authority a path begins with "/", so the name
  // really runs on to the port or the path.
  if (const std::string_view path = url->encoded_path();
      url->has_authority() && !path.empty() && path.front() != '/')
    host += platform::toLowerASCII(path.substr(0, path.find_first_of(":/")));
  if (host.empty())
    return false;
  const std::string domain = appDomain;
  if (host == domain || host == "www." + domain)
    return true;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1")
    return true;
  if (devMode && (endsWith(host, "." + domain) || endsWith(host, previewHostSuffix)))
    return true;
  return false;
}

Handler hostMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter &w, Request &r) {
    if (!validLoopbackHost(r.host)) {
      message::writeJSONReply(
          w, 403,
          JsonValue::map({{"error", "host not allowed: agent only accepts loopback Host "
                                    "headers"}}));
      return;
    }
    next(w, r);
  };
}

Handler corsMiddleware(bool devMode, Handler next) {
  return [devMode, next = std::move(next)](ResponseWriter &w, Request &r) {
    const std::string_view origin = r.headers.get("Origin");
    if (!isAllowedOrigin(origin, devMode)) {
      message::writeJSONReply(w, 403, JsonValue::map({{"error", "origin not allowed"}}));
      return;
    }
    auto &h = w.header();
    // The reply depends on the Origin it echoes, so a shared or browser
    // cache must not hand one origin's reply to another.
    if (!origin.empty()) {
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Vary", "Origin");
    }
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.set("Access-Control-Allow-Headers",
          "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network");
    h.set("Access-Control-Allow-Credentials", "true");
    h.set("Access-Control-Allow-Private-Network", "true");
    if (std::string_view(r.method) == "OPTIONS") {
      // Two hours is the most Chromium keeps a preflight answer; without it
      // every JSON call from a page costs a second round trip.
      h.set("Access-Control-Max-Age", "7200");
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

Handler authMiddleware(const std::string &token, Handler next) {
  return [&token, next = std::move(next)](ResponseWriter &w, Request &r) {
    if (token.empty()) {
      message::writeJSONReply(
          w, 401,
          JsonValue::map({{"error", "agent has no security token configured; refusing to "
                                    "serve protected endpoints"}}));
      return;
    }
    std::string_view presented = r.headers.get("X-QV-Token");
    if (presented.empty()) {
      constexpr std::string_view bearer = "Bearer ";
      const std::string_view authorization = r.headers.get("Authorization");
      if (authorization.substr(0, bearer.size()) == bearer)
        presented = authorization.substr(bearer.size());
    }
    if (!platform::constantTimeEqual(presented, token)) {
      message::writeJSONReply(
          w, 401,
          JsonValue::map({{"error", "Unauthorized. Missing or invalid X-QV-Token header."},
                          {"hint", "Pair this browser session using the token printed in your "
                                   "local-agent console."}}));
      return;
    }
    next(w, r);
  };
}
