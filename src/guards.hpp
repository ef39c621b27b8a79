#pragma once

// The three request guards (loopback Host, allowed Origin with the CORS and
// preflight answer, pairing token) and the tests they rest on.

#include "platform/http/types.hpp"

#include <string>
#include <string_view>

// The web application's domain and its preview hosts' suffix, fixed when
// the agent is built (CMake cache variables QV_APP_DOMAIN and
// QV_PREVIEW_HOST_SUFFIX).
extern const char *const appDomain;
extern const char *const previewHostSuffix;

// True for an empty host, "localhost", "127.0.0.1" and the IPv6 loopback,
// each alone or with a valid port; false for anything that could name
// another host (user info, paths, other names that merely start alike).
bool validLoopbackHost(std::string_view host);

// True when the text is 1 to 5 ASCII digits with a value in 1..65535.
bool isValidPort(std::string_view port);

// True for an empty origin, the app's domain and its www host, and any
// localhost, 127.0.0.1 or ::1 origin; in development mode also the app's
// subdomains and preview hosts. Scheme and port are not examined.
bool isAllowedOrigin(std::string_view origin, bool devMode);

// Guards: each wraps the next handler. A refusal writes its JSON reply and
// the next handler does not run.
platform::Handler hostMiddleware(platform::Handler next);
// Also answers every admitted OPTIONS request itself with 204, so browser
// preflights (Private Network Access included) never need the token.
platform::Handler corsMiddleware(bool devMode, platform::Handler next);
// Admits a request that presents the token in X-QV-Token or as a Bearer
// token, compared in constant time; an empty token admits nothing. The
// token is referenced, not copied: it must outlive the handler.
platform::Handler authMiddleware(const std::string &token, platform::Handler next);
