// Start-up, configuration, banner and exit statuses of the real binary.

#include "agent.hpp"
#include "agent_harness.hpp"
#include "guards.hpp"
#include "proxy_target.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::Agent;

// Builds the agent's start-up output byte for byte, so tests can compare stdout with equality and
// catch a changed space or an extra line. The port is text, not a number, because callers also
// splice it into arguments. The domain comes from appDomain, so the expected origins follow that
// constant.
std::string expectedBanner(const std::string &env, const std::string &port,
                           const std::string &token) {
  const std::string rule(54, '=');
  const std::string app = appDomain;
  return rule + "\n" + "  \u26A1 Quorvin Ultra-Lightweight Local Bridge Agent\n" + rule + "\n" +
         "  \u2022 Environment: " + env + "\n" + "  \u2022 Listening On: http://127.0.0.1:" + port +
         "\n" + "  \u2022 Allowed Origins: https://" + app + ", https://www." + app +
         ", http://localhost:*\n" + "  \u2022 Security Token (X-QV-Token): " + token + "\n" +
         "  \u2022 Features: Native CORS Proxy | Process & Ports | Local Cron | Chrome PNA\n" +
         rule + "\n" + "  Ready. Press Ctrl+C to terminate.\n";
}

// The banner already ends in a newline, so the leading one here yields a blank line. Tests append
// this only where a signal ends the agent; a failed start prints the banner alone.
const std::string shutdownLines = "\n  Shutting down gracefully...\n";

TEST(Lifecycle, BannerThenCleanExitOnSigterm) {
  const int port = harness::freePort();
  Agent agent({"-port", std::to_string(port), "-token", "tok-123"}, {}, port);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_EQ(agent.out(),
            expectedBanner("Production", std::to_string(port), "tok-123") + shutdownLines);
  EXPECT_EQ(agent.err(), "");
}

// Each row starts its own agent and compares the full output. Together the rows pin the rules: a
// flag beats its variable, an empty -port counts as absent, QV_DEV must be exactly "true", and
// development mode is on if one source asks for it.
TEST(Lifecycle, ConfigurationPrecedence) {
  const struct {
    std::string label;
    // The port is picked per row at run time, so the table can only hold a marker for it.
    std::vector<std::string> args; // %P stands for the port
    std::vector<std::string> env;
    std::string environment;
    std::string token; // empty: expect a generated one
  } cases[] = {
      {"empty -port falls back to PORT",
       {"-port", "", "-token", "t"},
       {"PORT=%P"},
       "Production",
       "t"},
      {"QV_TOKEN keeps its blanks",
       {"-port", "%P"},
       {"QV_TOKEN=  spaced "},
       "Production",
       "  spaced "},
      {"-token beats QV_TOKEN",
       {"-port", "%P", "-token", "flag"},
       {"QV_TOKEN=env"},
       "Production",
       "flag"},
      {"no token: generated", {"-port", "%P"}, {}, "Production", ""},
      {"QV_DEV=true", {"-port", "%P", "-token", "t"}, {"QV_DEV=true"}, "Development", "t"},
      {"QV_DEV=TRUE is not true",
       {"-port", "%P", "-token", "t"},
       {"QV_DEV=TRUE"},
       "Production",
       "t"},
      {"QV_DEV=1 is not true", {"-port", "%P", "-token", "t"}, {"QV_DEV=1"}, "Production", "t"},
      {"NODE_ENV=development",
       {"-port", "%P", "-token", "t"},
       {"NODE_ENV=development"},
       "Development",
       "t"},
      {"-dev=false cannot switch QV_DEV off",
       {"-port", "%P", "-token", "t", "-dev=false"},
       {"QV_DEV=true"},
       "Development",
       "t"},
      {"--dev", {"--port=%P", "--token=t", "--dev"}, {}, "Development", "t"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const int port = harness::freePort();
    const std::string p = std::to_string(port);
    // Takes its vector by value, so the const table stays untouched. Only the first marker in a
    // string is replaced: with port 40123, "--port=%P" has it at index 7 and becomes
    // "--port=40123".
    const auto fill = [&](std::vector<std::string> v) {
      for (auto &s : v) {
        if (const auto at = s.find("%P"); at != std::string::npos)
          s.replace(at, 2, p);
      }
      return v;
    };
    Agent agent(fill(c.args), fill(c.env), port);
    // A failed ASSERT leaves the whole test, so later rows do not run.
    ASSERT_EQ(agent.stop(SIGTERM), 0);
    const std::string out = agent.out();
    if (c.token.empty()) {
      std::smatch m;
      // The match results hold iterators into the searched string, so it must be a named object
      // that outlives m.
      const std::string text = out;
      // A generated token cannot be known beforehand, so it is captured here and put back into the
      // expected banner. The newline right after the group rules out anything longer than 32
      // lower-case hex digits.
      ASSERT_TRUE(std::regex_search(text, m, std::regex("X-QV-Token\\): ([0-9a-f]{32})\n")));
      EXPECT_EQ(out, expectedBanner(c.environment, p, m[1]) + shutdownLines);
    } else {
      EXPECT_EQ(out, expectedBanner(c.environment, p, c.token) + shutdownLines);
    }
  }
}

// Both ports are free, so the agent could listen on either one; only an answer on the flag's port
// shows which setting won.
TEST(Lifecycle, FlagPortBeatsEnvironment) {
  const int port = harness::freePort();
  const int other = harness::freePort();
  Agent agent({"-port", std::to_string(port), "-token", "t"}, {"PORT=" + std::to_string(other)},
              port);
  const auto reply = harness::exchange(port, harness::request(port, "GET", "/api/health"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(Lifecycle, HelpAndFlagErrors) {
  // The layout and error wording are those of Go's flag package, headed by the path of the binary
  // under test.
  const std::string usage = std::string("Usage of ") + QV_AGENT_BINARY +
                            ":\n"
                            "  -dev\n"
                            "    \tEnable development mode (allows preview subdomains)\n"
                            "  -port string\n"
                            "    \tServer port (default: 9921)\n"
                            "  -token string\n"
                            "    \tCustom security token (optional)\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-dev=maybe"}, 2, "invalid boolean value \"maybe\" for -dev: parse error\n" + usage},
      {{"-port"}, 2, "flag needs an argument: -port\n" + usage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Agent agent(c.args, {}, 0, false);
    // No signal is sent: the status has to be the agent's own, 0 for help and 2 for a flag error.
    EXPECT_EQ(agent.wait(10s), c.status);
    EXPECT_EQ(agent.err(), c.err);
    // Flags are dealt with before the banner, so stdout stays empty.
    EXPECT_EQ(agent.out(), "");
  }
}

TEST(Lifecycle, PortInUseIsFatalAfterTheBanner) {
  const int port = harness::freePort();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Socket addresses hold the port in network byte order: 9921 is 0x26C1 and is stored as bytes 26
  // C1.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // On Linux a listening socket blocks a second bind even when both sides set SO_REUSEADDR; a
  // merely bound one might not.
  ASSERT_EQ(::listen(holder, 1), 0);

  Agent agent({"-port", std::to_string(port), "-token", "t"}, {}, port, false);
  EXPECT_EQ(agent.wait(10s), 1);
  ::close(holder);
  EXPECT_EQ(agent.out(), expectedBanner("Production", std::to_string(port), "t"));
  // regex_match must cover all of stderr, so exactly one log line is accepted. The timestamp
  // varies and is matched by its digits only.
  EXPECT_TRUE(std::regex_match(
      agent.err(), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Agent server error: "
                              "listen tcp 127.0.0.1:" +
                              std::to_string(port) + ": bind: address already in use\n")))
      << agent.err();
}

// The port stays unchecked text until the agent tries to listen, so the banner shows it as given
// and the status is 1, not the 2 of a flag error.
TEST(Lifecycle, UnusablePortTextIsFatal) {
  Agent agent({"-port", "no-such-port", "-token", "t"}, {}, 0, false);
  EXPECT_EQ(agent.wait(10s), 1);
  EXPECT_NE(agent.err().find("Agent server error: "), std::string::npos);
  EXPECT_NE(agent.out().find("Listening On: http://127.0.0.1:no-such-port\n"), std::string::npos);
}

TEST(Lifecycle, SecondSignalDuringGraceIsAbsorbed) {
  const int port = harness::freePort();
  Agent agent({"-port", std::to_string(port), "-token", "t"}, {}, port);
  // An idle keep-alive connection is closed at shutdown, not waited for.
  harness::Connection idle(port);
  idle.send(harness::request(port, "GET", "/api/health"));
  // Reading the full reply first leaves no request in progress when the signals arrive.
  ASSERT_EQ(idle.read().status, 200);
  agent.signal(SIGINT);
  // A different signal number is used because two pending signals of the same number can merge
  // into one.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(10s), 0);
  EXPECT_TRUE(idle.closedByPeer(1s));
  EXPECT_EQ(agent.err(), "");
}

} // namespace

