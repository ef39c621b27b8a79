// The proxy endpoint end to end: the real agent against targets on
// 127.0.0.1 that the tests start themselves.

#include "agent_harness.hpp"
#include "message.hpp"
#include "proxy_target.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using target::CapturedRequest;

const std::string token = "proxy-tok";

struct ProxyReply {
  int status = 0;
  std::string raw;
  boost::json::object json; // empty when the reply is not a JSON object

  std::string text(const char *key) const {
    const auto *v = json.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  std::int64_t number(const char *key) const {
    const auto *v = json.if_contains(key);
    return v != nullptr && v->is_int64() ? v->as_int64() : -1;
  }
  std::string header(const char *name) const {
    const auto *h = json.if_contains("headers");
    if (h == nullptr || !h->is_object())
      return "<no headers>";
    const auto *v = h->as_object().if_contains(name);
    return v != nullptr ? std::string(v->as_string()) : "<absent>";
  }
};

ProxyReply proxyReply(const harness::HttpReply &reply) {
  ProxyReply out;
  out.status = reply.status;
  out.raw = reply.body;
  boost::system::error_code ec;
  auto value = boost::json::parse(reply.body, ec);
  if (!ec && value.is_object())
    out.json = value.as_object();
  return out;
}

ProxyReply call(int agentPort, const std::string &body, const std::string &method = "POST",
                std::vector<std::string> extraHeaders = {},
                std::chrono::milliseconds timeout = 20s) {
  extraHeaders.push_back("X-QV-Token: " + token);
  extraHeaders.push_back("Content-Type: application/json");
  return proxyReply(harness::exchange(
      agentPort, harness::request(agentPort, method, "/api/proxy", extraHeaders, body), timeout));
}

// The same call with its body sent a moment after the head: the agent
// cannot find it buffered with the head, so a worker reads it and does the
// whole work, where a body that came with its head is handled at once.
ProxyReply callBodyLater(int agentPort, const std::string &body,
                         const std::string &method = "POST") {
  const std::string raw =
      harness::request(agentPort, method, "/api/proxy",
                       {"X-QV-Token: " + token, "Content-Type: application/json"}, body);
  const std::size_t headEnd = raw.find("\r\n\r\n") + 4;
  harness::Connection c(agentPort);
  c.send(raw.substr(0, headEnd));
  std::this_thread::sleep_for(50ms);
  c.send(raw.substr(headEnd));
  return proxyReply(c.read(false, 20s));
}

std::string urlBody(const std::string &url, const std::string &rest = "") {
  return "{\"url\":" + boost::json::serialize(boost::json::value(url)) + rest + "}";
}

target::Responder answer(std::string bytes) {
  return [bytes = std::move(bytes)](int fd, const CapturedRequest &, const std::atomic<bool> &) {
    target::sendAll(fd, bytes);
  };
}

// "ok" to every request; a HEAD gets the length of the body it does not get.
target::Responder answerOk() {
  return [](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    std::string reply = target::response("200 OK", {}, "ok");
    if (req.requestLine.rfind("HEAD ", 0) == 0)
      reply.resize(reply.size() - 2);
    target::sendAll(fd, reply);
  };
}

class Proxy : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    port_ = harness::freePort();
    agent_ = new harness::Agent(harness::startAgent(port_, token));
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  static int port_;
  static harness::Agent *agent_;
};
int Proxy::port_ = 0;
harness::Agent *Proxy::agent_ = nullptr;

TEST_F(Proxy, RefusalsBeforeAnythingIsSent) {
  target::Server t(answer(target::response("200 OK", {}, "reached")));
  const std::string local = "http://127.0.0.1:" + std::to_string(t.port()) + "/";
  const struct {
    std::string label;
    std::string method;
    std::string body;
    int status;
    std::string want; // exact plain text, or the JSON "error" for JSON replies
    std::string targetURL;
  } cases[] = {
      {"GET", "GET", urlBody(local), 405, "Method Not Allowed\n", ""},
      {"PUT", "PUT", urlBody(local), 405, "Method Not Allowed\n", ""},
      {"lower-case post", "post", urlBody(local), 405, "Method Not Allowed\n", ""},
      {"empty body", "POST", "", 400, "Invalid JSON payload: EOF\n", ""},
      {"number for url", "POST", "{\"url\":5}", 400, "Invalid JSON payload: ", ""},
      {"number for a header", "POST", urlBody(local, ",\"headers\":{\"A\":1}"), 400,
       "Invalid JSON payload: ", ""},
      {"null body", "POST", "null", 403,
       "target URL is blocked (cloud metadata endpoints are not proxyable)", ""},
      {"no url", "POST", "{\"method\":\"GET\"}", 403,
       "target URL is blocked (cloud metadata endpoints are not proxyable)", ""},
      {"metadata", "POST", urlBody("http://169.254.169.254/latest/"), 403,
       "target URL is blocked (cloud metadata endpoints are not proxyable)",
       "http://169.254.169.254/latest/"},
      {"blocked beats a bad method", "POST", urlBody("http://[fe80::1]/", ",\"method\":\"GE T\""),
       403, "target URL is blocked (cloud metadata endpoints are not proxyable)",
       "http://[fe80::1]/"},
      {"method with a blank", "POST", urlBody(local, ",\"method\":\"GE T\""), 400,
       "Failed to create target request: invalid method \"GE T\"\n", ""},
      {"method with control bytes", "POST",
       urlBody(local, ",\"method\":\"G\\u0000T\\u007f\\\"\\\\\""), 400,
       "Failed to create target request: invalid method \"G\\x00T\\x7f\\\"\\\\\"\n", ""},
      {"file without host", "POST", urlBody("file:///etc/passwd"), 403,
       "target URL is blocked (cloud metadata endpoints are not proxyable)", "file:///etc/passwd"},
      {"header name with a blank", "POST", urlBody(local, ",\"headers\":{\"Bad Name\":\"x\"}"), 502,
       "invalid header field name \"Bad Name\"", local},
      {"header value with CR LF", "POST",
       urlBody(local, ",\"headers\":{\"X-A\":\"1\\r\\nX-Injected: 1\"}"), 502,
       "invalid header field value for \"X-A\"", local},
      {"header value with NUL", "POST", urlBody(local, ",\"headers\":{\"X-A\":\"1\\u0000\"}"), 502,
       "invalid header field value for \"X-A\"", local},
      {"header value with 0x01", "POST", urlBody(local, ",\"headers\":{\"X-A\":\"1\\u0001\"}"), 502,
       "invalid header field value for \"X-A\"", local},
      {"header value with VT", "POST", urlBody(local, ",\"headers\":{\"X-A\":\"a\\u000bb\"}"), 502,
       "invalid header field value for \"X-A\"", local},
      {"header value with 0x1F", "POST", urlBody(local, ",\"headers\":{\"X-A\":\"\\u001f\"}"), 502,
       "invalid header field value for \"X-A\"", local},
      {"header value with DEL", "POST", urlBody(local, ",\"headers\":{\"X-A\":\"1\\u007f\"}"), 502,
       "invalid header field value for \"X-A\"", local},
  };
  for (const bool bodyLater : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label + (bodyLater ? ", body after the head" : ", body with the head"));
      const auto r =
          bodyLater ? callBodyLater(port_, c.body, c.method) : call(port_, c.body, c.method);
      EXPECT_EQ(r.status, c.status);
      if (r.json.empty()) {
        EXPECT_EQ(r.raw.substr(0, c.want.size()), c.want);
        continue;
      }
      EXPECT_EQ(r.text("error"), c.want);
      EXPECT_EQ(r.text("targetURL"), c.targetURL);
      EXPECT_EQ(r.json.contains("durationMs"), c.status == 502);
    }
  }
  EXPECT_TRUE(t.requests().empty());
}

