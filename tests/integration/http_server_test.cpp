// The HTTP layer in-process, with handlers built for the test: blocking
// work off the I/O thread, bodies on demand, framing, timeouts, bad input
// and the graceful shutdown.

#include "agent_harness.hpp"
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::HttpReply;
using platform::Request;
using platform::ResponseWriter;

// A server on a free port, running in its own thread for one test.
class TestServer {
public:
  TestServer(platform::Router router, platform::ServerConfig config = {})
      : port_(harness::freePort()) {
    config.port = std::to_string(port_);
    server_ = std::make_unique<platform::Server>(config, std::move(router));
    thread_ = std::thread([this] { result_ = server_->listenAndServe(); });
    // Wait until it accepts.
    for (int i = 0; i < 500 && !harness::canConnect(port_); ++i)
      std::this_thread::sleep_for(2ms);
  }
  ~TestServer() {
    if (thread_.joinable()) {
      (void)server_->shutdown(2s);
      thread_.join();
    }
  }
  platform::Result<void> shutdown(std::chrono::milliseconds grace) {
    auto r = server_->shutdown(grace);
    if (r.ok())
      thread_.join();
    else
      thread_.detach(); // the abandoned request keeps it; the test leaks it
    return r;
  }
  int port() const { return port_; }
  std::string head(const std::string &method, const std::string &target) const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }

private:
  int port_;
  std::unique_ptr<platform::Server> server_;
  std::thread thread_;
  platform::Result<void> result_;
};

void writeText(ResponseWriter &w, const std::string &text) {
  w.header().set("Content-Type", "text/plain");
  w.write(text);
}

// Reads up to limit bytes of the body, then answers with what it read.
platform::Handler bodyEcho(std::size_t limit) {
  return [limit](ResponseWriter &w, Request &r) {
    std::string got;
    char buf[1000];
    while (got.size() < limit) {
      auto n = r.body->readSome(buf, std::min(sizeof buf, limit - got.size()));
      if (!n.ok()) {
        writeText(w, "error: " + n.error());
        return;
      }
      if (*n == 0)
        break;
      got.append(buf, *n);
    }
    writeText(w, got);
  };
}

platform::Router basicRouter() {
  platform::Router router;
  router.handle(
      "/fast", [](ResponseWriter &w, Request &r) { writeText(w, "fast " + r.host); }, false);
  router.handle("/echo", bodyEcho(1 << 20), true);
  router.handle("/first10", bodyEcho(10), true);
  router.handle(
      "/ignore", [](ResponseWriter &w, Request &) { writeText(w, "ignored"); }, true);
  router.handle(
      "/throw", [](ResponseWriter &, Request &) -> void { throw std::runtime_error("x"); }, true);
  // A reply taken over and then given up: by a throw with the handle on
  // the stack, or by an owner that lets it go half-written.
  router.handle(
      "/throw-deferred",
      [](ResponseWriter &, Request &r) -> void {
        auto reply = r.deferReply();
        throw std::runtime_error("x");
      },
      true);
  router.handle(
      "/drop-deferred",
      [](ResponseWriter &, Request &r) {
        auto reply = r.deferReply();
        reply->writer().header().set("Content-Type", "application/json");
        reply->writer().write("{\"status\":");
      },
      true);
  return router;
}

// A handler that holds its worker until the gate opens, counting the
// requests that reached it. The gate must outlive the server using it.
struct Gate {
  std::promise<void> opener;
  std::shared_future<void> opened = opener.get_future().share();
  std::atomic<int> entered{0};

  platform::Handler handler(std::string text) {
    return [this, text](ResponseWriter &w, Request &) {
      ++entered;
      opened.wait();
      writeText(w, text);
    };
  }
  void waitEntered(int n) const {
    while (entered < n)
      std::this_thread::sleep_for(1ms);
  }
  void open() { opener.set_value(); }
};

TEST(HttpServer, BlockedHandlerDoesNotDelayOthers) {
  Gate gate;
  platform::Router router = basicRouter();
  router.handle("/block", gate.handler("unblocked"), true);
  TestServer server(std::move(router));

  // Two blocked handlers at once, then answers on other connections: if
  // either blocked an I/O thread or the only worker, these would hang.
  harness::Connection slow1(server.port()), slow2(server.port());
  slow1.send(server.head("GET", "/block") + "\r\n");
  slow2.send(server.head("GET", "/block") + "\r\n");
  gate.waitEntered(2);
  EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/fast") + "\r\n").body,
            "fast 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/ignore") + "\r\n").body,
            "ignored");
  gate.open();
  EXPECT_EQ(slow1.read().body, "unblocked");
  EXPECT_EQ(slow2.read().body, "unblocked");
}

// A body made in pieces while it is written.
class CountingSource : public platform::BodySource {
public:
  CountingSource(std::size_t pieces, std::size_t pieceBytes)
      : pieces_(pieces), piece_(pieceBytes, 'p') {}
  std::uint64_t size() const override { return pieces_ * piece_.size(); }
  std::string_view next() override {
    if (made_ == pieces_)
      return {};
    piece_[0] = static_cast<char>('a' + made_++ % 26);
    return piece_;
  }

private:
  std::size_t pieces_;
  std::size_t made_ = 0;
  std::string piece_;
};

// A handler that defers its reply frees its worker at once; the reply goes
// out when another thread finishes it, framed and kept alive as usual.
// The settled hook (the agent drops its start-up code there) must stay off
// the first requests' path, run once, and never run after shutdown began.
TEST(HttpServer, SettledHookRunsOnceOffTheFirstRequestsPath) {
  std::atomic<int> runs{0};
  {
    platform::ServerConfig config;
    config.settleDelay = 10s;
    config.onSettled = [&] { ++runs; };
    TestServer server(basicRouter(), config);
    EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/fast") + "\r\n").body,
              "fast 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 0) << "ran although the server stopped before it settled";

  platform::ServerConfig config;
  config.settleDelay = 0ms;
  config.onSettled = [&] { ++runs; };
  TestServer server(basicRouter(), config);
  for (int i = 0; i < 2500 && runs == 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/ignore") + "\r\n").body,
            "ignored");
  EXPECT_EQ(runs, 1);
}

TEST(HttpServer, DeferredReplyWorkStartsOnceItsHandlerHasReturned) {
  // Work that finishes a reply on another thread, started from inside its
  // handler, may end before the server has let go of the request; started
  // through afterHandler, it runs only after the handler has returned, and
  // at once when asked for later.
  std::atomic<bool> returned{false};
  std::atomic<int> starts{0};
  std::promise<std::pair<bool, bool>> seen; // returned seen, later start ran at once
  platform::Router router = basicRouter();
  router.handle(
      "/after",
      [&](ResponseWriter &, Request &r) {
        std::shared_ptr<platform::DeferredReply> reply = r.deferReply();
        reply->afterHandler([&, reply] {
          ++starts;
          bool atOnce = false;
          reply->afterHandler([&] { atOnce = true; });
          seen.set_value({returned.load(), atOnce});
          reply->writer().header().set("Content-Type", "text/plain");
          reply->writer().write("after");
          reply->finish();
        });
        std::this_thread::sleep_for(50ms); // the start must not run meanwhile
        returned = true;
      },
      true);
  TestServer server(std::move(router));
  const HttpReply r = harness::exchange(server.port(), server.head("GET", "/after") + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "after");
  const auto [sawReturned, ranAtOnce] = seen.get_future().get();
  EXPECT_TRUE(sawReturned);
  EXPECT_TRUE(ranAtOnce);
  EXPECT_EQ(starts, 1);
}

TEST(HttpServer, DeferredRepliesHoldNoWorker) {
  std::mutex mutex;
  std::vector<std::unique_ptr<platform::DeferredReply>> waiting;
  platform::Router router = basicRouter();
  router.handle(
      "/later",
      [&](ResponseWriter &, Request &r) {
        ASSERT_TRUE(r.deferReply);
        auto reply = r.deferReply();
        ASSERT_TRUE(reply);
        EXPECT_FALSE(r.deferReply()); // once per request
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(reply));
      },
      true);
  platform::ServerConfig config;
  config.maxWorkers = 1;
  TestServer server(std::move(router), config);

  // Three deferred requests on one worker, then a blocking one: it would
  // wait for ever if the deferred ones still held the worker.
  harness::Connection a(server.port()), b(server.port()), c(server.port());
  a.send(server.head("GET", "/later") + "\r\n");
  b.send(server.head("GET", "/later") + "\r\n");
  c.send(server.head("HEAD", "/later") + "\r\n");
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (waiting.size() == 3)
        break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/ignore") + "\r\n").body,
            "ignored");

  std::vector<std::unique_ptr<platform::DeferredReply>> replies;
  {
    std::lock_guard lock(mutex);
    replies.swap(waiting);
  }
  ASSERT_EQ(replies.size(), 3u);
  std::thread([&] {
    for (auto &reply : replies) {
      reply->writer().header().set("Content-Type", "text/plain");
      reply->writer().write(std::make_unique<CountingSource>(40, 100000));
      reply->finish();
    }
  }).join();
  for (harness::Connection *conn : {&a, &b}) {
    const HttpReply r = conn->read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), "4000000");
    ASSERT_EQ(r.body.size(), 4000000u);
    EXPECT_EQ(r.body.substr(0, 2), "ap");
    EXPECT_EQ(r.body.substr(3900000, 2), "np");
    // Still open for another request.
    conn->send(server.head("GET", "/fast") + "\r\n");
    EXPECT_EQ(conn->read().status, 200);
  }
  const HttpReply head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "4000000");
  c.send(server.head("GET", "/fast") + "\r\n");
  EXPECT_EQ(c.read().status, 200);
}