// A stop while proxied calls are under way: the workers that served them
// (one loaded the HTTP client and with it the TLS library, which keeps state
// per thread) end as the server is torn down, while the process exit ran the
// TLS library's own clean-up of that state: a double free aborted about one
// stop in a hundred. glibc is told to check every free, so such a free
// aborts instead of passing unseen.
TEST(Lifecycle, StopWhileProxiedCallsRunEndsCleanly) {
  target::Server site([](int fd, const target::CapturedRequest &, const std::atomic<bool> &) {
    target::sendAll(fd, target::response("200 OK", {}, "hi"));
  });
  const std::string call = "{\"url\":\"http://127.0.0.1:" + std::to_string(site.port()) + "/\"}";
  // At one abort in a hundred stops, 40 rounds would meet it in about a third of runs (1 - 0.99^40
  // is roughly 0.33), so the heap settings below matter as well.
  for (int round = 0; round < 40; ++round) {
    const int port = harness::freePort();
    // These settings turn off the per-thread cache and the fast bins, sending frees down malloc's
    // fully checked path. glibc reads them at program start, hence the environment.
    Agent agent({"-port", std::to_string(port), "-token", "t"},
                {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"}, port);
    std::vector<std::unique_ptr<harness::Connection>> calls;
    // All four requests are sent before a reply is read, so several workers are busy at once:
    // three on proxied calls, one on the process list.
    for (int i = 0; i < 4; ++i) {
      calls.push_back(std::make_unique<harness::Connection>(port));
      calls.back()->send(
          i < 3 ? harness::request(port, "POST", "/api/proxy", {"X-QV-Token: t"}, call)
                : harness::request(port, "GET", "/api/process/list", {"X-QV-Token: t"}));
    }
    for (auto &c : calls)
      EXPECT_EQ(c->read().status, 200);
    // An abort would give a non-zero status; the first such round ends the test and prints the
    // agent's stderr.
    ASSERT_EQ(agent.stop(SIGTERM), 0) << "round " << round << "\n" << agent.err();
  }
}