// A call is handled at once when its body came with its head and its
// target needs no lookup, and by a worker otherwise (a body that comes
// later, a host name to look up): the answers are the same.
TEST_F(Proxy, EveryRoadGivesTheSameAnswer) {
  target::Server t([](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    target::sendAll(fd, target::response("200 OK", {}, "reached " + req.requestLine));
  });
  const std::string port = std::to_string(t.port());
  const struct {
    std::string label;
    std::string url;
    int status;
    std::string body; // the target's body for 200, the error for 403
  } cases[] = {
      {"literal address", "http://127.0.0.1:" + port + "/a", 200, "reached GET /a HTTP/1.1"},
      {"literal in another notation", "http://2130706433:" + port + "/b", 200,
       "reached GET /b HTTP/1.1"},
      {"host name", "http://localhost:" + port + "/c", 200, "reached GET /c HTTP/1.1"},
      {"metadata name", "http://metadata.google.internal/", 403,
       "target URL is blocked (cloud metadata endpoints are not proxyable)"},
      {"metadata literal", "http://0xA9FEA9FE/", 403,
       "target URL is blocked (cloud metadata endpoints are not proxyable)"},
      {"no host", "http://:" + port + "/", 403,
       "target URL is blocked (cloud metadata endpoints are not proxyable)"},
  };
  std::size_t reached = 0;
  for (const bool bodyLater : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label + (bodyLater ? ", body after the head" : ", body with the head"));
      const auto r = bodyLater ? callBodyLater(port_, urlBody(c.url)) : call(port_, urlBody(c.url));
      ASSERT_EQ(r.status, c.status) << r.raw;
      EXPECT_EQ(r.text(c.status == 200 ? "body" : "error"), c.body);
      if (c.status == 200)
        ++reached;
      else
        EXPECT_EQ(r.text("targetURL"), c.url);
    }
  }
  EXPECT_EQ(t.requests().size(), reached);
}

// Other schemes are refused by the client itself and read nothing.
TEST_F(Proxy, OnlyHTTPAndHTTPSAreSpoken) {
  target::Server t(answer(target::response("200 OK", {}, "reached")));
  const std::string hostPort = "127.0.0.1:" + std::to_string(t.port());
  // A file URL names the host "localhost", which is no metadata host.
  for (const auto &url :
       {"ftp://" + hostPort + "/", "gopher://" + hostPort + "/", "dict://" + hostPort + "/",
        "telnet://" + hostPort + "/", std::string("file://localhost/etc/passwd"),
        std::string("FILE://LocalHost/etc/passwd")}) {
    SCOPED_TRACE(url);
    const auto r = call(port_, urlBody(url));
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.text("error").find("not supported"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find("root:"), std::string::npos);
  }
  EXPECT_TRUE(t.requests().empty());
}

TEST_F(Proxy, SendsOnlyTheDescribedRequest) {
  target::Server t(answer(target::response(
      "201 Created Here", {"X-Reply: one", "Content-Type: text/plain; charset=utf-8"}, "done")));
  const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/echo?q=1";
  const std::string body = "h\xC3\xA9llo \xE2\x98\x83";
  const auto r = call(port_,
                      urlBody(url, ",\"METHOD\":\"put\",\"Headers\":{\"x-custom-header\":\"v\","
                                   "\"X-CUSTOM-HEADER\":\"w\",\"host\":\"evil.example\","
                                   "\"content-length\":\"1\"},\"body\":\"h\\u00e9llo \\u2603\"}"),
                      "POST", {"Origin: http://localhost:3000", "Cookie: session=secret"});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.number("statusCode"), 201);
  EXPECT_EQ(r.text("statusText"), "201 Created Here");
  EXPECT_EQ(r.text("body"), "done");
  EXPECT_EQ(r.number("sizeBytes"), 4);
  EXPECT_GE(r.number("durationMs"), 0);
  EXPECT_EQ(r.header("X-Reply"), "one");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), "4");

  const auto seen = t.requests();
  ASSERT_EQ(seen.size(), 1u);
  const CapturedRequest &s = seen[0];
  EXPECT_EQ(s.requestLine, "PUT /echo?q=1 HTTP/1.1");
  EXPECT_EQ(s.body, body);
  EXPECT_EQ(s.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(s.header("Host"), "127.0.0.1:" + std::to_string(t.port()));
  EXPECT_EQ(s.header("User-Agent"), "quorvin-agent/1.0.0");
  EXPECT_EQ(s.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(s.count("X-Custom-Header"), 1u);
  const std::string custom = s.header("X-Custom-Header");
  EXPECT_TRUE(custom == "v" || custom == "w") << custom;
  // Nothing of the incoming request, and nothing the client would add.
  for (const char *absent :
       {"X-QV-Token", "Origin", "Cookie", "Accept", "Expect", "Content-Type", "Transfer-Encoding"})
    EXPECT_EQ(s.count(absent), 0u) << absent;
  std::vector<std::string> names;
  for (const auto &h : s.headers)
    names.push_back(h.first);
  EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
}

// A call may name very many headers. Each goes out once under its
// canonical name, and the work grows with their number, not with its
// square: a set like this one took minutes, long after the caller had
// given up. (Short names and empty values keep the head under the
// client's limit of a mebibyte.)
TEST_F(Proxy, VeryManyHeadersGoOutOnceEach) {
  target::Server t(answer(target::response("200 OK", {}, "ok")));
  constexpr std::size_t count = 140000;
  const auto name = [](std::size_t i) {
    const char *digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    return std::string{digits[i / 46656 % 10], digits[i / 1296 % 36], digits[i / 36 % 36],
                       digits[i % 36]};
  };
  ASSERT_EQ(name(13368), "0abc");
  std::string headers = "\"0ABC\":\"upper\""; // 0abc in another case
  for (std::size_t i = 0; i < count; ++i)
    headers += ",\"" + name(i) + "\":\"\"";
  const auto r = call(port_, urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/",
                                     ",\"headers\":{" + headers + "}"));
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
  EXPECT_EQ(r.text("body"), "ok");
  const auto seen = t.requests();
  ASSERT_EQ(seen.size(), 1u);
  const CapturedRequest &s = seen[0];
  // With Host, User-Agent and Accept-Encoding.
  EXPECT_EQ(s.headers.size(), count + 3);
  EXPECT_EQ(s.count("0abc"), 1u);
  EXPECT_EQ(s.count(name(count - 1)), 1u);
}