// A body of unknown length whose pieces a test thread adds while the reply
// is already going out.
struct LiveFeed {
  std::mutex mutex;
  std::vector<std::string> pieces;
  bool ended = false;
  bool broken = false;
  std::function<void()> wake;

  void add(std::string piece, bool last = false, bool fails = false) {
    std::unique_lock lock(mutex);
    if (!piece.empty())
      pieces.push_back(std::move(piece));
    ended = last;
    broken = fails;
    auto w = std::move(wake);
    wake = nullptr;
    lock.unlock();
    if (w)
      w();
  }
};

class LiveSource : public platform::BodySource {
public:
  explicit LiveSource(std::shared_ptr<LiveFeed> feed) : feed_(std::move(feed)) {}
  std::uint64_t size() const override { return unknownSize; }
  std::string_view next() override {
    std::lock_guard lock(feed_->mutex);
    if (taken_ == feed_->pieces.size())
      return {};
    current_ = feed_->pieces[taken_++];
    return current_;
  }
  bool waitForMore(std::function<void()> wake) override {
    std::unique_lock lock(feed_->mutex);
    if (taken_ < feed_->pieces.size()) {
      lock.unlock();
      wake();
      return true;
    }
    if (feed_->ended)
      return false;
    feed_->wake = std::move(wake);
    return true;
  }
  bool failed() const override {
    std::lock_guard lock(feed_->mutex);
    return feed_->broken;
  }

private:
  std::shared_ptr<LiveFeed> feed_;
  std::size_t taken_ = 0;
  std::string current_;
};

// A reply whose body is still arriving goes out as it comes: chunked to an
// HTTP/1.1 client, which may send its next request after it; ended by the
// close for an HTTP/1.0 one. A client that leaves meanwhile costs nothing.
TEST(HttpServer, BodiesStillArrivingAreSentAsTheyCome) {
  std::mutex mutex;
  std::vector<std::shared_ptr<LiveFeed>> feeds;
  platform::Router router = basicRouter();
  router.handle(
      "/live",
      [&](ResponseWriter &, Request &r) {
        auto reply = r.deferReply();
        auto feed = std::make_shared<LiveFeed>();
        reply->writer().header().set("Content-Type", "text/plain");
        reply->writer().write(std::make_unique<LiveSource>(feed));
        reply->finish();
        std::lock_guard lock(mutex);
        feeds.push_back(feed);
      },
      true);
  TestServer server(std::move(router));
  const auto nextFeed = [&](std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (feeds.size() >= n)
          return feeds[n - 1];
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no request reached the handler";
    return std::make_shared<LiveFeed>();
  };
  const auto readUntil = [](harness::Connection &c, const std::string &end) {
    std::string got;
    char buf[4096];
    pollfd p{c.fd(), POLLIN, 0};
    while (got.find(end) == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };

  harness::Connection c(server.port());
  c.send(server.head("GET", "/live") + "\r\n");
  auto feed = nextFeed(1);
  // The head and the first piece arrive before the body has ended.
  feed->add("hello ");
  std::string wire = readUntil(c, "hello \r\n");
  EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Content-Length"), std::string::npos) << wire;
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "6\r\nhello \r\n");
  feed->add(std::string(70000, 'w'));
  feed->add("!", true);
  wire = readUntil(c, "0\r\n\r\n");
  EXPECT_EQ(wire, "11170\r\n" + std::string(70000, 'w') + "\r\n1\r\n!\r\n0\r\n\r\n");
  c.send(server.head("GET", "/fast") + "\r\n");
  EXPECT_EQ(c.read().status, 200);

  // A body that breaks off: what had come goes out, then the connection
  // closes without the last chunk, so the client cannot take it for whole.
  harness::Connection cut(server.port());
  cut.send(server.head("GET", "/live") + "\r\n");
  feed = nextFeed(2);
  feed->add("part");
  feed->add("", true, true);
  wire = readUntil(cut, "never");
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "4\r\npart\r\n");
  char byte = 0;
  EXPECT_EQ(::recv(cut.fd(), &byte, 1, 0), 0); // closed

  // HTTP/1.0: no framing, the close ends the body.
  harness::Connection old(server.port());
  old.send("GET /live HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
  feed = nextFeed(3);
  feed->add("one ");
  feed->add("two", true);
  const HttpReply r = old.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("Transfer-Encoding"));
  EXPECT_FALSE(r.has("Content-Length"));
  EXPECT_EQ(r.body, "one two");

  // A client gone while the body waits: the rest is dropped, nothing else
  // is disturbed.
  {
    harness::Connection gone(server.port());
    gone.send(server.head("GET", "/live") + "\r\n");
    feed = nextFeed(4);
  }
  std::this_thread::sleep_for(20ms);
  feed->add(std::string(1 << 20, 'x'));
  feed->add("end", true);
  EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/fast") + "\r\n").status, 200);
}

// The thread that finishes a deferred reply, or wakes a body still
// arriving, lets go of its handle a moment later; by then the I/O thread
// may have sent the reply, drained the server and returned from serving,
// and the server may be gone, and the connection would end in it on the
// wrong thread. Such handles must hold nothing of the server once they have
// done their part.
TEST(HttpServer, HandlesKeptPastTheServerHoldNothingOfIt) {
  std::promise<std::unique_ptr<platform::DeferredReply>> handed, handedEarly;
  std::promise<void> finishedEarly;
  auto feed = std::make_shared<LiveFeed>();
  platform::Router router;
  router.handle(
      "/later", [&handed](ResponseWriter &, Request &r) { handed.set_value(r.deferReply()); },
      true);
  // Finished by its owner before the handler returns.
  router.handle(
      "/early",
      [&](ResponseWriter &, Request &r) {
        handedEarly.set_value(r.deferReply());
        finishedEarly.get_future().wait();
      },
      true);
  router.handle(
      "/live",
      [feed](ResponseWriter &, Request &r) {
        auto reply = r.deferReply();
        reply->writer().header().set("Content-Type", "text/plain");
        reply->writer().write(std::make_unique<LiveSource>(feed));
        reply->finish();
      },
      true);
  auto server = std::make_unique<TestServer>(std::move(router));

  // Asks for path, finishes the reply handed out with text, and keeps the
  // handle, as an owner that lets go late would.
  const auto finishHanded = [&server](const std::string &path, auto &handedReply,
                                      const std::string &text, const std::function<void()> &then) {
    harness::Connection c(server->port());
    c.send(server->head("GET", path) + "\r\n");
    std::unique_ptr<platform::DeferredReply> kept = handedReply.get_future().get();
    EXPECT_TRUE(kept);
    if (!kept)
      return kept;
    writeText(kept->writer(), text);
    kept->finish();
    then();
    EXPECT_EQ(c.read().body, text);
    return kept;
  };
  std::unique_ptr<platform::DeferredReply> reply = finishHanded("/later", handed, "done", [] {});
  std::unique_ptr<platform::DeferredReply> earlyReply =
      finishHanded("/early", handedEarly, "early", [&] { finishedEarly.set_value(); });
  ASSERT_TRUE(reply && earlyReply);

  harness::Connection live(server->port());
  live.send(server->head("GET", "/live") + "\r\n");
  std::function<void()> wake;
  for (int i = 0; i < 1000 && !wake; ++i) {
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(feed->mutex);
    wake = feed->wake;
  }
  ASSERT_TRUE(wake);
  {
    std::lock_guard lock(feed->mutex);
    feed->wake = nullptr;
    feed->pieces.push_back("arrived");
    feed->ended = true;
  }
  wake();
  EXPECT_EQ(live.read().body, "arrived");

  ASSERT_TRUE(server->shutdown(2s).ok());
  server.reset();
  reply.reset();
  earlyReply.reset();
  wake = nullptr;
}

