// The 30-second overall limit of a proxied call. Slow by nature: each test
// waits for the limit to run out.

#include "agent_harness.hpp"
#include "proxy_target.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

namespace {

using namespace std::chrono_literals;
using target::CapturedRequest;

const std::string token = "slow-tok";

// Sleeps in small steps so that a torn-down server does not wait it out.
bool sleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool> &stop) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

boost::json::object proxyCall(int agentPort, int targetPort, int &status,
                              const std::string &path = "/slow") {
  const std::string body =
      "{\"url\":\"http://127.0.0.1:" + std::to_string(targetPort) + path + "\"}";
  const auto reply = harness::exchange(
      agentPort, harness::request(agentPort, "POST", "/api/proxy", {"X-QV-Token: " + token}, body),
      45s);
  status = reply.status;
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(ProxySlow, HeadersAfterTheLimitAreATimeout) {
  target::Server t([](int fd, const CapturedRequest &, const std::atomic<bool> &stop) {
    if (sleepUnlessStopped(33s, stop))
      target::sendAll(fd, target::response("200 OK", {}, "too late"));
  });
  const int port = harness::freePort();
  harness::Agent agent = harness::startAgent(port, token);
  int status = 0;
  const auto r = proxyCall(port, t.port(), status);
  EXPECT_EQ(status, 502);
  ASSERT_TRUE(r.contains("error"));
  EXPECT_NE(std::string(r.at("error").as_string()).find("timed out"), std::string::npos)
      << r.at("error");
  EXPECT_GE(r.at("durationMs").as_int64(), 29000);
}

// Both roads of a body: a small one read whole, and a large announced one
// relayed while it arrives, whose reply has already started when the limit
// runs out. The two calls run side by side, so the limit is waited once.
TEST(ProxySlow, TricklingBodyGivesWhatArrived) {
  const std::string small(200, 'b');
  const std::string large = std::string(70000, 'L') + std::string(30000, 'l');
  target::Server t([&](int fd, const CapturedRequest &req, const std::atomic<bool> &stop) {
    const bool isLarge = req.requestLine.find("/large") != std::string::npos;
    const std::string &whole = isLarge ? large : small;
    target::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) +
                            "\r\n\r\n");
    std::size_t at = 0;
    if (isLarge) {
      target::sendAll(fd, whole.substr(0, 70000));
      at = 70000;
    }
    for (; at < whole.size(); at += 4) {
      if (!target::sendAll(fd, whole.substr(at, 4)) || !sleepUnlessStopped(1s, stop))
        return;
    }
  });
  const int port = harness::freePort();
  harness::Agent agent = harness::startAgent(port, token);
  struct Outcome {
    const char *label;
    const std::string &whole;
    int status = 0;
    boost::json::object reply;
  } outcomes[] = {{"small", small, 0, {}}, {"large", large, 0, {}}};
  std::thread largeCall(
      [&] { outcomes[1].reply = proxyCall(port, t.port(), outcomes[1].status, "/large"); });
  outcomes[0].reply = proxyCall(port, t.port(), outcomes[0].status, "/small");
  largeCall.join();
  for (const auto &[label, whole, replyStatus, r] : outcomes) {
    SCOPED_TRACE(label);
    ASSERT_EQ(replyStatus, 200) << boost::json::serialize(r);
    const std::string body(r.at("body").as_string());
    EXPECT_GT(body.size(), 0u);
    EXPECT_LT(body.size(), whole.size());
    EXPECT_TRUE(body == whole.substr(0, body.size()));
    EXPECT_EQ(r.at("sizeBytes").as_int64(), static_cast<std::int64_t>(body.size()));
    // The send time ends when the headers arrive, not with the body.
    EXPECT_LT(r.at("durationMs").as_int64(), 29000);
  }
}

} // namespace
