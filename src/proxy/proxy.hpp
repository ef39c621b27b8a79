#pragma once

// The proxy endpoint's request record and the building of the outgoing call
// from it. The endpoint itself, AgentServer::handleProxy, is defined in
// proxy.cpp.

#include "message.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The target body limit when the server record sets none.
inline constexpr std::int64_t defaultMaxProxyBytes = 10485760;

// The body of a proxy call.
struct ProxyRequest {
  std::string URL;
  std::string Method;
  message::TextMap Headers;
  std::string Body;
};

// True for a non-empty text of HTTP token characters (a method or a header
// name).
bool isHeaderToken(std::string_view s);

// First letter and each letter after a hyphen in upper case, the rest in
// lower case; a name holding anything a header name may not is left alone.
std::string canonicalHeaderName(std::string_view name);

// The outgoing request of a call: the caller's headers under canonical
// names (the last of names equal but for case wins), our User-Agent when
// none is given, the compression rule and the proxy the environment names.
// Fails on a header name that is no token or a value holding a control
// byte other than the horizontal tab (CR, LF, NUL, DEL among them).
platform::Result<platform::HttpClientRequest> buildOutgoingRequest(const ProxyRequest &req,
                                                                   const std::string &method,
                                                                   const platform::ParsedURL &url);
