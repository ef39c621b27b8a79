// The real binary in a hostile operating environment: resource limits that
// are reached for a while and then free again. Whatever failed while a limit
// held must work again once it has passed, without a restart.

#include "agent_harness.hpp"
#include "proxy_target.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string tokenHeader = "X-QV-Token: t";

// A user id of its own for this run, so that no other process counts
// against its process limit.
std::string spareUserID() { return std::to_string(61000 + ::getpid() % 4000); }

std::vector<std::string> asUser(const std::string &uid) {
  return {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
}

// Starts the agent as uid under a limit of processes (threads count) for
// that user.
std::vector<std::string> underProcessLimit(const std::string &uid, int limit) {
  std::vector<std::string> launcher{"prlimit", "--nproc=" + std::to_string(limit) + ":" +
                                                   std::to_string(limit)};
  for (auto &word : asUser(uid))
    launcher.push_back(word);
  return launcher;
}

// The built agent may lie in a directory only its owner can enter (a
// clone under /root): another user runs a copy in a directory open to all.
const std::string &agentForOtherUsers() {
  namespace fs = std::filesystem;
  struct Copy {
    fs::path dir;
    std::string binary;
    Copy() {
      char tmpl[] = "/tmp/qv-agent-copy-XXXXXX";
      dir = ::mkdtemp(tmpl);
      const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
      fs::permissions(dir, open);
      binary = (dir / "quorvin-agent").string();
      fs::copy_file(QV_AGENT_BINARY, binary);
      fs::permissions(binary, open);
    }
    ~Copy() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static const Copy copy;
  return copy.binary;
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

std::size_t entriesOf(const std::string &dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The limit bounds descriptor numbers, not their count: one inherited
// above it takes no place below it.
std::size_t descriptorsBelow(const std::string &dir, std::size_t limit) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (std::stoul(it->path().filename().string()) < limit)
      ++n;
  }
  return n;
}

// The agent's mapped memory now, in bytes (0 when unknown).
std::size_t mappedBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

bool waitUntil(auto predicate, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (predicate())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// The agent run as a spare user under a limit of processes for that user
// (threads count). holdOnePlace has a sleeping process of the user take a
// place until freePlace; it ends with the test at the latest.
class ProcessLimit : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer runs a thread of its own, which the process limit counts";
#endif
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to run the agent as another user";
  }
  void TearDown() override { freePlace(); }

  std::unique_ptr<harness::Agent> start(int limit, bool waitReady = true) {
    return std::make_unique<harness::Agent>(
        std::vector<std::string>{"-port", std::to_string(port), "-token", "t"},
        std::vector<std::string>{}, port, waitReady, underProcessLimit(uid, limit),
        agentForOtherUsers());
  }
  void holdOnePlace() {
    std::vector<std::string> holder = asUser(uid);
    holder.insert(holder.end(), {"sleep", "60"});
    holding = spawn(holder);
    ASSERT_GT(holding, 0);
  }
  void freePlace() {
    if (holding <= 0)
      return;
    ::kill(holding, SIGKILL);
    int status = 0;
    ::waitpid(holding, &status, 0);
    holding = -1;
  }
  // The agent's main thread and signal waiter, and no other.
  static bool startedAlone(const harness::Agent &agent) {
    const std::string tasks = "/proc/" + std::to_string(agent.pid()) + "/task";
    return waitUntil([&] { return entriesOf(tasks) == 2; });
  }

  const std::string uid = spareUserID();
  const int port = harness::freePort();
  pid_t holding = -1;
};

// The user's process limit is full (threads count) when a request needs a
// worker thread: the request is answered busy, and once a process of the
// user has ended, the next request gets a worker as usual.
TEST_F(ProcessLimit, WorkersStartAgainOnceTheProcessLimitFrees) {
  holdOnePlace();
  // The agent's main thread and signal waiter and the holder fill it.
  const auto agent = start(3);
  ASSERT_TRUE(startedAlone(*agent));

  // A handler that starts no command: only its worker thread is needed.
  const std::string invalidKill =
      harness::request(port, "POST", "/api/process/kill", {tokenHeader}, "{\"pid\":0}");
  EXPECT_EQ(harness::exchange(port, invalidKill).status, 503);

  freePlace();
  const auto reply = harness::exchange(port, invalidKill);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.body.find("invalid pid"), std::string::npos) << reply.body;
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// The user's process limit leaves room for the worker but for no other
// thread or process: the listing reports that ps could not start, in its
// own JSON reply, not as an internal error.
TEST_F(ProcessLimit, ListingWithoutRoomForAThreadReportsTheFailedPs) {
  holdOnePlace();
  // Main thread, signal waiter, one worker and the holder.
  const auto agent = start(4);
  ASSERT_TRUE(startedAlone(*agent));
  const auto reply = harness::exchange(
      port, harness::request(port, "GET", "/api/process/list", {tokenHeader}), 15s);
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body.rfind("{\"error\":\"Failed to inspect processes: ", 0), 0) << reply.body;
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// The agent has no descriptor left when the first proxy call loads the
// HTTP client library: the call fails, and once descriptors are free again
// the next call loads it and works.
TEST(Environment, ProxyWorksOnceDescriptorsFreeAfterAFailedFirstCall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Its checks open descriptors of their own (a pipe to probe memory) and
  // report a false fault when there are none.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  target::Server site([](int fd, const target::CapturedRequest &, const std::atomic<bool> &) {
    target::sendAll(fd, target::response("200 OK", {}, "hi"));
  });
  const std::string call = "{\"url\":\"http://127.0.0.1:" + std::to_string(site.port()) + "/\"}";
  constexpr std::size_t limit = 64;
  const int port = harness::freePort();
  harness::Agent agent(
      {"-port", std::to_string(port), "-token", "t"}, {}, port, true,
      {"prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)});
  ASSERT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/health")).status, 200);
  const std::string fds = "/proc/" + std::to_string(agent.pid()) + "/fd";
  std::size_t open = 0;
  ASSERT_TRUE(waitUntil([&] {
    open = descriptorsBelow(fds, limit);
    std::this_thread::sleep_for(50ms);
    return open == descriptorsBelow(fds, limit);
  }));
  ASSERT_LT(open + 1, limit);
  std::vector<std::unique_ptr<harness::Connection>> held;
  while (open + 1 < limit) {
    held.push_back(std::make_unique<harness::Connection>(port));
    ++open;
    ASSERT_TRUE(waitUntil([&] { return descriptorsBelow(fds, limit) == open; }))
        << descriptorsBelow(fds, limit);
  }
  const auto starved = harness::exchange(
      port, harness::request(port, "POST", "/api/proxy", {tokenHeader}, call), 15s);
  EXPECT_EQ(starved.status, 502) << starved.body;

  held.clear();
  ASSERT_TRUE(waitUntil([&] { return descriptorsBelow(fds, limit) + 4 < limit; }));
  const auto later = harness::exchange(
      port, harness::request(port, "POST", "/api/proxy", {tokenHeader}, call), 15s);
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_NE(later.body.find("\"body\":\"hi\""), std::string::npos) << later.body;
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// The process limit leaves room for a worker but not for the thread that
// runs every outgoing call: the proxy call must fail plainly, not answer 200
// with nothing, and work once the limit has room again.
TEST_F(ProcessLimit, ProxyCallWithoutRoomForTheClientThreadFailsThenWorks) {
  target::Server site([](int fd, const target::CapturedRequest &, const std::atomic<bool> &) {
    target::sendAll(fd, target::response("200 OK", {}, "hi"));
  });
  const std::string call = "{\"url\":\"http://127.0.0.1:" + std::to_string(site.port()) + "/\"}";
  holdOnePlace();
  // Main thread, signal waiter, one worker and the holder.
  const auto agent = start(4);
  ASSERT_TRUE(startedAlone(*agent));
  const std::string proxy = harness::request(port, "POST", "/api/proxy", {tokenHeader}, call);

  const auto refused = harness::exchange(port, proxy, 15s);
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_NE(refused.body.find("\"error\":"), std::string::npos) << refused.body;

  freePlace();
  const auto later = harness::exchange(port, proxy, 15s);
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_NE(later.body.find("\"body\":\"hi\""), std::string::npos) << later.body;
  EXPECT_EQ(agent->stop(SIGTERM), 0);
}

// The agent's address space is limited (ulimit -v) and several large
// answers arrive at once: the calls that find no memory still get a reply,
// and the agent keeps serving.
TEST(Environment, ProxyAnswersOutOfMemoryWithoutEndingTheAgent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime reserves more address space than any such limit";
#endif
  const std::string big(9 << 20, 'x');
  target::Server site([&big](int fd, const target::CapturedRequest &, const std::atomic<bool> &) {
    // No length announced: the body is kept whole before the reply.
    target::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
  });
  const std::string call = "{\"url\":\"http://127.0.0.1:" + std::to_string(site.port()) + "/\"}";
  const int port = harness::freePort();
  harness::Agent agent({"-port", std::to_string(port), "-token", "t"}, {}, port);
  const std::string proxy = harness::request(port, "POST", "/api/proxy", {tokenHeader}, call);
  // The first call loads the client library and starts its thread.
  ASSERT_EQ(harness::exchange(port, proxy, 20s).status, 200);
  const rlimit limit{mappedBytes(agent.pid()) + (24 << 20), mappedBytes(agent.pid()) + (24 << 20)};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_AS, &limit, nullptr), 0);

  std::vector<std::unique_ptr<harness::Connection>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::make_unique<harness::Connection>(port));
    calls.back()->send(proxy);
  }
  // A call whose memory ran out while its body arrived answers with the
  // bytes read until then, as for any read that fails part-way.
  const std::string whole = "{\"body\":\"" + big + "\"";
  int cut = 0;
  for (auto &c : calls) {
    const auto reply = c->read(false, 30s);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.status == 200 || reply.status == 502) << reply.status;
    cut += reply.status != 200 || reply.body.rfind(whole, 0) != 0 ? 1 : 0;
  }
  EXPECT_GT(cut, 0) << "the limit was never reached";
  EXPECT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/health")).status, 200);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
      continue;
    // After the command name: state, then the parent's id.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid)
      found.push_back(std::stoi(it->path().filename().string()));
  }
  return found;
}

