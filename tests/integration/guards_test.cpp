// The guard chains end to end: which requests pass, the refusal bodies,
// which replies carry the CORS headers, preflights and the token rules.

#include "agent.hpp"
#include "agent_harness.hpp"
#include "guards.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using harness::HttpReply;

// The agent is started with this value, and the token rows of the table derive their headers from
// it. It has 32 characters, and the "token prefix" row sends the first 31, so a value of 31
// characters or fewer would turn that row into a valid token.
const std::string token = "0123456789abcdef0123456789abcdef";
// These four come as a set: a reply carries all of them or none. Allow-Origin, Vary and Max-Age
// are left out because they also depend on the request, so expectCors checks them separately.
const char *const corsFixed[] = {
    "Access-Control-Allow-Methods",
    "Access-Control-Allow-Headers",
    "Access-Control-Allow-Credentials",
    "Access-Control-Allow-Private-Network",
};

// Refusal bodies are compared whole, so the trailing newline is part of what is expected.
const std::string hostRefusal =
    "{\"error\":\"host not allowed: agent only accepts loopback Host headers\"}\n";
const std::string originRefusal = "{\"error\":\"origin not allowed\"}\n";
// A missing token, a wrong one and a malformed bearer value must all get this same text.
const std::string tokenRefusal =
    "{\"error\":\"Unauthorized. Missing or invalid X-QV-Token header.\",\"hint\":\"Pair this "
    "browser session using the token printed in your local-agent console.\"}\n";
// Marks a request that passes every guard and reaches its handler, whose
// own reply is not what these tests are about.
constexpr int reachedHandler = 0;

// One agent process serves every test of the suite. GoogleTest builds a new fixture object for
// each test, so the port and the agent are static, and whatever a request changes in the agent is
// seen by the tests after it.
class Guards : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The port is chosen first because both the agent's command line and the harness need it.
    port_ = harness::freePort();
    agent_ = new harness::Agent({"-port", std::to_string(port_), "-token", token}, {}, port_);
  }
  static void TearDownTestSuite() {
    // Stopping comes before the delete, while the object still exists to report the result;
    // anything but 0 after SIGTERM fails the suite.
    EXPECT_EQ(agent_->stop(SIGTERM), 0);
    delete agent_;
  }

  // Method, target and header lines go out exactly as given, which is what lets the tests send
  // "options" in lower case, absolute targets and unclean paths. Header lines are passed without
  // their CRLF, and no body is sent.
  static HttpReply send(const std::string &method, const std::string &target,
                        const std::vector<std::string> &headers, const std::string &host = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    // An empty host stands for the agent's own loopback address and port, so this helper cannot
    // send an empty or missing Host header.
    raw += "Host: " + (host.empty() ? "127.0.0.1:" + std::to_string(port_) : host) + "\r\n";
    for (const auto &h : headers)
      raw += h + "\r\n";
    // The extra CRLF is the empty line that ends the head; without it the agent would go on
    // waiting for headers.
    return harness::exchange(port_, raw + "\r\n");
  }

  static int port_;
  static harness::Agent *agent_;
};

int Guards::port_ = 0;
harness::Agent *Guards::agent_ = nullptr;

// A preflight answer also says how long the browser may keep it, and every
// reply that echoes an origin says that it varies with it.
void expectCors(const HttpReply &r, bool present, const std::string &origin,
                bool preflight = false) {
  // The check works both ways: with present false, a single leftover header fails the test, and
  // the streamed name tells which one.
  for (const char *h : corsFixed)
    EXPECT_EQ(r.has(h), present) << h;
  if (present) {
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
              "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
  }
  // A request without an Origin still gets the fixed set but must get no Allow-Origin. The "no
  // token" row is such a case: 401, the four fixed headers, and neither Allow-Origin nor Vary.
  EXPECT_EQ(r.has("Access-Control-Allow-Origin"), present && !origin.empty());
  if (present && !origin.empty()) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  }
  const bool echoed = present && !origin.empty();
  EXPECT_EQ(r.has("Vary"), echoed);
  if (echoed) {
    EXPECT_EQ(r.header("Vary"), "Origin");
  }
  // Max-Age does not depend on an origin: the "options without an origin" row expects it too,
  // while a refused preflight must not carry it.
  EXPECT_EQ(r.has("Access-Control-Max-Age"), present && preflight);
  if (present && preflight) {
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "7200");
  }
}