// The method goes out as named, with the body, whatever the method; a
// blank in the path or query goes out as %20; a tab is a valid header byte.
TEST_F(Proxy, RequestLineAndBodyAsDescribed) {
  target::Server t(answerOk());
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  const struct {
    std::string label;
    std::string path;
    std::string rest;
    std::string requestLine;
    std::string body;
  } cases[] = {
      {"body without a method", "/a", ",\"body\":\"x=1\"", "GET /a HTTP/1.1", "x=1"},
      {"empty method with a body", "/b", ",\"method\":\"\",\"body\":\"y\"", "GET /b HTTP/1.1", "y"},
      {"get with a body", "/c", ",\"method\":\"get\",\"body\":\"{}\"", "GET /c HTTP/1.1", "{}"},
      {"delete with a body", "/d", ",\"method\":\"Delete\",\"body\":\"z\"", "DELETE /d HTTP/1.1",
       "z"},
      {"own method with a body", "/e", ",\"method\":\"purge\",\"body\":\"w\"", "PURGE /e HTTP/1.1",
       "w"},
      {"head with a body", "/h", ",\"method\":\"head\",\"body\":\"u\"", "HEAD /h HTTP/1.1", "u"},
      {"post with a body", "/f", ",\"method\":\"POST\",\"body\":\"v\"", "POST /f HTTP/1.1", "v"},
      {"blanks in path and query", "/a b/c?q=1 2&r= ", "", "GET /a%20b/c?q=1%202&r=%20 HTTP/1.1",
       ""},
      {"tab in a header value", "/g", ",\"headers\":{\"X-Tab\":\"a\\tb\"}", "GET /g HTTP/1.1", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = call(port_, urlBody(base + c.path, c.rest), "POST", {}, 10s);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.text("body"), c.requestLine.rfind("HEAD", 0) == 0 ? "" : "ok");
  }
  const auto seen = t.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(seen[i].requestLine, cases[i].requestLine);
    EXPECT_EQ(seen[i].body, cases[i].body);
    if (!cases[i].body.empty()) {
      EXPECT_EQ(seen[i].header("Content-Length"), std::to_string(cases[i].body.size()));
    }
  }
  EXPECT_EQ(seen.back().header("X-Tab"), "a\tb");
}

// Calls follow one another on the client's kept handles: nothing of one
// call (method, headers, body, a HEAD's want of a body) may reach the next.
TEST_F(Proxy, NothingOfACallCarriesIntoTheNext) {
  target::Server t(answerOk());
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  const struct {
    std::string label;
    std::string rest;
    std::string requestLine;
    std::string body;
    std::vector<std::string> sent; // headers the target must see
  } cases[] = {
      {"put with headers and a body",
       ",\"method\":\"put\",\"headers\":{\"X-First\":\"1\",\"Accept\":\"text/x\","
       "\"Content-Type\":\"text/plain\",\"Accept-Encoding\":\"identity\","
       "\"User-Agent\":\"mine\"},\"body\":\"payload\"",
       "PUT /1 HTTP/1.1",
       "payload",
       {"X-First", "Accept", "Content-Type", "Content-Length", "Accept-Encoding", "User-Agent"}},
      {"plain get", "", "GET /2 HTTP/1.1", "", {"Accept-Encoding", "User-Agent"}},
      {"delete without a body",
       ",\"method\":\"delete\"",
       "DELETE /3 HTTP/1.1",
       "",
       {"Accept-Encoding", "User-Agent"}},
      {"head", ",\"method\":\"HEAD\"", "HEAD /4 HTTP/1.1", "", {"User-Agent"}},
      {"plain get after a head", "", "GET /5 HTTP/1.1", "", {"Accept-Encoding", "User-Agent"}},
      {"post without a body",
       ",\"method\":\"post\"",
       "POST /6 HTTP/1.1",
       "",
       {"Content-Length", "Accept-Encoding", "User-Agent"}},
      {"plain get after a post", "", "GET /7 HTTP/1.1", "", {"Accept-Encoding", "User-Agent"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    const auto r = call(port_, urlBody(base + "/" + std::to_string(i + 1), cases[i].rest));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.number("statusCode"), 200);
    // A HEAD's answer has no body; every other call reads its own.
    EXPECT_EQ(r.text("body"), cases[i].requestLine.rfind("HEAD", 0) == 0 ? "" : "ok");
  }
  const auto seen = t.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const CapturedRequest &s = seen[i];
    EXPECT_EQ(s.requestLine, cases[i].requestLine);
    EXPECT_EQ(s.body, cases[i].body);
    std::vector<std::string> names;
    for (const auto &h : s.headers)
      if (h.first != "Host")
        names.push_back(h.first);
    std::vector<std::string> expected = cases[i].sent;
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(s.header("User-Agent"), i == 0 ? "mine" : "quorvin-agent/1.0.0");
    EXPECT_EQ(s.header("Accept-Encoding"),
              i == 0 ? "identity" : (s.count("Accept-Encoding") ? "gzip" : ""));
  }
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  EXPECT_EQ(seen[5].header("Content-Length"), "0");
}

// Each call's connection is closed once the call has ended, whether the
// answer was read whole or the call failed: the target sees the end of
// its connection, and the agent holds no more descriptors than before.
TEST_F(Proxy, EachCallClosesItsConnection) {
  std::atomic<int> endsSeen{0};
  target::Server t([&endsSeen](int fd, const CapturedRequest &req, const std::atomic<bool> &stop) {
    if (req.requestLine.rfind("GET /cut", 0) == 0) {
      // Half a head, then the end: the call fails.
      target::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-");
      return;
    }
    target::sendAll(fd, target::response("200 OK", {}, "ok"));
    for (int waited = 0; waited < 100 && !stop; ++waited) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) == 0)
          ++endsSeen;
        return;
      }
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  const std::string fds = "/proc/" + std::to_string(agent_->pid()) + "/fd";
  const auto descriptors = [&fds] {
    std::size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
      (void)entry;
      ++n;
    }
    return n;
  };
  ASSERT_EQ(call(port_, urlBody(base + "/warm")).text("body"), "ok");
  const auto waitFor = [](const std::function<bool()> &done) {
    for (int i = 0; i < 100 && !done(); ++i)
      std::this_thread::sleep_for(50ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return endsSeen == 1; }));
  // The warm call's own connection to the agent may still be closing.
  std::size_t before = descriptors();
  ASSERT_TRUE(waitFor([&] {
    const std::size_t was = before;
    std::this_thread::sleep_for(50ms);
    before = descriptors();
    return before == was;
  }));
  constexpr int calls = 20;
  for (int i = 0; i < calls; ++i) {
    const auto r = call(port_, urlBody(base + (i % 4 == 3 ? "/cut" : "/ok")));
    ASSERT_EQ(r.status, i % 4 == 3 ? 502 : 200) << r.raw;
  }
  // Every answered call's connection ended, and nothing was left open.
  EXPECT_TRUE(waitFor([&] { return endsSeen == 1 + calls - calls / 4; })) << endsSeen;
  EXPECT_TRUE(waitFor([&] { return descriptors() <= before; }))
      << descriptors() << " descriptors, " << before << " before";
}

