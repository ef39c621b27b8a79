#pragma once

// The exact-path router with its own 301 for unclean paths and 404 for
// unknown ones.

#include "platform/http/types.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Routes exact paths to handlers. A path that is not in clean form is
// redirected to its clean form (301, query kept); an unknown path gets the
// plain-text "404 page not found".
class Router {
public:
  // Wraps a handler in the checks that admit a request to it. Guards decide
  // from the head alone, without blocking, and answer refusals themselves.
  using Guards = std::function<Handler(Handler)>;

  // The part of a blocking handler that needs no waiting, for a request
  // whose whole body came with its head: run on the I/O thread after the
  // guards, it answers, defers its reply, or returns the rest of the work
  // for a worker (which then gets no 503 for a body it never read). It must
  // not block: its body reads are served from what is buffered only.
  using QuickStage = std::function<Handler(ResponseWriter &, Request &)>;

  // blocking: the handler may block and so runs on a worker thread rather
  // than the I/O thread; any checks it makes itself run there too.
  void handle(std::string path, Handler handler, bool blocking);
  // A handler that may block (child processes, the crontab): its guards
  // run on the I/O thread, so refusals and preflights are answered at once
  // whatever the load, and only an admitted request goes to a worker.
  // quick, when given, is tried first where the body allows it; the
  // handler does the whole work otherwise. bodyBytes is the most of a body
  // the route ever reads: no more is read ahead of it, so a handler that
  // reads little or nothing is not kept waiting for the rest of a body.
  void handleBlocking(std::string path, Guards guards, Handler handler, QuickStage quick = {},
                      std::size_t bodyBytes = SIZE_MAX);

  struct Match {
    const Handler *handler; // null when the router answers itself
    bool blocking;
    // The route's guards alone, wrapped once when the route was added: they
    // answer refusals and preflights themselves and mark a request they pass
    // on (see takeAdmitted). Null when the route has none of its own.
    const Handler *admission;
    const QuickStage *quick; // null when the route has none
    std::size_t bodyBytes;   // the most of a body the route reads
  };
  // Answers redirects and 404s into w itself and returns no handler then.
  Match route(ResponseWriter &w, const Request &r) const;

  // Whether the admission chain last run on this thread passed this request
  // on. Clears the mark.
  static bool takeAdmitted(const Request &r);

private:
  struct Route {
    std::string path;
    Handler handler;
    bool blocking;
    Handler admission;
    QuickStage quick;
    std::size_t bodyBytes;
  };
  std::vector<Route> routes_;
};

// path.Clean-style cleaning of a request path, keeping a trailing slash.
std::string cleanPath(std::string_view path);

} // namespace platform