TEST_F(Guards, Table) {
  const std::string good = "X-QV-Token: " + token;
  // The upper-case host shows that origins match in any letter case. The same string is the
  // expected Allow-Origin, so the reply must echo it as sent, not in lower case.
  const std::string local = "http://LOCALHOST:5173";
  // Empty strings have a meaning here: an empty host means the default one, an empty body means
  // that the body is not compared, and an empty allowOrigin means that the header must be absent.
  const struct {
    std::string label, method, path, host;
    std::vector<std::string> headers;
    int status;
    std::string body;
    // True for 401 rows as well as for passed requests, since a browser hides a reply without CORS
    // headers from the calling page. Host and origin refusals and the router's 404 carry none.
    bool cors;
    std::string allowOrigin;
  } cases[] = {
      {"health, no origin, no token", "GET", "/api/health", "", {}, 200, "", true, ""},
      {"health, allowed origin",
       "GET",
       "/api/health",
       "",
       {"Origin: " + local},
       200,
       "",
       true,
       local},
      {"health with a non-loopback host",
       "GET",
       "/api/health",
       "evil.com",
       {},
       403,
       hostRefusal,
       false,
       ""},
      {"user info in the host",
       "GET",
       "/api/health",
       "x@localhost:9921",
       {},
       403,
       hostRefusal,
       false,
       ""},
      {"loopback-looking host",
       "GET",
       "/api/health",
       "127.0.0.1.nip.io:9921",
       {},
       403,
       hostRefusal,
       false,
       ""},
      {"IPv6 loopback host", "GET", "/api/health", "[::1]:9921", {}, 200, "", true, ""},
      {"origin null", "GET", "/api/health", "", {"Origin: null"}, 403, originRefusal, false, ""},
      {"foreign origin",
       "GET",
       "/api/process/list",
       "",
       {"Origin: https://evil.com", good},
       403,
       originRefusal,
       false,
       ""},
      {"preview origin outside dev mode",
       "GET",
       "/api/health",
       "",
       {std::string("Origin: https://x") + previewHostSuffix},
       403,
       originRefusal,
       false,
       ""},
      {"app origin over http",
       "GET",
       "/api/health",
       "",
       {std::string("Origin: http://") + appDomain},
       200,
       "",
       true,
       std::string("http://") + appDomain},
      {"host refusal comes before origin refusal",
       "GET",
       "/api/health",
       "evil.com",
       {"Origin: null"},
       403,
       hostRefusal,
       false,
       ""},
      {"preflight without token",
       "OPTIONS",
       "/api/proxy",
       "",
       {"Origin: " + local, "Access-Control-Request-Method: POST",
        "Access-Control-Request-Private-Network: true"},
       204,
       "",
       true,
       local},
      {"options without an origin", "OPTIONS", "/api/cron/save", "", {}, 204, "", true, ""},
      {"preflight from a foreign origin",
       "OPTIONS",
       "/api/proxy",
       "",
       {"Origin: https://evil.com"},
       403,
       originRefusal,
       false,
       ""},
      {"preflight to a foreign host",
       "OPTIONS",
       "/api/proxy",
       "evil.com",
       {"Origin: " + local},
       403,
       hostRefusal,
       false,
       ""},
      {"lower-case options is no preflight",
       "options",
       "/api/proxy",
       "",
       {"Origin: " + local},
       401,
       tokenRefusal,
       true,
       local},
      {"no token", "GET", "/api/cron/list", "", {}, 401, tokenRefusal, true, ""},
      {"wrong token",
       "GET",
       "/api/cron/list",
       "",
       {"X-QV-Token: nope"},
       401,
       tokenRefusal,
       true,
       ""},
      {"token prefix",
       "GET",
       "/api/cron/list",
       "",
       {"X-QV-Token: " + token.substr(0, 31)},
       401,
       tokenRefusal,
       true,
       ""},
      {"right token", "GET", "/api/cron/list", "", {good}, reachedHandler, "", true, ""},
      {"bearer token",
       "POST",
       "/api/process/kill",
       "",
       {"Authorization: Bearer " + token},
       reachedHandler,
       "",
       true,
       ""},
      {"bearer in lower case",
       "POST",
       "/api/process/kill",
       "",
       {"Authorization: bearer " + token},
       401,
       tokenRefusal,
       true,
       ""},
      {"bearer with two blanks",
       "POST",
       "/api/process/kill",
       "",
       {"Authorization: Bearer  " + token},
       401,
       tokenRefusal,
       true,
       ""},
      {"a wrong X-QV-Token beats a right bearer",
       "GET",
       "/api/cron/list",
       "",
       {"X-QV-Token: nope", "Authorization: Bearer " + token},
       401,
       tokenRefusal,
       true,
       ""},
      {"header names ignore case",
       "GET",
       "/api/cron/list",
       "",
       {"x-qv-token: " + token, "ORIGIN: " + local},
       reachedHandler,
       "",
       true,
       local},
      {"unknown path: router 404, no guard",
       "GET",
       "/api/nope",
       "evil.com",
       {"Origin: null"},
       404,
       "404 page not found\n",
       false,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply r = send(c.method, c.path, c.headers, c.host);
    // A cut-off reply would make the checks below meaningless. ASSERT leaves the test function, so
    // the rows after a failing one do not run.
    ASSERT_TRUE(r.complete);
    // The marker is 0, which is no HTTP status, so it cannot clash with a real expectation. The
    // handler may answer with any status except the two the guards use.
    if (c.status == reachedHandler) {
      EXPECT_NE(r.status, 401);
      EXPECT_NE(r.status, 403);
      // Catches a token refusal sent under some other status.
      EXPECT_EQ(r.body.find("Unauthorized"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 403 || c.status == 401) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // An empty expected body was skipped above, so a 204 needs its own check that nothing was
    // sent.
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
    }
    // The comparison is case-sensitive on purpose: the "options" row counts as an ordinary request
    // and must come back without Max-Age.
    expectCors(r, c.cors, c.allowOrigin, c.method == "OPTIONS");
  }
}

// The routes are listed by hand, so a new protected route is covered only once it is added here.
// The requests have a good host and no origin, which leaves the missing token as the one reason to
// refuse.
TEST_F(Guards, EveryProtectedRouteNeedsTheToken) {
  for (const std::string path : {"/api/proxy", "/api/process/list", "/api/process/kill",
                                 "/api/cron/list", "/api/cron/save", "/api/cron/delete"}) {
    SCOPED_TRACE(path);
    const HttpReply r = send("POST", path, {});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, tokenRefusal);
  }
}

// The timestamp changes from run to run, so the body is checked in three parts: the fixed text
// before it, the number itself, and the fixed text after it. Key order and spacing therefore
// count.
TEST_F(Guards, HealthReply) {
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const HttpReply r = send(method, "/api/health", {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const std::string prefix = "{\"agent\":\"quorvin-agent\",\"arch\":\"amd64\",\"os\":\"linux\","
                               "\"status\":\"running\",\"timestamp\":";
    // This must be an ASSERT: on a body shorter than the prefix, the substr below would throw.
    ASSERT_EQ(r.body.substr(0, prefix.size()), prefix);
    const std::string rest = r.body.substr(prefix.size());
    const auto comma = rest.find(',');
    // With a rest of 1700000000,"version":"1.0.0"} the comma is at index 10, and the ten digits
    // before it are parsed as Unix seconds.
    const long long stamp = std::stoll(rest.substr(0, comma));
    // Two seconds of slack allow for the clock ticking over between the reply and this check.
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_EQ(rest.substr(comma), ",\"version\":\"1.0.0\"}\n");
    EXPECT_FALSE(r.header("Date").empty());
  }
  // HEAD: the same status and length, no body.
  const HttpReply head = send("HEAD", "/api/health", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The two replies may carry different timestamps, but these have the same number of digits, so
  // the lengths still agree.
  EXPECT_EQ(head.header("Content-Length"), send("GET", "/api/health", {}).header("Content-Length"));
}

// An absolute request target names the host the Host guard judges; only
// real user info before the "@" is passed over. A "#" or "\" there ends the
// authority for other readers of the target, who would see the host before
// it, so such a target is refused rather than read as naming localhost.
TEST_F(Guards, AbsoluteTargetsNameTheHostJudged) {
  const std::string p = std::to_string(port_);
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"http://localhost:" + p + "/api/health", 200},
      {"http://evil.com/api/health", 403},
      {"http://user:pw@localhost:" + p + "/api/health", 200},
      {"http://evil.com%40@localhost:" + p + "/api/health", 200},
      {"http://localhost:" + p + "@evil.com/api/health", 403},
      {"http://evil.com#@localhost:" + p + "/api/health", 400},
      {"http://evil.com\\@localhost:" + p + "/api/health", 400},
      {"http://evil.com\\x@127.0.0.1/api/health", 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    // The Host header names loopback in every row, so a 403 can only come from the host in the
    // target.
    const HttpReply r = send("GET", c.target, {}, "localhost");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, hostRefusal);
    }
  }
}

// Both the host and the origin would earn a 403 if a guard ran, so the 301 shows that the router
// answers first. Cleaning drops the "." segment and the doubled slash but keeps the query.
TEST_F(Guards, RouterRedirectsUncleanPathsBeforeAnyGuard) {
  const HttpReply r = send("GET", "/api/./cron//list?x=1", {"Origin: null"}, "evil.com");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/api/cron/list?x=1");
  // The guards add the CORS headers, so a reply made before them has none.
  expectCors(r, false, "");
}

} // namespace
