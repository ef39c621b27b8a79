// quorvin-agent: configuration, banner, serve task, signals and shutdown.

#include "agent.hpp"
#include "guards.hpp"

#include "platform/child.hpp"
#include "platform/flags.hpp"
#include "platform/http/server.hpp"
#include "platform/system.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// The sanitizer build only. OpenSSL, loaded with the HTTP client library
// at the first proxy call, keeps process-wide state that it never frees
// before exit, and releasing it there could pull it from under a call
// still running on a worker. Its allocations are the only ones excused, so
// that any other leak report is ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libssl.so\n";
}
#endif

namespace {

constexpr auto gracePeriod = std::chrono::seconds(5);
const std::string rule(54, '=');

std::string envOrEmpty(const char *name) {
  const char *value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void writeOut(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeErr(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string banner(const AgentServer &server, const std::string &port) {
  const std::string domain = appDomain;
  std::string b;
  b += rule + "\n";
  b += "  \u26A1 Quorvin Ultra-Lightweight Local Bridge Agent\n";
  b += rule + "\n";
  b += std::string("  \u2022 Environment: ") + (server.DevMode ? "Development" : "Production") +
       "\n";
  b += "  \u2022 Listening On: http://127.0.0.1:" + port + "\n";
  b += "  \u2022 Allowed Origins: https://" + domain + ", https://www." + domain +
       ", http://localhost:*\n";
  b += "  \u2022 Security Token (X-QV-Token): " + server.Token + "\n";
  b += "  \u2022 Features: Native CORS Proxy | Process & Ports | Local Cron | Chrome PNA\n";
  b += rule + "\n";
  b += "  Ready. Press Ctrl+C to terminate.\n";
  return b;
}

} // namespace

int main(int argc, char **argv) {
  // A child that exits before reading its input must not take the agent
  // down with SIGPIPE; failed writes are reported as errors instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A launcher may have left SIGCHLD ignored, which exec keeps; the kernel
  // would then reap every command the moment it ends, and its exit status
  // could never be read.
  std::signal(SIGCHLD, SIG_DFL);
  // Everything written to standard output is flushed at once anyway; with
  // no buffer the C library allocates none and does not probe the
  // descriptor (fstat, a terminal check) before the banner.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  platform::raiseOpenFileLimit();
  platform::tuneAllocator();
  std::string portFlag, tokenFlag;
  bool devFlag = false;
  platform::FlagSet flags(argc > 0 ? argv[0] : "quorvin-agent");
  flags.stringFlag("port", &portFlag, "", "Server port (default: 9921)");
  flags.stringFlag("token", &tokenFlag, "", "Custom security token (optional)");
  flags.boolFlag("dev", &devFlag, false, "Enable development mode (allows preview subdomains)");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = flags.parse(args);
  if (parsed.outcome == platform::FlagSet::Outcome::Help) {
    writeErr(flags.usage());
    return 0;
  }
  if (parsed.outcome == platform::FlagSet::Outcome::Failed) {
    writeErr(parsed.message + "\n" + flags.usage());
    return 2;
  }

  std::string port = portFlag;
  if (port.empty())
    port = envOrEmpty("PORT");
  if (port.empty())
    port = "9921";
  const std::string token = !tokenFlag.empty() ? tokenFlag : envOrEmpty("QV_TOKEN");
  const bool devMode =
      devFlag || envOrEmpty("QV_DEV") == "true" || envOrEmpty("NODE_ENV") == "development";

  auto server = NewAgentServer(token, devMode);
  if (!server.ok()) {
    writeErr(server.error() + "\n");
    return 2;
  }
  writeOut(banner(*server, port));

  platform::ServerConfig config;
  config.port = port;
  // Flag parsing, the banner, the libraries' static set-up and the route
  // table ran once and never again; their code need not stay resident
  // while the agent waits, mostly idle, for its next call. Done a moment
  // after listening: reading the memory map and faulting serving code back
  // in would otherwise delay the first answer by most of a millisecond.
  config.onSettled = platform::releaseStartupCode;
  platform::Server http(config, server->Routes());

  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below sees the signals; a second one during the grace
  // period stays pending and is absorbed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto failToServe = [](const std::string &message) {
    platform::logLine("Agent server error: " + message);
    std::fflush(stdout);
    _exit(1);
  };
  // The main thread listens and then serves itself: a client waiting for
  // the port (a page polling for the agent) is answered without a thread
  // start and a hand-over on its path, and the signal waiter starts while
  // that client's first request is already on its way. A signal that comes
  // before the waiter runs stays pending for it.
  if (auto r = http.listen(); !r.ok())
    failToServe(r.error());
  // Without the waiter no signal could stop the agent; a process limit
  // that leaves no room for it ends the start like a failure to serve.
  std::thread signalTask;
  try {
    signalTask = std::thread([&http, &signals] {
      int received = 0;
      while (sigwait(&signals, &received) != 0) {
      }
      writeOut("\n  Shutting down gracefully...\n");
      if (auto r = http.shutdown(gracePeriod); !r.ok()) {
        platform::logLine("shutdown error: " + r.error());
        // Requests still running are abandoned; their clients see the close,
        // and the commands they started end with them.
        platform::killRunningChildren();
        std::fflush(stdout);
        _exit(0);
      }
    });
  } catch (const std::system_error &e) {
    failToServe(std::string("cannot start the signal waiter: ") + e.what());
  }
  if (auto r = http.listenAndServe(); !r.ok())
    failToServe(r.error());
  signalTask.join();
  // Idle workers and the HTTP client's thread are detached and still live.
  // Tearing the server down would end the workers while the process exit
  // runs the TLS library's clean-up, which frees the state it keeps for each
  // thread under the ones ending (a double free); so nothing is torn down.
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // The check that a normal exit would run; the server is still reachable.
  __lsan_do_leak_check();
#endif
  _exit(0);
}