TEST_F(Proxy, DefaultsAndLargeBodies) {
  target::Server t(answer(target::response("200 OK", {}, "")));
  const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/";
  // No method: GET without a body; the caller's User-Agent replaces ours.
  auto r = call(port_, urlBody(url, ",\"headers\":{\"user-agent\":\"mine/2\"}"));
  ASSERT_EQ(r.status, 200) << r.raw;
  // A body over a megabyte goes without an automatic "Expect: 100-continue".
  const std::string big(2 << 20, 'a');
  r = call(port_, urlBody(url, ",\"method\":\"post\",\"body\":\"" + big + "\""));
  ASSERT_EQ(r.status, 200) << r.raw;
  // An empty body of a method that carries one is announced as empty.
  r = call(port_, urlBody(url, ",\"method\":\"PATCH\""));
  ASSERT_EQ(r.status, 200) << r.raw;

  const auto seen = t.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].requestLine, "GET / HTTP/1.1");
  EXPECT_EQ(seen[0].header("User-Agent"), "mine/2");
  EXPECT_EQ(seen[0].count("Content-Length"), 0u);
  EXPECT_EQ(seen[1].requestLine, "POST / HTTP/1.1");
  EXPECT_EQ(seen[1].body.size(), big.size());
  EXPECT_EQ(seen[1].count("Expect"), 0u);
  EXPECT_EQ(seen[2].requestLine, "PATCH / HTTP/1.1");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
}

// Every header the caller names goes out, also one whose value is only
// blanks or tabs: the blanks around a value are no part of it, so such a
// header goes out empty, and a blank User-Agent still stands in for ours.
TEST_F(Proxy, HeadersOfBlankValuesStillGoOut) {
  target::Server t(answer(target::response("200 OK", {}, "ok")));
  const struct {
    std::string name;
    std::string value; // as the caller writes it, a JSON string
    std::string sent;  // as it reaches the target, blanks around it removed
  } cases[] = {
      {"X-Empty", "", ""},
      {"X-Blank", " ", ""},
      {"X-Tab", "\\t", ""},
      {"X-Blanks-And-Tabs", " \\t \\t ", ""},
      {"X-Padded", " \\t v w \\t", "v w"},
      {"User-Agent", "  ", ""},
      {"Accept", " ", ""},
  };
  std::string headers;
  for (const auto &c : cases)
    headers += (headers.empty() ? "\"" : ",\"") + c.name + "\":\"" + c.value + "\"";
  const auto r = call(port_, urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/",
                                     ",\"headers\":{" + headers + "}"));
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto seen = t.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto trimmed = [](std::string v) {
    const auto first = v.find_first_not_of(" \t");
    return first == std::string::npos ? std::string()
                                      : v.substr(first, v.find_last_not_of(" \t") - first + 1);
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen[0].count(c.name), 1u);
    EXPECT_EQ(trimmed(seen[0].header(c.name)), c.sent);
  }
}

