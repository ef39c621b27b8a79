/*
 * Exercises path cleaning, routing, query lookup and plain-text errors in memory, with no
 * connection. requestFor builds a request, and the results are read back from a ResponseWriter.
 * When route returns a null handler it has already written the reply itself, a 404 or a redirect.
 * Each case takes a fresh writer so that no status, header or body carries over.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Request;
using platform::ResponseWriter;

// A ".." above the root stays at the root. One trailing slash survives cleaning, but a final "/."
// is dropped together with its slash.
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
  // Path and query are both read here, so path is copied above and query is moved only afterwards.
  r.target = path + (query.empty() ? "" : "?" + query);
  r.rawQuery = std::move(query);
  return r;
}

TEST(Router, ExactPathsRedirectsAndNotFound) {
  platform::Router router;
  int called = 0;
  // The last argument comes back as the blocking flag of the match.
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
    // This path is already in its clean form, so there is no redirect, and exact matching does not
    // ignore the trailing slash.
    EXPECT_EQ(router.route(w, requestFor("GET", "/api/health/")).handler, nullptr);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
  }
  {
    ResponseWriter w;
    // The raw query is carried over to Location unchanged, while its "&" is escaped in the HTML
    // body.
    EXPECT_EQ(router.route(w, requestFor("GET", "/api/../api//health", "a=1&b")).handler, nullptr);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headers().get("Location"), "/api/health?a=1&b");
    EXPECT_EQ(w.body(), "<a href=\"/api/health?a=1&amp;b\">Moved Permanently</a>.\n\n");
  }
  {
    // Only GET gets the small HTML body; the path is escaped again.
    ResponseWriter w;
    // Nothing is registered for "/a b", yet the answer is a redirect and not a 404.
    EXPECT_EQ(router.route(w, requestFor("POST", "//a b")).handler, nullptr);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headers().get("Location"), "/a%20b");
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.headers().has("Content-Type"));
  }
  // route only selects a handler; running it is left to the caller.
  EXPECT_EQ(called, 0);
}

// The first usable pair wins. A pair with a bad escape or a semicolon is skipped, so
// "id=%zz&id=ok" gives "ok". A missing key and an empty value look the same to the caller.
TEST(Request, QueryValue) {
  const struct {
    std::string query, key, want;
  } cases[] = {
      {"pid=42&signal=SIGKILL", "signal", "SIGKILL"},
      {"pid=1&pid=2", "pid", "1"},
      {"id=line_%33", "id", "line_3"},
      {"id=a+b", "id", "a b"},
      {"i%64=x", "id", "x"},
      {"id=%zz&id=ok", "id", "ok"},
      {"id;x=1&id=2", "id", "2"},
      {"other=1", "id", ""},
      {"id", "id", ""},
      {"", "id", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(requestFor("GET", "/", c.query).queryValue(c.key), c.want);
  }
}

TEST(WriteTextError, KeepsEarlierHeadersButDropsLength) {
  ResponseWriter w;
  w.header().set("Access-Control-Allow-Origin", "http://localhost");
  // This length belongs to some other body; the error text is 19 bytes, so keeping 99 would
  // misframe the reply.
  w.header().set("Content-Length", "99");
  platform::writeTextError(w, "Method Not Allowed", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "Method Not Allowed\n");
  EXPECT_FALSE(w.headers().has("Content-Length"));
  EXPECT_EQ(w.headers().get("access-control-allow-origin"), "http://localhost");
}

} // namespace