TEST(HttpServer, KeepAliveAndPipelining) {
  TestServer server(basicRouter());
  harness::Connection c(server.port());
  c.send(server.head("GET", "/fast") + "\r\n" + server.head("POST", "/echo") +
         "Content-Length: 5\r\n\r\nhello" + server.head("HEAD", "/fast") + "\r\n");
  const HttpReply a = c.read();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_FALSE(a.header("Date").empty());
  EXPECT_EQ(c.read().body, "hello");
  const HttpReply head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), a.header("Content-Length"));
  // Still open for another request after HEAD.
  c.send(server.head("GET", "/fast") + "\r\n");
  EXPECT_EQ(c.read().status, 200);
}

TEST(HttpServer, NextRequestWaitingWhenAReplyGoesOutIsRead) {
  // What the client sends while a handler runs stays in the socket; once
  // the reply is out, the connection finds it there, whole or in part.
  struct Case {
    const char *name;
    std::string duringHandler, afterReply;
    int furtherReplies; // 200s expected after the gated one
    bool closes;        // the client half-closed instead
  };
  std::atomic<bool> entered{false}, open{false};
  platform::Router router = basicRouter();
  router.handle(
      "/gate",
      [&](ResponseWriter &w, Request &) {
        entered = true;
        while (!open)
          std::this_thread::sleep_for(1ms);
        writeText(w, "gated");
      },
      true);
  TestServer server(std::move(router));
  const std::string next = server.head("GET", "/fast") + "\r\n";
  const std::vector<Case> cases = {
      {"whole", next, "", 1, false},
      {"split", next.substr(0, 20), next.substr(20), 1, false},
      {"two pipelined", next + next, "", 2, false},
      {"head done, body later", server.head("POST", "/echo") + "Content-Length: 5\r\n\r\nhe", "llo",
       1, false},
      {"half-closed", "", "", 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    entered = false;
    open = false;
    harness::Connection c(server.port());
    c.send(server.head("GET", "/gate") + "\r\n");
    while (!entered)
      std::this_thread::sleep_for(1ms);
    if (!k.duringHandler.empty())
      c.send(k.duringHandler);
    if (k.closes)
      ::shutdown(c.fd(), SHUT_WR);
    std::this_thread::sleep_for(20ms);
    open = true;
    EXPECT_EQ(c.read().body, "gated");
    if (!k.afterReply.empty()) {
      std::this_thread::sleep_for(20ms);
      c.send(k.afterReply);
    }
    for (int i = 0; i < k.furtherReplies; ++i)
      EXPECT_EQ(c.read().status, 200);
    if (k.closes) {
      EXPECT_TRUE(c.closedByPeer(3s));
    }
  }
}

TEST(HttpServer, BodiesAreReadOnDemand) {
  TestServer server(basicRouter());
  {
    // A small unread rest is dropped and the connection carries on.
    harness::Connection c(server.port());
    c.send(server.head("POST", "/first10") + "Content-Length: 30\r\n\r\n" +
           "0123456789abcdefghijklmnopqrst" + server.head("GET", "/fast") + "\r\n");
    const HttpReply r = c.read();
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_NE(r.header("Connection"), "close");
    EXPECT_EQ(c.read().status, 200);
  }
  {
    // A large unread rest closes the connection rather than being parsed.
    harness::Connection c(server.port());
    const std::string big(2 << 20, 'x');
    c.send(server.head("POST", "/ignore") + "Content-Length: " + std::to_string(big.size()) +
           "\r\n\r\n");
    std::thread sender([&] { c.send(big); });
    const HttpReply r = c.read();
    EXPECT_EQ(r.body, "ignored");
    EXPECT_EQ(r.header("Connection"), "close");
    sender.join();
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  {
    // A large announced rest that never comes is not waited for until the
    // read deadline: once what is read before the handler has come, the
    // reply goes out and the connection closes.
    harness::Connection c(server.port());
    c.send(server.head("POST", "/ignore") + "Content-Length: 999999999\r\n\r\n");
    std::thread sender([&] { c.send(std::string((1 << 20) + 100, 'x')); });
    const HttpReply r = c.read(false, 5s);
    sender.join();
    EXPECT_EQ(r.body, "ignored");
    EXPECT_EQ(r.header("Connection"), "close");
  }
  {
    // Chunked bodies are decoded.
    harness::Connection c(server.port());
    c.send(server.head("POST", "/echo") +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().body, "hello");
  }
}

TEST(HttpServer, ClientSendingALargeUnreadBodyReadsTheReplyAfterItsUpload) {
  // A browser sends the whole body it announced before it reads a reply,
  // and treats a success reply to an upload cut short as a failed call.
  // The server answers without reading the body, then must take the rest
  // rather than close on it: the client's sending must not fail and the
  // reply must still be there to read once it is done.
  TestServer server(basicRouter());
  for (const char *path : {"/fast", "/ignore"}) {
    SCOPED_TRACE(path);
    harness::Connection c(server.port());
    const std::string body(16 << 20, 'x');
    c.send(server.head("POST", path) + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
    std::size_t sent = 0;
    int error = 0;
    while (sent < body.size()) {
      const ssize_t n = ::send(c.fd(), body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        error = errno;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(sent, body.size());
    const HttpReply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(r.body == "ignored" || r.body.starts_with("fast")) << r.body;
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  // A small rest sent slowly on a connection that closes after its reply:
  // still read to its end, not cut off after a short linger.
  const int port = harness::freePort();
  harness::Agent agent = harness::startAgent(port, "tok");
  harness::Connection slow(port);
  const std::string piece(50 << 10, 'y');
  slow.send(harness::request(
      port, "POST", "/api/health",
      {"Connection: close", "Content-Length: " + std::to_string(4 * piece.size())}));
  int error = 0;
  for (int i = 0; i < 4 && error == 0; ++i) {
    std::this_thread::sleep_for(300ms);
    if (::send(slow.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(piece.size()))
      error = errno;
  }
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(slow.read().status, 200);
}

// A connection that closes after its reply may go on reading a body it
// will not use until the read deadline. Meanwhile it must not keep the
// request's buffer, which a large head grew to near a megabyte: else every
// such connection holds that much for seconds, counted by no bound.
TEST(HttpServer, DrainingConnectionsHoldNoRequestBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks resident (quarantine), so
  // resident memory says nothing of what a connection still holds.
  GTEST_SKIP() << "resident memory is the sanitizer allocator's";
#endif
  const int port = harness::freePort();
  harness::Agent agent = harness::startAgent(port, "tok");
  const auto residentKiB = [&] {
    std::ifstream status("/proc/" + std::to_string(agent.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0)
        return std::stol(line.substr(6));
    }
    return -1L;
  };
  const std::string pad = "X-Pad: " + std::string(900 << 10, 'a');
  const auto drain = [&] {
    auto c = std::make_unique<harness::Connection>(port);
    c->send(harness::request(port, "GET", "/api/health", {pad, "Content-Length: 1000000000"}));
    EXPECT_EQ(c->read().status, 200);
    return c;
  };
  // The allocator's first pools are no part of what a connection holds.
  drain().reset();
  std::this_thread::sleep_for(200ms);
  const long before = residentKiB();
  std::vector<std::unique_ptr<harness::Connection>> draining;
  for (int i = 0; i < 40; ++i)
    draining.push_back(drain());
  std::this_thread::sleep_for(200ms);
  const long grown = residentKiB() - before;
  ASSERT_GT(before, 0);
  EXPECT_LT(grown, 12 << 10) << "KiB held by 40 draining connections";
}

TEST(HttpServer, EndlessChunkFramingIsNotBuffered) {
  // A chunk line or a trailer section that never ends holds no body byte
  // the parser could hand on: past the head's limit, or at a line that
  // cannot end, the read fails and the connection closes, rather than
  // buffering it until the read deadline.
  platform::ServerConfig config;
  config.maxHeaderBytes = 64 << 10;
  TestServer server(basicRouter(), config);
  const std::string endless(100 << 10, 'e');
  const struct {
    std::string name, target, body, reply;
  } cases[] = {
      {"chunk line, read", "/echo", "1;" + endless, "error: "},
      {"trailer, read", "/echo", "5\r\nhello\r\n0\r\nX-Trailer: " + endless, "error: "},
      {"chunk line, unread", "/ignore", "1;" + endless, "ignored"},
      // Chunk lines and trailer fields end at CRLF; one ended by a LF alone
      // is refused at once rather than left waiting for a CR.
      {"lone LF, chunk line", "/echo", "5\nhello\n0\n\n", "error: bad chunk"},
      {"lone LF, next chunk line", "/echo", "5\r\nhello\r\n0\n\n", "error: bad chunk"},
      {"lone LF, trailer", "/echo", "5\r\nhello\r\n0\r\nX-Trailer: y\n\n", "error: bad chunk"},
      {"lone LF, unread", "/ignore", "5\nhello\n0\n\n", "ignored"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    harness::Connection c(server.port());
    c.send(server.head("POST", k.target) + "Transfer-Encoding: chunked\r\n\r\n" + k.body);
    const HttpReply r = c.read(false, 5s);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body.substr(0, k.reply.size()), k.reply);
    EXPECT_NE(r.body, "error: i/o timeout");
    EXPECT_EQ(r.header("Connection"), "close");
  }
}

TEST(HttpServer, UnendedChunkFramingSharesTheLimitOfUnfinishedHeads) {
  // Each connection stays under the limit of one head, but together they
  // pass what all unfinished heads may hold: some of them are refused at
  // once rather than every one kept until the read deadline.
  platform::ServerConfig config;
  config.maxHeaderBytes = 256 << 10;
  config.maxPendingHeaderBytes = 512 << 10;
  config.readTimeout = 3s;
  TestServer server(basicRouter(), config);
  const std::string framing = "1;" + std::string(200 << 10, 'e');
  std::vector<std::unique_ptr<harness::Connection>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<harness::Connection>(server.port()));
    clients.back()->send(server.head("POST", "/echo") + "Transfer-Encoding: chunked\r\n\r\n" +
                         framing);
  }
  int refused = 0;
  for (auto &c : clients) {
    const HttpReply r = c->read(false, 10s);
    ASSERT_TRUE(r.complete);
    refused += r.body == "error: chunked body framing too long" ? 1 : 0;
  }
  EXPECT_GT(refused, 0);
  // What they held is given back once they are closed (which may follow
  // their replies by a moment): a new request is then served.
  clients.clear();
  std::string body;
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       body != "ping" && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    harness::Connection after(server.port());
    after.send(server.head("POST", "/echo") +
               "Transfer-Encoding: chunked\r\n\r\n4\r\nping\r\n0\r\n\r\n");
    body = after.read(false, 5s).body;
  }
  EXPECT_EQ(body, "ping");
}

TEST(HttpServer, ClientEndingItsStreamEarlyGetsTheReply) {
  // The handler's read meets the end of the client's stream; the unread
  // rest of the body must not then be waited for until the read deadline,
  // which would close the connection with the reply unsent.
  platform::ServerConfig config;
  config.readTimeout = 3s;
  TestServer server(basicRouter(), config);
  harness::Connection c(server.port());
  c.send(server.head("POST", "/echo") + "Content-Length: 100\r\n\r\nabc");
  ::shutdown(c.fd(), SHUT_WR);
  const HttpReply r = c.read(false, 10s);
  EXPECT_EQ(r.body, "error: unexpected EOF");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer(5s));
}

TEST(HttpServer, ExpectContinue) {
  TestServer server(basicRouter());
  {
    harness::Connection c(server.port());
    c.send(server.head("POST", "/echo") + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    const HttpReply interim = c.read(true);
    EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
    c.send("ping");
    EXPECT_EQ(c.read().body, "ping");
  }
  {
    // Larger than a body read before the handler, and not read: no interim
    // answer, and the connection closes after the reply.
    harness::Connection c(server.port());
    c.send(server.head("POST", "/ignore") +
           "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n");
    const HttpReply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
  }
  {
    const HttpReply r = harness::exchange(server.port(), server.head("POST", "/echo") +
                                                             "Expect: something-else\r\n\r\n");
    EXPECT_EQ(r.status, 417);
  }
}

TEST(HttpServer, RequestFormsAndVersions) {
  TestServer server(basicRouter());
  const std::string p = std::to_string(server.port());
  {
    const HttpReply r = harness::exchange(
        server.port(),
        "GET http://example.test:81/fast HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n");
    EXPECT_EQ(r.body, "fast example.test:81");
  }
  {
    // HTTP/1.0 without Host: allowed, answered in kind and closed.
    const std::string all =
        harness::exchangeUntilClose(server.port(), "GET /fast HTTP/1.0\r\n\r\n");
    const HttpReply r = harness::parseReply(all);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "fast ");
  }
  {
    harness::Connection c(server.port());
    c.send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const HttpReply r = c.read();
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    c.send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
  }
  {
    const HttpReply r = harness::exchange(server.port(), "GET /fast HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 400);
  }
  // A version we do not speak is told apart from a malformed one. A line
  // with more than three parts (a space left in the target) is malformed,
  // whatever its last part names.
  const struct {
    std::string version;
    int status;
  } versions[] = {{"HTTP/2.0", 505},          {"HTTP/1.2", 505},          {"HTTP/0.9", 505},
                  {"HTTP/3.0", 505},          {"HTTP/1.10", 400},         {"HTTP/1", 400},
                  {"http/1.1", 400},          {"HTTP/1.x", 400},          {"b HTTP/1.1", 400},
                  {"HTTP/1.1 HTTP/1.1", 400}, {"HTTP/2.0 HTTP/2.0", 400}, {"b HTTP/2.0", 400}};
  for (const auto &v : versions) {
    SCOPED_TRACE(v.version);
    const std::string all = harness::exchangeUntilClose(
        server.port(), "GET /fast " + v.version + "\r\nHost: 127.0.0.1:" + p + "\r\n\r\n");
    const HttpReply r = harness::parseReply(all);
    EXPECT_EQ(r.status, v.status);
    EXPECT_EQ(r.header("Connection"), "close");
  }
}

// An HTTP/1.0 request that also says "close", or whose body is framed by a
// transfer coding HTTP/1.0 does not have, ends its connection after its
// reply: a request pipelined behind it is never answered, however much
// "keep-alive" the first one asked for.
TEST(HttpServer, OldRequestsThatMustEndTheirConnectionDo) {
  TestServer server(basicRouter());
  const std::string next = server.head("GET", "/fast") + "\r\n";
  const struct {
    std::string label, raw, body;
  } cases[] = {
      {"keep-alive and close in one line",
       "GET /fast HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "fast "},
      {"close and keep-alive on two lines",
       "GET /fast HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", "fast "},
      {"close in Proxy-Connection",
       "GET /fast HTTP/1.0\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n\r\n", "fast "},
      {"chunked body",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "ok"},
      {"chunked body, handler reads none",
       "POST /fast HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "fast "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string all = harness::exchangeUntilClose(server.port(), c.raw + next, 5s);
    std::string rest;
    const HttpReply r = harness::parseReply(all, &rest);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, c.body);
    EXPECT_NE(r.header("Connection"), "keep-alive");
    EXPECT_EQ(rest, "");
  }
  // Keep-alive alone still keeps the connection.
  harness::Connection c(server.port());
  c.send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next);
  EXPECT_EQ(c.read().header("Connection"), "keep-alive");
  EXPECT_EQ(c.read().statusLine, "HTTP/1.1 200 OK");
}

// Some clients end a body with an extra CRLF; an empty line before a
// request line is skipped, so the request behind it is answered.
TEST(HttpServer, EmptyLinesBeforeARequestAreSkipped) {
  TestServer server(basicRouter());
  const std::string fast = server.head("GET", "/fast") + "\r\n";
  const std::string echo = server.head("POST", "/echo") + "Content-Length: 5\r\n\r\nhello";
  const struct {
    std::string label;
    std::vector<std::string> sends;
    std::vector<std::string> bodies;
  } cases[] = {
      {"before the first request", {"\r\n" + fast}, {"fast 127.0.0.1"}},
      {"two before the first request", {"\r\n\r\n" + fast}, {"fast 127.0.0.1"}},
      {"after a body, pipelined", {echo + "\r\n" + fast}, {"hello", "fast 127.0.0.1"}},
      {"after a body, apart", {echo + "\r\n", fast}, {"hello", "fast 127.0.0.1"}},
      {"CR and LF apart", {"\r", "\n" + fast}, {"fast 127.0.0.1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    harness::Connection conn(server.port());
    for (const std::string &piece : c.sends) {
      conn.send(piece);
      std::this_thread::sleep_for(20ms);
    }
    for (const std::string &body : c.bodies) {
      const HttpReply r = conn.read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.substr(0, body.size()), body);
    }
    // Still open for the next request.
    conn.send(fast);
    EXPECT_EQ(conn.read().status, 200);
  }
}

// The read time of a request runs from its own first byte, not from the
// empty lines before it, which may have come long before with the last
// body; lines alone still end the connection at the read deadline.
TEST(HttpServer, EmptyLinesBeforeARequestLeaveItItsReadTime) {
  platform::ServerConfig config;
  config.readTimeout = 1000ms;
  config.idleTimeout = 1000ms;
  TestServer server(basicRouter(), config);
  const std::string fast = server.head("GET", "/fast") + "\r\n";
  const struct {
    std::string label, first, whileIdle;
  } cases[] = {
      {"no empty line", fast, ""},
      {"an empty line after the last request", fast + "\r\n", ""},
      {"an empty line while idle", fast, "\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    harness::Connection conn(server.port());
    conn.send(c.first);
    EXPECT_EQ(conn.read().status, 200);
    if (!c.whileIdle.empty()) {
      std::this_thread::sleep_for(300ms);
      conn.send(c.whileIdle);
    }
    // A head sent in two pieces, the second past a deadline counted from
    // the empty line but well within one counted from the first piece.
    std::this_thread::sleep_for(600ms);
    conn.send(fast.substr(0, 10));
    std::this_thread::sleep_for(600ms);
    conn.send(fast.substr(10));
    const HttpReply r = conn.read(false, 3s);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
  }
  harness::Connection lines(server.port());
  for (int i = 0; i < 4; ++i) {
    lines.send("\r\n");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(lines.closedByPeer(3s));
}

TEST(HttpServer, BadInputGetsErrorsAndTheServerCarriesOn) {
  TestServer server(basicRouter());
  const struct {
    std::string label, raw;
    int status;
  } cases[] = {
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
      {"bad request line", "GET\r\n\r\n", 400},
      {"bad header", "GET /fast HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"two hosts", "GET /fast HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /fa%zzst HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"headers over 1 MiB",
       "GET /fast HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(1100000, 'c') + "\r\n\r\n", 431},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"handler throws after deferring", "GET /throw-deferred HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"deferred reply dropped unfinished", "GET /drop-deferred HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      // Framing that two readers could take differently is refused.
      {"repeated chunked with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n"
       "Content-Length: 5\r\n\r\n0\r\n\r\n",
       400},
      {"chunked and gzip with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n"
       "Content-Length: 5\r\n\r\nhello",
       400},
      {"chunked with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"repeated chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"chunked on two lines",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"gzip then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply r = harness::exchange(server.port(), c.raw, 5s);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 500) {
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
  // Plain chunked framing, in any letter case, is read.
  EXPECT_EQ(harness::exchange(server.port(), server.head("POST", "/echo") +
                                                 "Transfer-Encoding: Chunked\r\n\r\n"
                                                 "2\r\nok\r\n0\r\n\r\n")
                .body,
            "ok");
  // Large cookie sets below the limit are fine.
  const HttpReply big = harness::exchange(server.port(), server.head("GET", "/fast") + "Cookie: " +
                                                             std::string(900000, 'c') + "\r\n\r\n");
  EXPECT_EQ(big.status, 200);
}

// Body bytes split anywhere between the head's packet and a later one: the
// parser must see the buffered rest and the new bytes together, never the
// same bytes twice (the debug build's parser asserts on that).
TEST(HttpServer, ChunkedBodySplitAnywhereIsRead) {
  TestServer server(basicRouter());
  const std::string body = "5\r\nhello\r\n3;x=y\r\n, w\r\n0\r\n\r\n";
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    harness::Connection c(server.port());
    c.send(server.head("POST", "/echo") + "Transfer-Encoding: chunked\r\n\r\n" +
           body.substr(0, split));
    std::this_thread::sleep_for(5ms);
    c.send(body.substr(split));
    EXPECT_EQ(c.read().body, "hello, w");
  }
  // The last chunk, with or without a trailer, a byte at a time: Beast's
  // chunk parser must never see a refused last chunk again with only one
  // byte more.
  const struct {
    std::string chunks, lastChunk, want;
  } byteWise[] = {
      {"", "0\r\n\r\n", ""},
      {"", "0\r\nX-Sum: 1\r\n\r\n", ""},
      {"5\r\nhello\r\n", "0\r\n\r\n", "hello"},
  };
  for (const auto &b : byteWise) {
    SCOPED_TRACE(b.chunks + b.lastChunk);
    harness::Connection bytes(server.port());
    bytes.send(server.head("POST", "/echo") + "Transfer-Encoding: chunked\r\n\r\n" + b.chunks);
    for (const char byte : b.lastChunk) {
      std::this_thread::sleep_for(2ms);
      bytes.send(std::string(1, byte));
    }
    EXPECT_EQ(bytes.read().body, b.want);
  }
  // The first unread rest is discarded before the next request.
  harness::Connection c(server.port());
  c.send(server.head("POST", "/ignore") + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n");
  std::this_thread::sleep_for(20ms);
  c.send("\r\n" + server.head("GET", "/fast") + "\r\n");
  EXPECT_EQ(c.read().body, "ignored");
  EXPECT_EQ(c.read().status, 200);
}

// Guards of a blocking route decide on the I/O thread: with every worker
// held, refusals and preflights are answered at once, and an admitted
// request that no worker takes in time gets a 503, not silence.
TEST(HttpServer, GuardsAnswerWhileWorkersAreBusy) {
  Gate gate;
  platform::Router router;
  const platform::Router::Guards guards = [](platform::Handler next) -> platform::Handler {
    return [next](ResponseWriter &w, Request &r) {
      w.header().set("X-Guarded", "yes");
      if (r.method == "OPTIONS") {
        w.writeHeader(204);
        return;
      }
      if (r.headers.has("X-Refuse")) {
        w.writeHeader(403);
        return;
      }
      next(w, r);
    };
  };
  router.handleBlocking("/block", guards, gate.handler("unblocked"));
  platform::ServerConfig config;
  config.maxWorkers = 2;
  config.queueTimeout = 300ms;
  TestServer server(std::move(router), config);

  harness::Connection slow1(server.port()), slow2(server.port()), queued(server.port());
  slow1.send(server.head("GET", "/block") + "\r\n");
  slow2.send(server.head("GET", "/block") + "\r\n");
  gate.waitEntered(2);
  queued.send(server.head("POST", "/block") + "Content-Length: 3\r\n\r\nabc");

  const HttpReply preflight =
      harness::exchange(server.port(), server.head("OPTIONS", "/block") + "\r\n", 2s);
  EXPECT_EQ(preflight.status, 204);
  const HttpReply refused =
      harness::exchange(server.port(), server.head("GET", "/block") + "X-Refuse: 1\r\n\r\n", 2s);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("X-Guarded"), "yes");

  const HttpReply busy = queued.read(false, 5s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Content-Type"), "application/json");
  EXPECT_EQ(busy.header("X-Guarded"), "yes");
  EXPECT_EQ(busy.body, "{\"error\":\"agent busy: too many requests in progress; nothing was "
                       "done, try again shortly\",\"status\":\"error\"}\n");
  // The unread body was dropped: the connection carries the next request.
  queued.send(server.head("OPTIONS", "/block") + "\r\n");
  EXPECT_EQ(queued.read(false, 2s).status, 204);

  gate.open();
  EXPECT_EQ(slow1.read().body, "unblocked");
  EXPECT_EQ(slow2.read().body, "unblocked");
  EXPECT_EQ(gate.entered, 2); // the request answered 503 never ran
}

// Callers whose bodies trickle in hold no worker: the I/O thread reads a
// blocking request's body before the request is queued, so with every
// worker's worth of slow senders (and more) a second caller still gets its
// answer, and each sender, once done, gets its own body back intact.
TEST(HttpServer, SlowBodiesHoldNoWorker) {
  platform::ServerConfig config;
  config.maxWorkers = 2;
  config.queueTimeout = 1s;
  TestServer server(basicRouter(), config);
  const auto post = [&](const std::string &headers) {
    return server.head("POST", "/echo") + headers + "\r\n";
  };
  const struct {
    std::string name, head, first, rest, body;
  } senders[] = {
      {"length", post("Content-Length: 10\r\n"), "01234", "56789", "0123456789"},
      {"chunked, stalled in a chunk", post("Transfer-Encoding: chunked\r\n"), "5\r\nhel",
       "lo\r\n3\r\nabc\r\n0\r\n\r\n", "helloabc"},
      {"chunked, stalled in a size line", post("Transfer-Encoding: chunked\r\n"), "5\r\nhello\r\n1",
       "0;x=y\r\n0123456789abcdef\r\n0\r\n\r\n", "hello0123456789abcdef"},
      {"more sent than declared", post("Content-Length: 4\r\n"), "ab", "cdEXTRA-NOT-A-REQUEST",
       "abcd"},
      {"then a pipelined request", post("Content-Length: 4\r\n"), "w",
       "xyz" + server.head("POST", "/echo") + "Content-Length: 3\r\n\r\nnext", "wxyz"},
  };
  std::vector<std::unique_ptr<harness::Connection>> clients;
  for (const auto &s : senders) {
    clients.push_back(std::make_unique<harness::Connection>(server.port()));
    clients.back()->send(s.head + s.first);
  }
  // A client that waits for "100 Continue" is asked for its body at once.
  harness::Connection asking(server.port());
  asking.send(post("Content-Length: 6\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(asking.read(true, 5s).statusLine, "HTTP/1.1 100 Continue");
  asking.send("exp");
  // Only lets the senders' first bytes reach the server before the probes.
  std::this_thread::sleep_for(100ms);

  for (int i = 0; i < 3; ++i) {
    const HttpReply withBody = harness::exchange(
        server.port(), server.head("POST", "/echo") + "Content-Length: 4\r\n\r\nping", 5s);
    EXPECT_EQ(withBody.status, 200);
    EXPECT_EQ(withBody.body, "ping");
    const HttpReply without =
        harness::exchange(server.port(), server.head("GET", "/ignore") + "\r\n", 5s);
    EXPECT_EQ(without.status, 200);
    EXPECT_EQ(without.body, "ignored");
  }

  asking.send("ect");
  EXPECT_EQ(asking.read(false, 5s).body, "expect");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(senders[i].name);
    clients[i]->send(senders[i].rest);
    const HttpReply r = clients[i]->read(false, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, senders[i].body);
  }
  // The request after a body read ahead is read in turn.
  EXPECT_EQ(clients.back()->read(false, 5s).body, "nex");
}

// A body read ahead on the I/O thread lets a route's quick stage run there,
// reading it from what was read ahead; one larger than a quick stage may
// decode (read ahead, or read ahead and buffered) still goes to a worker.
TEST(HttpServer, BodiesReadAheadTakeTheQuickStage) {
  const auto readAll = [](Request &r) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = r.body->readSome(buf, sizeof buf);
      if (!n.ok())
        return got + " then " + n.error();
      if (*n == 0)
        return got;
      got.append(buf, *n);
    }
  };
  platform::Router router;
  router.handleBlocking(
      "/staged", nullptr,
      [readAll](ResponseWriter &w, Request &r) { writeText(w, "worker " + readAll(r)); },
      [readAll](ResponseWriter &w, Request &r) -> platform::Handler {
        writeText(w, "quick " + readAll(r));
        return {};
      });
  platform::ServerConfig config;
  config.maxReadAheadBytes = 64 << 10;
  TestServer server(std::move(router), config);
  std::string large((64 << 10) + 1000, 0);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + i % 19);
  const struct {
    std::string name, headers, first, rest, reply;
  } cases[] = {
      {"length", "Content-Length: 10\r\n", "01234", "56789", "quick 0123456789"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhel", "lo\r\n3\r\nabc\r\n0\r\n\r\n",
       "quick helloabc"},
      {"larger than a quick stage takes",
       "Content-Length: " + std::to_string(large.size()) + "\r\n", large.substr(0, 10),
       large.substr(10), "worker " + large},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    harness::Connection c(server.port());
    c.send(server.head("POST", "/staged") + k.headers + "\r\n" + k.first);
    std::this_thread::sleep_for(50ms);
    c.send(k.rest);
    const HttpReply r = c.read(false, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == k.reply) << r.body.substr(0, 80);
  }
}

// Past the bound of one request, or of all of them together, a body is
// read by its worker as before: it still arrives whole, and what was read
// ahead is given back when the exchange ends.
TEST(HttpServer, BodiesPastTheReadAheadBoundsGoToTheirWorker) {
  {
    platform::ServerConfig config;
    config.maxReadAheadBytes = 4 << 10;
    TestServer server(basicRouter(), config);
    std::string big(100 << 10, 0);
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>('a' + i % 23);
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "length");
      harness::Connection c(server.port());
      const std::string half = big.substr(0, big.size() / 2), rest = big.substr(big.size() / 2);
      if (chunked) {
        c.send(server.head("POST", "/echo") + "Transfer-Encoding: chunked\r\n\r\n" + "c800\r\n" +
               half.substr(0, 1000));
        std::this_thread::sleep_for(50ms);
        c.send(half.substr(1000) + "\r\nc800\r\n" + rest + "\r\n0\r\n\r\n");
      } else {
        c.send(server.head("POST", "/echo") + "Content-Length: " + std::to_string(big.size()) +
               "\r\n\r\n" + half.substr(0, 1000));
        std::this_thread::sleep_for(50ms);
        c.send(half.substr(1000) + rest);
      }
      const HttpReply r = c.read(false, 10s);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == big) << r.body.size();
    }
  }
  {
    // Room for one sender's first step only: the second takes the one
    // worker while its body arrives, so a caller behind it is answered 503.
    // Each asks for "100 Continue", which tells when its body is first
    // read: ahead of the handler, or by it.
    platform::ServerConfig config;
    config.maxWorkers = 1;
    config.queueTimeout = 1s;
    config.maxPendingBodyBytes = 16 << 10;
    TestServer server(basicRouter(), config);
    const std::string head =
        server.head("POST", "/echo") + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n";
    const std::string probe = server.head("POST", "/echo") + "Content-Length: 4\r\n\r\nping";
    harness::Connection ahead(server.port()), onWorker(server.port());
    for (auto *c : {&ahead, &onWorker}) {
      c->send(head);
      EXPECT_EQ(c->read(true, 5s).status, 100);
    }
    EXPECT_EQ(harness::exchange(server.port(), probe, 5s).status, 503);
    onWorker.send("cdef");
    EXPECT_EQ(onWorker.read(false, 5s).body, "cdef");
    ahead.send("abgh");
    EXPECT_EQ(ahead.read(false, 5s).body, "abgh");
    // Both exchanges gave their memory back: the next sender reads ahead.
    harness::Connection later(server.port());
    later.send(head);
    EXPECT_EQ(later.read(true, 5s).status, 100);
    const HttpReply r = harness::exchange(server.port(), probe, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ping");
    later.send("ijkl");
    EXPECT_EQ(later.read(false, 5s).body, "ijkl");
  }
}

// However an exchange whose body was read ahead ends, its share of the
// budget comes back: with room for one read-ahead step only, a sender after
// all of them is still asked for its body while the one worker is busy.
TEST(HttpServer, EveryEndingGivesTheReadAheadBudgetBack) {
  Gate busy, last;
  platform::Router router = basicRouter();
  router.handle("/busy", busy.handler("busy"), true);
  router.handle("/last", last.handler("last"), true);
  // Reads the body, then keeps the reply, answered with it, in kept.
  std::mutex held;
  const auto keepDeferred = [&](ResponseWriter &, Request &r, const std::string &label,
                                std::unique_ptr<platform::DeferredReply> &kept) {
    char buf[16];
    std::string got;
    for (auto n = r.body->readSome(buf, sizeof buf); n.ok() && *n > 0;
         n = r.body->readSome(buf, sizeof buf))
      got.append(buf, *n);
    auto reply = r.deferReply();
    writeText(reply->writer(), label + got);
    std::lock_guard lock(held);
    kept = std::move(reply);
  };
  // A quick stage that defers its reply, as a call to a slow target does:
  // its body is read, so the call must not hold it while it waits.
  std::unique_ptr<platform::DeferredReply> waiting;
  router.handleBlocking(
      "/quick-deferred", nullptr, [](ResponseWriter &w, Request &) { writeText(w, "worker"); },
      [&](ResponseWriter &w, Request &r) -> platform::Handler {
        keepDeferred(w, r, "deferred ", waiting);
        return {};
      });
  // A worker's handler that hands its reply on and then fails: the reply's
  // new owner answers, but the failure must not leave the body charged.
  std::unique_ptr<platform::DeferredReply> handedOn;
  router.handle(
      "/hand-on-then-throw",
      [&](ResponseWriter &w, Request &r) {
        keepDeferred(w, r, "handed on ", handedOn);
        throw std::runtime_error("after handing on");
      },
      true);
  platform::ServerConfig config;
  config.maxWorkers = 1;
  config.queueTimeout = 1s;
  config.readTimeout = 2s;
  config.maxPendingBodyBytes = 16 << 10;
  TestServer server(std::move(router), config);
  const auto post = [&](const std::string &path) {
    return server.head("POST", path) + "Content-Length: 4\r\n\r\nab";
  };

  // Each stays open to the end: a share left charged would outlive the
  // exchange for as long as its connection lasts.
  std::vector<std::unique_ptr<harness::Connection>> kept;
  const auto open = [&] {
    kept.push_back(std::make_unique<harness::Connection>(server.port()));
    return kept.back().get();
  };
  // Answered 503 by the queue timer after its body was read ahead.
  harness::Connection holder(server.port());
  holder.send(server.head("GET", "/busy") + "\r\n");
  busy.waitEntered(1);
  {
    harness::Connection &c = *open();
    c.send(post("/echo"));
    std::this_thread::sleep_for(50ms);
    c.send("cd");
    EXPECT_EQ(c.read(false, 5s).status, 503);
  }
  busy.open();
  EXPECT_EQ(holder.read(false, 5s).body, "busy");

  // A client gone in the middle of its body.
  {
    harness::Connection c(server.port());
    c.send(post("/echo"));
    std::this_thread::sleep_for(50ms);
  }
  const struct {
    std::string name, path, rest;
    int status;
    std::string body;
  } endings[] = {
      {"reply", "/echo", "cd", 200, "abcd"},
      {"unread rest", "/first10", "cd", 200, "abcd"},
      {"throw", "/throw", "cd", 500, ""},
      {"throw after deferring", "/throw-deferred", "cd", 500, ""},
      {"deferred reply let go", "/drop-deferred", "cd", 500, ""},
      {"read deadline", "/echo", "", 200, "error: i/o timeout"},
      {"pipelined", "/echo", "cd" + server.head("POST", "/echo") + "Content-Length: 2\r\n\r\nef",
       200, "abcd"},
  };
  for (const auto &e : endings) {
    SCOPED_TRACE(e.name);
    harness::Connection &c = *open();
    c.send(post(e.path));
    std::this_thread::sleep_for(50ms);
    if (!e.rest.empty())
      c.send(e.rest);
    const HttpReply r = c.read(false, 5s);
    EXPECT_EQ(r.status, e.status);
    if (e.status == 200) {
      EXPECT_EQ(r.body, e.body);
    }
    if (e.name == "pipelined") {
      EXPECT_EQ(c.read(false, 5s).body, "ef");
    }
  }

  // Sends a body in two steps to a route that keeps its reply in slot.
  const auto keepReply = [&](const std::string &path,
                             const std::unique_ptr<platform::DeferredReply> &slot) {
    harness::Connection &c = *open();
    c.send(post(path));
    std::this_thread::sleep_for(50ms);
    c.send("cd");
    for (;;) {
      {
        std::lock_guard lock(held);
        if (slot)
          return &c;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  harness::Connection &deferred = *keepReply("/quick-deferred", waiting);
  harness::Connection &handing = *keepReply("/hand-on-then-throw", handedOn);

  harness::Connection holding(server.port());
  holding.send(server.head("GET", "/last") + "\r\n");
  last.waitEntered(1);
  harness::Connection later(server.port());
  later.send(server.head("POST", "/echo") + "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(later.read(true, 5s).status, 100);
  later.send("wxyz");
  last.open();
  EXPECT_EQ(holding.read(false, 5s).body, "last");
  EXPECT_EQ(later.read(false, 5s).body, "wxyz");
  {
    std::lock_guard lock(held);
    waiting->finish();
  }
  EXPECT_EQ(deferred.read(false, 5s).body, "deferred abcd");
  {
    std::lock_guard lock(held);
    handedOn->finish();
  }
  EXPECT_EQ(handing.read(false, 5s).body, "handed on abcd");
}

// A handler that fails part-way gets a plain 500, but what its guards set
// stays on it: a page allowed to call the route must be able to read why
// its call failed. Whatever the handler had set or written is dropped.
TEST(HttpServer, FailedHandlerKeepsTheGuardsHeaders) {
  const platform::Router::Guards guards = [](platform::Handler next) -> platform::Handler {
    return [next](ResponseWriter &w, Request &r) {
      w.header().set("X-Guarded", "yes");
      next(w, r);
    };
  };
  const platform::Handler failing = [](ResponseWriter &w, Request &) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", "2");
    w.write("{}");
    throw std::bad_alloc();
  };
  platform::Router router;
  router.handleBlocking("/worker", guards, failing);
  router.handleBlocking("/quick", guards, failing,
                        [&failing](ResponseWriter &w, Request &r) -> platform::Handler {
                          failing(w, r);
                          return {};
                        });
  TestServer server(std::move(router));
  for (const std::string path : {"/worker", "/quick"}) {
    SCOPED_TRACE(path);
    const HttpReply reply = harness::exchange(
        server.port(), server.head("POST", path) + "Content-Length: 2\r\n\r\n{}", 5s);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("X-Guarded"), "yes");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Internal Server Error\n");
  }
}

// The worker that takes a request after its busy answer has gone out does
// nothing with it, and leaves nothing of the server's behind on its own
// thread: neither the connection (here closed by its caller meanwhile, so
// the worker holds its last reference) nor the queue timer, an object of the
// server's reactor. Both must end on the I/O thread; otherwise the server's
// teardown races with the worker (ThreadSanitizer reports it).
TEST(HttpServer, WorkerAfterBusyAnswerLeavesNothingBehind) {
  Gate gate;
  platform::Router router;
  router.handleBlocking("/block", nullptr, gate.handler("ran"));
  platform::ServerConfig config;
  config.maxWorkers = 1;
  config.queueTimeout = 100ms;
  {
    TestServer server(std::move(router), config);
    harness::Connection held(server.port());
    held.send(server.head("GET", "/block") + "\r\n");
    gate.waitEntered(1);
    {
      harness::Connection queued(server.port());
      queued.send(server.head("GET", "/block") + "\r\n");
      EXPECT_EQ(queued.read(false, 5s).status, 503);
    }
    gate.open();
    EXPECT_EQ(held.read().body, "ran");
    // The one worker now takes the answered request. No later request may
    // follow it: its hand-back would order the worker's last steps before
    // the teardown and hide what they leave behind. The pause only keeps
    // the teardown from starting before the worker has posted its hand-back,
    // a window the teardown does not close.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(gate.entered, 1); // the request answered 503 never ran
}

// Unfinished header blocks share one memory bound: past it the connection
// that would grow them gets 431 and is closed, while the others are kept
// and an honest large head still fits once they are gone.
TEST(HttpServer, UnfinishedHeadsShareOneMemoryBound) {
  platform::ServerConfig config;
  config.maxPendingHeaderBytes = 4 << 20;
  TestServer server(basicRouter(), config);
  const std::string partial =
      server.head("GET", "/fast") + "Cookie: " + std::string(700000, 'c') + "\r\n";
  std::vector<std::unique_ptr<harness::Connection>> hogs;
  for (int i = 0; i < 12; ++i) {
    hogs.push_back(std::make_unique<harness::Connection>(server.port()));
    hogs.back()->send(partial);
  }
  int held = 0;
  for (auto &hog : hogs) {
    const HttpReply r = hog->read(false, 300ms);
    if (r.complete)
      EXPECT_EQ(r.status, 431);
    else if (!hog->closedByPeer(0ms))
      ++held;
  }
  // 4 MiB holds at most five heads of 700 kB, at least one.
  EXPECT_GE(held, 1);
  EXPECT_LE(held, 5);
  EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/fast") + "\r\n").status, 200);
  hogs.clear();
  std::this_thread::sleep_for(100ms);
  const HttpReply big =
      harness::exchange(server.port(), server.head("GET", "/fast") +
                                           "Cookie: " + std::string(1000000, 'c') + "\r\n\r\n");
  EXPECT_EQ(big.status, 200);
}

TEST(HttpServer, StalledAndIdleClientsAreCutOff) {
  platform::ServerConfig config;
  config.readTimeout = 300ms;
  config.idleTimeout = 300ms;
  auto recorded = std::make_shared<std::string>();
  auto recordedMutex = std::make_shared<std::mutex>();
  platform::Router router = basicRouter();
  router.handle(
      "/record",
      [=](ResponseWriter &w, Request &r) {
        std::string got;
        char buf[64];
        for (;;) {
          auto n = r.body->readSome(buf, sizeof buf);
          if (!n.ok()) {
            got += " then " + n.error();
            break;
          }
          if (*n == 0)
            break;
          got.append(buf, *n);
        }
        std::lock_guard lock(*recordedMutex);
        *recorded = got;
        writeText(w, got);
      },
      true);
  TestServer server(std::move(router), config);
  {
    harness::Connection c(server.port());
    c.send("GET /fast HTTP/1.1\r\nHo");
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  {
    // A body that never finishes arriving fails the handler's read; the
    // handler's reply still goes out (it may have acted on what came), and
    // the stalled client is cut off.
    harness::Connection c(server.port());
    c.send(server.head("POST", "/record") + "Content-Length: 100\r\n\r\nabc");
    const HttpReply r = c.read(false, 3s);
    EXPECT_EQ(r.body, "abc then i/o timeout");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer(3s));
    const auto seen = [&] {
      std::lock_guard lock(*recordedMutex);
      return *recorded;
    };
    for (int i = 0; i < 200 && seen().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen(), "abc then i/o timeout");
  }
  {
    harness::Connection c(server.port());
    c.send(server.head("GET", "/fast") + "\r\n");
    EXPECT_EQ(c.read().status, 200);
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  {
    // A client that goes away early costs nothing; the server still serves.
    {
      harness::Connection gone(server.port());
      gone.send(server.head("POST", "/echo") + "Content-Length: 9\r\n\r\nab");
    }
    EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/fast") + "\r\n").status, 200);
  }
}

TEST(HttpServer, ActiveConnectionsOutliveTheirFirstDeadlines) {
  // Every request moves the connection's deadlines later; a timer armed for
  // an earlier one must not cut off a client that keeps sending, whether it
  // sends whole requests or a head in pieces.
  platform::ServerConfig config;
  config.readTimeout = 1000ms;
  config.idleTimeout = 1000ms;
  TestServer server(basicRouter(), config);
  harness::Connection c(server.port());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    c.send(server.head("GET", "/fast") + "\r\n");
    EXPECT_EQ(c.read().status, 200);
    std::this_thread::sleep_for(600ms);
  }
  const std::string head = server.head("GET", "/fast") + "\r\n";
  c.send(head.substr(0, 10));
  std::this_thread::sleep_for(600ms);
  c.send(head.substr(10));
  EXPECT_EQ(c.read().status, 200);
  // Once the client falls silent the idle limit still ends it.
  EXPECT_TRUE(c.closedByPeer(3s));
}

TEST(HttpServer, ShutdownWaitsForRequestsWithinTheGracePeriod) {
  platform::Router router = basicRouter();
  router.handle(
      "/sleep",
      [](ResponseWriter &w, Request &) {
        std::this_thread::sleep_for(300ms);
        writeText(w, "slept");
      },
      true);
  TestServer server(std::move(router));
  harness::Connection idle(server.port());
  idle.send(server.head("GET", "/fast") + "\r\n");
  ASSERT_EQ(idle.read().status, 200);
  harness::Connection busy(server.port());
  busy.send(server.head("GET", "/sleep") + "\r\n");
  std::this_thread::sleep_for(50ms);
  const auto r = server.shutdown(5s);
  EXPECT_TRUE(r.ok());
  const HttpReply reply = busy.read();
  EXPECT_EQ(reply.body, "slept");
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(idle.closedByPeer(1s));
}

TEST(HttpServer, ShutdownDeadlineLeavesLongRequestsBehind) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  platform::Router router = basicRouter();
  router.handle(
      "/hang",
      [released](ResponseWriter &w, Request &) {
        released.wait();
        writeText(w, "late");
      },
      true);
  auto server = std::make_unique<TestServer>(std::move(router));
  harness::Connection busy(server->port());
  busy.send(server->head("GET", "/hang") + "\r\n");
  std::this_thread::sleep_for(50ms);
  const auto r = server->shutdown(200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "context deadline exceeded");
  // The abandoned server lives on in its detached thread; let it finish.
  release->set_value();
  (void)server.release();
}

} // namespace

namespace {

TEST(HttpServer, SurvivesRandomInput) {
  TestServer server(basicRouter());
  std::mt19937 random(20261216);
  const std::string alphabet = "GETPOSHAD /:\r\n\t0123456789abcdefxyz%?#-;=,\"\x01\xff";
  for (int i = 0; i < 300; ++i) {
    std::string junk;
    // Half the cases start like a real request so the parser gets deeper.
    if (i % 2 == 0)
      junk = server.head(i % 4 == 0 ? "POST" : "GET", "/echo");
    const std::size_t n = random() % 400;
    for (std::size_t k = 0; k < n; ++k)
      junk += alphabet[random() % alphabet.size()];
    harness::Connection c(server.port());
    c.send(junk);
    (void)c.read(false, 50ms);
  }
  EXPECT_EQ(harness::exchange(server.port(), server.head("GET", "/fast") + "\r\n").status, 200);
}

} // namespace