TEST_F(Proxy, AnswersAreRelayedNotFollowed) {
  const struct {
    std::string label;
    std::string answer;
    int statusCode;
    std::string statusText;
    std::string header; // name=value expected among "headers"
    std::string body;
  } cases[] = {
      {"redirect", target::response("302 Found", {"Location: /elsewhere"}, "moved"), 302,
       "302 Found", "Location=/elsewhere", "moved"},
      {"target error is a 200 reply",
       target::response("404 Not Found", {"Content-Type: text/plain"}, "nope"), 404,
       "404 Not Found", "Content-Type=text/plain", "nope"},
      {"repeated header joined in order",
       target::response("200 OK", {"Set-Cookie: a=1; Path=/", "X-Other: x", "set-cookie: b=2"},
                        "ok"),
       200, "200 OK", "Set-Cookie=a=1; Path=/, b=2", "ok"},
      {"reason phrase as received", target::response("299 Quite Unusual", {"x-lower-case: y"}, ""),
       299, "299 Quite Unusual", "X-Lower-Case=y", ""},
      {"bytes that are not UTF-8",
       target::response("200 OK", {},
                        "a\xff"
                        "b\xc3"),
       200, "200 OK", "Content-Length=4",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      // Nothing asked for the switch, so what follows the head, up to the
      // close, is the answer's body.
      {"an unasked switch of protocols is the answer",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"
       "after the switch",
       101, "101 Switching Protocols", "Upgrade=other", "after the switch"},
      // Only an answer without a phrase gets the standard one.
      {"a phrase after a version of 2 is kept",
       "HTTP/2.0 200 Fine Indeed\r\nContent-Length: 2\r\n\r\nok", 200, "200 Fine Indeed",
       "Content-Length=2", "ok"},
      // HTTP/2 comes only over TLS: a plain target that calls its head
      // version 2 spoke HTTP/1, and its missing phrase stays missing.
      {"no phrase after a version of 2.0 on a plain connection",
       "HTTP/2.0 200\r\nContent-Length: 2\r\n\r\nok", 200, "200", "Content-Length=2", "ok"},
      {"no phrase after a version of 2 on a plain connection",
       "HTTP/2 404\r\nContent-Length: 2\r\n\r\nno", 404, "404", "Content-Length=2", "no"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    target::Server t(answer(c.answer));
    const auto r = call(port_, urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.number("statusCode"), c.statusCode);
    EXPECT_EQ(r.text("statusText"), c.statusText);
    const auto eq = c.header.find('=');
    EXPECT_EQ(r.header(c.header.substr(0, eq).c_str()), c.header.substr(eq + 1));
    EXPECT_EQ(r.text("body"), c.body);
    EXPECT_EQ(t.requests().size(), 1u);
  }
}

// A target that closes the connection before its head has ended gave no
// answer. The client library counts such a close as a clean end, so the
// failure must still say what went wrong rather than "No error".
TEST_F(Proxy, AHeadCutShortIsAFailureThatSaysSo) {
  for (const std::string cut : {
           "HTTP/1.1 200 OK\r\n",
           "HTTP/1.1 200 OK\r\nX-A: 1\r\n",
           "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r",
           "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n",
       }) {
    SCOPED_TRACE(cut);
    target::Server t(answer(cut));
    const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/";
    const auto r = call(port_, urlBody(url));
    ASSERT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(r.text("error"), "connection closed before the end of the answer's headers");
    EXPECT_EQ(r.text("targetURL"), url);
    EXPECT_TRUE(r.json.contains("durationMs"));
  }
}

// Every call's answer is put together on the one thread that all calls
// share. An answer with tens of thousands of header names (as many as
// the client takes) is joined by name in time that grows with their
// number, not with its square: a dozen such answers at once held each
// other, and every call behind them, for half a minute.
TEST_F(Proxy, AnswersWithTensOfThousandsOfHeaderNames) {
  std::vector<std::string> lines;
  const char *digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (std::size_t i = 0; i < 36 * 36 * 36; ++i)
    lines.push_back(std::string{digits[i / 1296], digits[i / 36 % 36], digits[i % 36], ':'});
  target::Server t(answer(target::response("200 OK", lines, "ok")));
  const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/";
  std::vector<ProxyReply> replies(12);
  // The sanitizer builds do the same work several times slower. Joining
  // in time quadratic in the names missed even the shorter wait in the
  // optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::chrono::milliseconds wait = 60s;
#else
  const std::chrono::milliseconds wait = 20s;
#endif
  std::vector<std::thread> callers;
  for (auto &r : replies)
    callers.emplace_back([&] { r = call(port_, urlBody(url), "POST", {}, wait); });
  for (auto &c : callers)
    c.join();
  for (const auto &r : replies) {
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
    EXPECT_EQ(r.text("body"), "ok");
    // With Content-Length and Connection.
    EXPECT_EQ(r.json.at("headers").as_object().size(), lines.size() + 2);
    EXPECT_EQ(r.header("Zzz"), "");
  }
}

// A target may refuse a body announced with "Expect: 100-continue" by
// answering at once instead of with "100 Continue". That answer is the
// result: the request is not made again without the expectation.
TEST_F(Proxy, AFinalAnswerInsteadOfContinueIsTheResult) {
  for (const std::string status : {"417 Expectation Failed", "401 Unauthorized"}) {
    SCOPED_TRACE(status);
    // Without "Connection: close": curl then keeps the connection's state
    // for a repeat.
    target::Server t(
        answer("HTTP/1.1 " + status + "\r\nX-Seen: once\r\nContent-Length: 0\r\n\r\n"));
    const auto r = call(port_, urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/",
                                       ",\"method\":\"PUT\",\"body\":\"payload\","
                                       "\"headers\":{\"Expect\":\"100-continue\"}"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.text("statusText"), status);
    EXPECT_EQ(r.header("X-Seen"), "once");
    EXPECT_EQ(t.requests().size(), 1u);
  }
}

TEST_F(Proxy, BodyLimit) {
  const std::size_t limit = 10485760;
  std::string exact(limit, 'x');
  exact[0] = 'A';
  exact[limit - 1] = 'Z';
  {
    target::Server t(answer(target::response("200 OK", {}, exact)));
    const auto r = call(port_, urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/"));
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
    EXPECT_EQ(r.number("sizeBytes"), static_cast<std::int64_t>(limit));
    EXPECT_TRUE(r.text("body") == exact);
  }
  {
    target::Server t(answer(target::response("200 OK", {}, exact + "!")));
    const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/big";
    const auto r = call(port_, urlBody(url));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.text("error"), "response body too large (limit 10485760 bytes)");
    EXPECT_EQ(r.text("targetURL"), url);
    EXPECT_GE(r.number("durationMs"), 0);
    EXPECT_FALSE(r.json.contains("body"));
  }
}

TEST_F(Proxy, GzipIsDecodedOnlyWhenWeAskedForIt) {
  const std::string plain = std::string(100000, 'z') + "end";
  const std::string packed = target::gzipStored(plain);
  // Answers gzip to whoever says it accepts it, plainly otherwise.
  target::Server t([&](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    if (req.header("Accept-Encoding").find("gzip") != std::string::npos)
      target::sendAll(fd, target::response("200 OK", {"Content-Encoding: gzip"}, packed));
    else
      target::sendAll(fd, target::response("200 OK", {}, plain));
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/";

  auto r = call(port_, urlBody(url));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.text("body") == plain);
  EXPECT_EQ(r.number("sizeBytes"), static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(r.header("Content-Encoding"), "<absent>");
  EXPECT_EQ(r.header("Content-Length"), "<absent>");

  r = call(port_, urlBody(url, ",\"headers\":{\"accept-encoding\":\"gzip\"}"));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.text("body") == message::toValidUTF8(packed));
  EXPECT_EQ(r.number("sizeBytes"), static_cast<std::int64_t>(packed.size()));
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(packed.size()));

  // Neither for a range nor for HEAD do we ask for compression.
  r = call(port_, urlBody(url, ",\"headers\":{\"Range\":\"bytes=0-9\"}"));
  ASSERT_EQ(r.status, 200);
  r = call(port_, urlBody(url, ",\"method\":\"head\""));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.text("body"), "");
  const auto seen = t.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[2].count("Accept-Encoding"), 0u);
  EXPECT_EQ(seen[3].requestLine, "HEAD / HTTP/1.1");
  EXPECT_EQ(seen[3].count("Accept-Encoding"), 0u);
}

// An answer that can have no body (204, 304, Content-Length 0) is not
// decoded even when it names gzip, so its headers stay as the target sent
// them.
TEST_F(Proxy, AnAnswerWithoutBodyKeepsItsEncodingHeaders) {
  target::Server t([](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    const std::string path = req.requestLine.substr(4, req.requestLine.find(' ', 4) - 4);
    const std::string status = path == "/304"   ? "304 Not Modified"
                               : path == "/204" ? "204 No Content"
                                                : "200 OK";
    target::sendAll(fd,
                    "HTTP/1.1 " + status +
                        "\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\nEtag: \"x\"\r\n\r\n");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  for (const std::string path : {"/304", "/204", "/empty"}) {
    SCOPED_TRACE(path);
    const auto r = call(port_, urlBody(base + path));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.text("body"), "");
    EXPECT_EQ(r.header("Etag"), "\"x\"");
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.header("Content-Length"), "0");
  }
}