// A command whose output outgrows the agent's memory (ulimit -v): the
// listing fails with its usual reply, and the command is not left behind,
// neither running nor as a zombie.
TEST(Environment, CommandOutputBeyondMemoryFailsAndLeavesNoChild) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime reserves more address space than any such limit";
#endif
  target::TempDir bin;
  // When its output pipe breaks, the shell runs on: only a kill ends it.
  bin.write("ps", "#!/bin/sh\n/bin/cat /dev/zero\nexec /bin/sleep 30\n");
  ::chmod((bin.path() + "/ps").c_str(), 0755);
  const int port = harness::freePort();
  harness::Agent agent({"-port", std::to_string(port), "-token", "t"}, {"PATH=" + bin.path()},
                       port);
  // A worker takes its stack before the limit; no crontab is found.
  ASSERT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/cron/list", {tokenHeader}))
                .status,
            500);
  const rlimit limit{mappedBytes(agent.pid()) + (48 << 20), mappedBytes(agent.pid()) + (48 << 20)};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_AS, &limit, nullptr), 0);

  const auto reply = harness::exchange(
      port, harness::request(port, "GET", "/api/process/list", {tokenHeader}), 20s);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body.rfind("{\"error\":\"Failed to inspect processes: ", 0), 0) << reply.body;
  EXPECT_TRUE(waitUntil([&] { return childrenOf(agent.pid()).empty(); }, 3s))
      << childrenOf(agent.pid()).size() << " children left";
  EXPECT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/health")).status, 200);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// No room for a second thread at start (the user's process limit is full):
// the agent cannot wait for its stop signals, and ends as on a failure to
// serve instead of aborting.
TEST_F(ProcessLimit, StartWithoutRoomForTheSignalWaiterEndsCleanly) {
  const auto agent = start(1, false);
  EXPECT_EQ(agent->wait(10s), 1);
  EXPECT_NE(agent->err().find("Agent server error: cannot start the signal waiter: "),
            std::string::npos)
      << agent->err();
  EXPECT_EQ(agent->err().find("terminate"), std::string::npos) << agent->err();
}

// Started under "ulimit -s unlimited", where new threads get small stacks
// by default: a deeply nested member that the handler ignores is still
// read on a worker without overflowing its stack.
TEST(Environment, DeepJSONOnAWorkerUnderAnUnlimitedStackLimit) {
  const int port = harness::freePort();
  harness::Agent agent({"-port", std::to_string(port), "-token", "t"}, {}, port, true,
                       {"prlimit", "--stack=unlimited"});
  const std::size_t depth = 30000;
  const std::string body =
      "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"schedule\":\"\"}";
  const auto reply = harness::exchange(
      port, harness::request(port, "POST", "/api/cron/save", {tokenHeader}, body), 20s);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/health")).status, 200);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

} // namespace
