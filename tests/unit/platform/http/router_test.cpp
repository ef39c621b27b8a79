/*
 * Tests path cleaning alone through a table, then the routing decisions that rest on it: an exact
 * match, a 404, or a redirect to the cleaned path. Each routed request gets a fresh response
 * writer, so its status, headers and body come from that one call. The handlers share a counter
 * that must still be zero at the end.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Request;
using platform::ResponseWriter;

// A trailing slash survives cleaning, but a final "." segment leaves none: "/api/health//" gives
// "/api/health/" and "/api/health/." gives "/api/health". A ".." at the root is dropped.
TEST(CleanPath, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/health", "/api/health"},
      {"api/health", "/api/health"},
      {"//api//health", "/api/health"},
      {"/api/./health", "/api/health"},
      {"/api/x/../health", "/api/health"},
      {"/../../api/health", "/api/health"},
      {"/api/health/", "/api/health/"},
      {"/api/health/.", "/api/health"},
      {"/api/health//", "/api/health/"},
      {"/..", "/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::cleanPath(c.in), c.want);
  }
}

Request requestFor(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  // Must read the query before the next line moves it away.
  r.target = path + (query.empty() ? "" : "?" + query);
  r.rawQuery = std::move(query);
  return r;
}

TEST(Router, ExactPathsRedirectsAndNotFound) {
  platform::Router router;
  int called = 0;
  router.handle(
      "/api/health", [&](ResponseWriter &, Request &) { ++called; }, false);
  router.handle(
      "/api/proxy", [&](ResponseWriter &, Request &) { ++called; }, true);

  {
    ResponseWriter w;
    const auto m = router.route(w, requestFor("GET", "/api/proxy"));
    ASSERT_NE(m.handler, nullptr);
    EXPECT_TRUE(m.blocking);
  }
  {
    ResponseWriter w;
    // The path is already clean, since cleaning keeps the final slash, so there is no redirect,
    // and it does not equal the registered "/api/health".
    EXPECT_EQ(router.route(w, requestFor("GET", "/api/health/")).handler, nullptr);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
  }
  {
    ResponseWriter w;
    EXPECT_EQ(router.route(w, requestFor("GET", "/api/../api//health", "a=1&b")).handler, nullptr);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headers().get("Location"), "/api/health?a=1&b");
    EXPECT_EQ(w.body(), "<a href=\"/api/health?a=1&amp;b\">Moved Permanently</a>.\n\n");
  }
  {
    // Only GET gets the small HTML body; the path is escaped again.
    ResponseWriter w;
    // Nothing is registered for "/a b", yet the answer is a redirect: cleaning is decided before
    // the lookup can fail.
    EXPECT_EQ(router.route(w, requestFor("POST", "//a b")).handler, nullptr);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headers().get("Location"), "/a%20b");
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.headers().has("Content-Type"));
  }
  // Routing returns the handler and leaves running it to the caller.
  EXPECT_EQ(called, 0);
}

} // namespace