// A gzip body may hold several members one after another, each with its
// own header and checksum; the decoded body is all of them in order,
// whether the next member comes in the same read or a later one.
TEST_F(Proxy, GzipOfSeveralMembersIsDecodedWhole) {
  const std::string first = std::string(70000, 'a') + "|";
  const std::string second = "second member";
  const std::string packed = target::gzipStored(first) + target::gzipStored(second);
  target::Server t([&](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    const std::string whole = target::response("200 OK", {"Content-Encoding: gzip"}, packed);
    if (req.requestLine.find("/apart") == std::string::npos) {
      target::sendAll(fd, whole);
      return;
    }
    const std::size_t split = whole.size() - target::gzipStored(second).size();
    target::sendAll(fd, whole.substr(0, split));
    std::this_thread::sleep_for(100ms);
    target::sendAll(fd, whole.substr(split));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  for (const std::string path : {"/together", "/apart"}) {
    SCOPED_TRACE(path);
    const auto r = call(port_, urlBody(base + path));
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
    EXPECT_TRUE(r.text("body") == first + second) << r.text("body").size();
    EXPECT_EQ(r.number("sizeBytes"), static_cast<std::int64_t>(first.size() + second.size()));
  }
}

// A gzip body that turns out broken keeps everything decoded before the
// break, also what came out of the same piece of input as the break.
TEST_F(Proxy, GzipBrokenPartWayKeepsWhatWasDecoded) {
  const std::string plain = std::string(1000, 'd') + "end";
  const std::string whole = target::gzipStored(plain);
  std::string badType = whole.substr(0, whole.size() - 8);
  badType[10] = '\0';           // the one stored block is no longer the last
  badType += '\x07';            // and the next has no valid type
  std::string badCheck = whole; // every byte decodes, the checksum fails
  badCheck[badCheck.size() - 8] ^= 0x55;
  const std::map<std::string, std::string> bodies = {{"/type", badType}, {"/check", badCheck}};
  target::Server t([&](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    const std::string path = req.requestLine.substr(4, req.requestLine.find(' ', 4) - 4);
    target::sendAll(fd, target::response("200 OK", {"Content-Encoding: gzip"}, bodies.at(path)));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  for (const auto &[path, packed] : bodies) {
    SCOPED_TRACE(path);
    const auto r = call(port_, urlBody(base + path));
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
    EXPECT_TRUE(r.text("body") == plain) << r.text("body").size();
    EXPECT_EQ(r.number("sizeBytes"), static_cast<std::int64_t>(plain.size()));
  }
}

// Fields sent after a chunked body are trailers, not the answer's headers,
// however long the body before them was.
TEST_F(Proxy, TrailersAreNotHeaders) {
  target::Server t([](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    const std::string chunks = req.requestLine.find("/empty") != std::string::npos
                                   ? std::string("0\r\n")
                                   : std::string("3\r\nabc\r\n0\r\n");
    target::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
                        "X-Head: h\r\n\r\n" +
                            chunks + "X-Sum: 42\r\n\r\n");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  for (const auto &[path, body] : {std::pair<std::string, std::string>{"/empty", ""},
                                   std::pair<std::string, std::string>{"/abc", "abc"}}) {
    SCOPED_TRACE(path);
    const auto r = call(port_, urlBody(base + path));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.text("body"), body);
    EXPECT_EQ(r.header("X-Head"), "h");
    EXPECT_EQ(r.header("Trailer"), "X-Sum");
    EXPECT_EQ(r.header("X-Sum"), "<absent>");
  }
}

// Header lines that are legal or that the client library lets through: a
// folded continuation (blank, empty first part, trailing blanks), and a
// line that starts like a status line in the middle of a head. None may
// end the agent, and none may change the answer's status or drop the
// header lines before it.
TEST_F(Proxy, UnusualHeaderLinesKeepTheAnswerWhole) {
  const struct {
    std::string label;
    std::string headerLines;
    std::string name;
    std::string value;
  } cases[] = {
      {"continuation of blanks only", "X-F: a\r\n   \r\n", "X-F", "a"},
      {"continuation of an empty value", "X-F:\r\n  cont\r\n", "X-F", "cont"},
      {"continuation with trailing blanks", "X-F: a\r\n\t b \t\r\n", "X-F", "a b"},
      {"a header named like a version", "X-Before: 1\r\nhttp/x: 404 spoof\r\n", "X-Before", "1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    target::Server t(answer("HTTP/1.1 200 OK\r\n" + c.headerLines +
                            "X-After: 2\r\nContent-Length: 2\r\n\r\nok"));
    const auto r = call(port_, urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.number("statusCode"), 200);
    EXPECT_EQ(r.text("statusText"), "200 OK");
    EXPECT_EQ(r.header(c.name.c_str()), c.value);
    EXPECT_EQ(r.header("X-After"), "2");
    EXPECT_EQ(r.text("body"), "ok");
  }
}

// Every encoding but gzip, and gzip that we did not ask for, comes back
// byte for byte with its Content-Encoding and Content-Length.
TEST_F(Proxy, OtherEncodingsPassThroughUntouched) {
  const std::string raw("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15\xff\x00z", 16);
  target::Server t([&](int fd, const CapturedRequest &req, const std::atomic<bool> &) {
    const std::string path = req.requestLine.substr(4, req.requestLine.find(' ', 4) - 4);
    const std::string encoding = path == "/stacked" ? "gzip, x-custom" : path.substr(1);
    target::sendAll(fd, target::response("200 OK", {"Content-Encoding: " + encoding}, raw));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  const struct {
    std::string path;
    std::string encoding;
  } cases[] = {
      {"/deflate", "deflate"},        {"/br", "br"}, {"/zstd", "zstd"}, {"/x-custom", "x-custom"},
      {"/stacked", "gzip, x-custom"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoding);
    const auto r = call(port_, urlBody(base + c.path));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.text("body") == message::toValidUTF8(raw));
    EXPECT_EQ(r.number("sizeBytes"), static_cast<std::int64_t>(raw.size()));
    EXPECT_EQ(r.header("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(raw.size()));
  }
}

// Once limit + 1 bytes are in, reading stops, the target's connection is
// dropped and the caller hears at once, however long the target would
// have gone on.
TEST_F(Proxy, OverTheLimitEndsAtOnceWhenTheTargetStalls) {
  const std::size_t limit = 10485760;
  std::atomic<bool> dropped{false};
  target::Server t([&](int fd, const CapturedRequest &, const std::atomic<bool> &stop) {
    target::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limit + 1000) +
                            "\r\n\r\n" + std::string(limit + 1, 'x'));
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) {
          dropped = true;
          return;
        }
      }
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(t.port()) + "/stall";
  const auto r = call(port_, urlBody(url), "POST", {}, 10s);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.text("error"), "response body too large (limit 10485760 bytes)");
  EXPECT_EQ(r.text("targetURL"), url);
  for (int i = 0; i < 250 && !dropped; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(dropped);
}

// The JSON literal of "body" exactly as written, quotes included.
std::string bodyLiteral(const std::string &raw) {
  const auto start = raw.find("{\"body\":");
  const auto end = raw.find(",\"durationMs\":");
  return start == std::string::npos || end == std::string::npos
             ? "<none>"
             : raw.substr(start + 8, end - start - 8);
}

// A large body whose length the target announced is relayed while it
// arrives: the caller has the first part while the target still holds back
// the rest. Pieces cut multi-byte characters (and bytes that are not UTF-8)
// anywhere, and the literal matches, byte for byte, the one written for the
// same bytes read whole (a chunked answer, or an HTTP/1.0 caller). A body
// cut short keeps what came.
TEST_F(Proxy, LargeBodiesAreRelayedWhileTheyArrive) {
  std::string body;
  while (body.size() < 300000)
    body += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 <b>\"&\\\x01\xFF\xC3</b>\n";
  std::atomic<bool> release{false};
  target::Server t([&](int fd, const CapturedRequest &req, const std::atomic<bool> &stop) {
    const std::string path = req.requestLine.substr(4, req.requestLine.find(' ', 4) - 4);
    if (path == "/chunked") {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      target::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + body + "\r\n0\r\n\r\n");
      return;
    }
    const bool cut = path == "/cut";
    target::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(body.size() + (cut ? 1000 : 0)) + "\r\n\r\n");
    // Odd piece sizes, so that characters are split across arrivals.
    std::size_t at = 0;
    for (std::size_t piece = 70001; at < body.size() - 7; piece += 3) {
      const std::size_t n = std::min(piece, body.size() - 7 - at);
      target::sendAll(fd, body.substr(at, n));
      at += n;
      std::this_thread::sleep_for(5ms);
    }
    if (path == "/gated")
      while (!release && !stop)
        std::this_thread::sleep_for(2ms);
    target::sendAll(fd, body.substr(at));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(t.port());
  const auto whole = call(port_, urlBody(base + "/chunked"));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.number("sizeBytes"), static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(whole.text("body") == message::toValidUTF8(body));

  // The caller reads the first part of the reply before the target lets
  // the last bytes go.
  const std::string request = harness::request(
      port_, "POST", "/api/proxy", {"X-QV-Token: " + token, "Content-Type: application/json"},
      urlBody(base + "/gated"));
  harness::Connection c(port_);
  c.send(request);
  EXPECT_GE(c.received(100000, 5s).size(), 100000u) << "the reply waited for the whole body";
  release = true;
  const auto gatedReply = proxyReply(c.read());
  ASSERT_EQ(gatedReply.status, 200);
  EXPECT_EQ(gatedReply.number("sizeBytes"), static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(bodyLiteral(gatedReply.raw) == bodyLiteral(whole.raw));

  // An HTTP/1.0 caller cannot take chunks: it gets the whole reply, with
  // its length.
  std::string old = harness::request(port_, "POST", "/api/proxy",
                                     {"X-QV-Token: " + token, "Content-Type: application/json"},
                                     urlBody(base + "/fast"));
  old.replace(old.find("HTTP/1.1"), 8, "HTTP/1.0");
  const auto oldReply = proxyReply(harness::exchange(port_, old));
  ASSERT_EQ(oldReply.status, 200);
  EXPECT_NE(oldReply.raw.size(), 0u);
  EXPECT_TRUE(bodyLiteral(oldReply.raw) == bodyLiteral(whole.raw));

  // Cut short: the bytes that came, and the reply still ends well formed.
  const auto cut = call(port_, urlBody(base + "/cut"));
  ASSERT_EQ(cut.status, 200) << cut.raw.substr(0, 200);
  EXPECT_EQ(cut.number("sizeBytes"), static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(bodyLiteral(cut.raw) == bodyLiteral(whole.raw));
  EXPECT_EQ(cut.header("Content-Length"), std::to_string(body.size() + 1000));
}

int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  return -1;
}

// Calls to a target that never answers cost no thread: a hundred of them,
// more than there are workers, are in flight at once, the agent's thread
// count stays small, and other endpoints answer at once. (The calls go out
// one after the other, so that the worker pool's own growth under a burst
// does not blur what the calls themselves hold.)
TEST(ProxyLoad, StalledCallsHoldNoThread) {
  target::Server t([](int, const CapturedRequest &, const std::atomic<bool> &stop) {
    while (!stop)
      std::this_thread::sleep_for(20ms);
  });
  const int port = harness::freePort();
  harness::Agent agent = harness::startAgent(port, token);
  const std::string body = urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/never");
  const std::string raw =
      harness::request(port, "POST", "/api/proxy", {"X-QV-Token: " + token}, body);
  constexpr std::size_t calls = 100;
  std::vector<std::unique_ptr<harness::Connection>> stalled;
  for (std::size_t i = 0; i < calls; ++i) {
    stalled.push_back(std::make_unique<harness::Connection>(port));
    stalled.back()->send(raw);
    for (int k = 0; k < 500 && t.requests().size() <= i; ++k)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(t.requests().size(), calls);
  EXPECT_LT(threadCount(agent.pid()), 8);
  const auto list = harness::exchange(
      port, harness::request(port, "GET", "/api/process/list", {"X-QV-Token: " + token}), 10s);
  EXPECT_EQ(list.status, 200);
}

// A name server on 127.0.0.1:53 that reads queries and never answers, and
// an agent whose resolver, in its own mount namespace only, asks it. The
// tests that need it may run at the same time, so a port in use is tried
// again for a while.
class ProxyLookup : public ::testing::Test {
protected:
  void SetUp() override {
    if (::getuid() != 0)
      GTEST_SKIP() << "needs root for a private mount namespace and port 53";
    dns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 600; ++i) {
      if (::bind(dns_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return;
      std::this_thread::sleep_for(100ms);
    }
    GTEST_SKIP() << "127.0.0.1:53 is taken";
  }
  void TearDown() override {
    if (dns_ >= 0)
      ::close(dns_);
  }

  // Starts the agent with a resolver that tries the silent server for so
  // many seconds, and loads its client with a call to a target that
  // answers at once, so that only the name decides where later calls are
  // screened. Returns that call's body.
  std::string startAgent(int resolverSeconds) {
    dir_.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                  std::to_string(resolverSeconds) + " attempts:1\n");
    port_ = harness::freePort();
    agent_ = std::make_unique<harness::Agent>(
        std::vector<std::string>{"-port", std::to_string(port_), "-token", token},
        std::vector<std::string>{}, port_, true,
        std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
                                 "sh", dir_.path() + "/resolv.conf"});
    fast_ = std::make_unique<target::Server>(answer(target::response("200 OK", {}, "hi")));
    const std::string body = urlBody("http://127.0.0.1:" + std::to_string(fast_->port()) + "/");
    EXPECT_EQ(call(port_, body).status, 200);
    return body;
  }

  std::string silentCall() const {
    return harness::request(port_, "POST", "/api/proxy", {"X-QV-Token: " + token},
                            urlBody("http://silent.test/"));
  }

  int dns_ = -1;
  int port_ = 0;

private:
  target::TempDir dir_;
  std::unique_ptr<harness::Agent> agent_;
  std::unique_ptr<target::Server> fast_;
};

// Screening may wait 2 seconds for a lookup, but never on the thread that
// serves every connection: health answers while several lookups wait on a
// name server that never answers, before any of those calls has ended, and
// the calls end as they always did.
TEST_F(ProxyLookup, SlowLookupsHoldNoOtherRequest) {
  startAgent(3);
  std::vector<std::unique_ptr<harness::Connection>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::make_unique<harness::Connection>(port_));
    calls.back()->send(silentCall());
  }
  pollfd asked{dns_, POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, 5000), 1) << "no lookup reached the name server";
  const auto health = harness::exchange(port_, harness::request(port_, "GET", "/api/health"));
  EXPECT_EQ(health.status, 200);
  for (const auto &c : calls) {
    pollfd answered{c->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 0), 0) << "health waited for a lookup";
  }
  for (const auto &c : calls) {
    const auto r = proxyReply(c->read(false, 20s));
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_NE(r.text("error").find("silent.test"), std::string::npos) << r.raw;
  }
}

// A name the system's resolver is still looking up when the call's connect
// timeout (10 s) runs out: the call ends then with its 502, and the lookup
// it leaves behind, which this resolver configuration lets run 30 s, holds
// up no other call on the way.
TEST_F(ProxyLookup, AnAbandonedLookupHoldsUpNoOtherCall) {
  const std::string fast = startAgent(30);
  harness::Connection slow(port_);
  slow.send(silentCall());
  // Calls to a target that answers at once keep going out until the slow
  // one has its reply: each is answered, also those after its timeout.
  const auto giveUp = std::chrono::steady_clock::now() + 25s;
  int fastCalls = 0;
  for (pollfd done{slow.fd(), POLLIN, 0};
       ::poll(&done, 1, 500) == 0 && std::chrono::steady_clock::now() < giveUp; ++fastCalls) {
    if (const auto r = call(port_, fast, "POST", {}, 5s); r.status != 200) {
      ADD_FAILURE() << "call " << fastCalls << " was held up: " << r.raw;
      break;
    }
  }
  const auto r = proxyReply(slow.read(false, 1s));
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_NE(r.text("error").find("timed out"), std::string::npos) << r.raw;
  EXPECT_GT(fastCalls, 0);
}

std::string mappedFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The client library and its TLS stack are mapped by the first proxy call,
// never at start: an agent that only answers health checks stays small.
TEST(ProxyLazyClient, LoadedByTheFirstCallOnly) {
  const int port = harness::freePort();
  harness::Agent agent = harness::startAgent(port, token);
  ASSERT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/health")).status, 200);
  EXPECT_EQ(mappedFiles(agent.pid()).find("libcurl"), std::string::npos);
  EXPECT_EQ(mappedFiles(agent.pid()).find("libssl"), std::string::npos);
  target::Server t(answer(target::response("200 OK", {}, "hi")));
  const auto r = call(port, urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(mappedFiles(agent.pid()).find("libcurl"), std::string::npos);
}

// The outgoing call is not tied to the incoming one: a caller that hangs up
// does not cut the connection to the target.
TEST_F(Proxy, CallerGoingAwayDoesNotCancelTheCall) {
  std::atomic<bool> cutEarly{false};
  std::atomic<bool> answered{false};
  target::Server t([&](int fd, const CapturedRequest &, const std::atomic<bool> &) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1500) > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0)
        cutEarly = true;
    }
    answered = target::sendAll(fd, target::response("200 OK", {}, "late"));
  });
  const std::string body = urlBody("http://127.0.0.1:" + std::to_string(t.port()) + "/");
  const std::string raw =
      harness::request(port_, "POST", "/api/proxy", {"X-QV-Token: " + token}, body);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_TRUE(target::sendAll(fd, raw));
  // Gone once the target has the request.
  for (int i = 0; i < 250 && t.requests().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  ::close(fd);
  for (int i = 0; i < 250 && !answered; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(cutEarly);
  // The agent serves on.
  EXPECT_EQ(call(port_, body).status, 200);
}

// The proxy variables: upper case first, NO_PROXY, loopback always direct,
// and the connect-time hook on the connection to the proxy itself.
TEST(ProxyOutbound, EnvironmentNamesTheProxy) {
  target::Server upper(answer(target::response("200 OK", {}, "via upper")));
  target::Server lower(answer(target::response("200 OK", {}, "via lower")));
  target::Server direct(answer(target::response("200 OK", {}, "direct")));
  const std::string upperURL = "http://127.0.0.1:" + std::to_string(upper.port());
  const std::string lowerURL = "http://127.0.0.1:" + std::to_string(lower.port());
  const std::string directURL = "http://127.0.0.1:" + std::to_string(direct.port()) + "/d";
  const struct {
    std::string label;
    std::vector<std::string> env;
    std::string url;
    int status;
    std::string bodyOrError; // body for 200, a part of the error for 502
  } cases[] = {
      {"upper case first",
       {"HTTP_PROXY=" + upperURL, "http_proxy=" + lowerURL},
       "http://target.invalid/x",
       200,
       "via upper"},
      {"lower case alone", {"http_proxy=" + lowerURL}, "http://target.invalid/y", 200, "via lower"},
      {"NO_PROXY exception",
       {"HTTP_PROXY=" + upperURL, "NO_PROXY=target.invalid"},
       "http://target.invalid/z",
       502,
       "target.invalid"},
      {"loopback goes direct", {"HTTP_PROXY=" + upperURL}, directURL, 200, "direct"},
      {"localhost goes direct",
       {"HTTP_PROXY=" + upperURL},
       "http://localhost:" + std::to_string(direct.port()) + "/",
       200,
       "direct"},
      {"https asks HTTPS_PROXY",
       {"HTTPS_PROXY=" + lowerURL, "HTTP_PROXY=" + upperURL},
       "https://target.invalid/",
       502,
       ""},
      {"a metadata proxy is refused at connect",
       {"HTTP_PROXY=http://169.254.169.254:80"},
       "http://target.invalid/",
       502,
       "connection blocked: target address is cloud metadata"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const int port = harness::freePort();
    harness::Agent agent = harness::startAgent(port, token, {}, c.env);
    const auto r = call(port, urlBody(c.url));
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200)
      EXPECT_EQ(r.text("body"), c.bodyOrError);
    else
      EXPECT_NE(r.text("error").find(c.bodyOrError), std::string::npos) << r.raw;
  }
  const auto viaUpper = upper.requests();
  ASSERT_EQ(viaUpper.size(), 1u);
  EXPECT_EQ(viaUpper[0].requestLine, "GET http://target.invalid/x HTTP/1.1");
  EXPECT_EQ(viaUpper[0].header("Host"), "target.invalid");
  const auto viaLower = lower.requests();
  ASSERT_EQ(viaLower.size(), 2u);
  EXPECT_EQ(viaLower[0].requestLine, "GET http://target.invalid/y HTTP/1.1");
  EXPECT_EQ(viaLower[1].requestLine, "CONNECT target.invalid:443 HTTP/1.1");
  const auto straight = direct.requests();
  ASSERT_EQ(straight.size(), 2u);
  EXPECT_EQ(straight[0].requestLine, "GET /d HTTP/1.1");
}

} // namespace
