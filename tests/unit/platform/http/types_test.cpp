#include "platform/http/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Request;
using platform::ResponseWriter;

Request withQuery(std::string query) {
  Request r;
  r.rawQuery = std::move(query);
  return r;
}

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
    EXPECT_EQ(withQuery(c.query).queryValue(c.key), c.want);
  }
}

TEST(WriteTextError, KeepsEarlierHeadersButDropsLength) {
  ResponseWriter w;
  w.header().set("Access-Control-Allow-Origin", "http://localhost");
  w.header().set("Content-Length", "99");
  platform::writeTextError(w, "Method Not Allowed", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "Method Not Allowed\n");
  EXPECT_FALSE(w.headers().has("Content-Length"));
  EXPECT_EQ(w.headers().get("access-control-allow-origin"), "http://localhost");
}

} // namespace
