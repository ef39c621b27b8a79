#pragma once

// The exact-path router with its own 301 for unclean paths and 404 for
// unknown ones.

#include "platform/http/types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Routes exact paths to handlers. A path that is not in clean form is
// redirected to its clean form (301, query kept); an unknown path gets the
// plain-text "404 page not found".
class Router {
public:
  // blocking: the handler may block (child processes, DNS, outgoing calls)
  // and so runs on a worker thread rather than the I/O thread.
  void handle(std::string path, Handler handler, bool blocking);

  struct Match {
    const Handler *handler; // null when the router answers itself
    bool blocking;
  };
  // Answers redirects and 404s into w itself and returns no handler then.
  Match route(ResponseWriter &w, const Request &r) const;

private:
  struct Route {
    std::string path;
    Handler handler;
    bool blocking;
  };
  std::vector<Route> routes_;
};

// path.Clean-style cleaning of a request path, keeping a trailing slash.
std::string cleanPath(std::string_view path);

} // namespace platform
