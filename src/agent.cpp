#include "agent.hpp"

#include "guards.hpp"
#include "message.hpp"
#include "platform/system.hpp"

namespace {

using platform::Handler;
using platform::Request;
using platform::ResponseWriter;

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

} // namespace

const char *platformName() { return "linux"; }

const char *architectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

platform::Result<AgentServer> NewAgentServer(const std::string &token, bool devMode) {
  AgentServer server;
  server.DevMode = devMode;
  server.Token = token;
  if (server.Token.empty()) {
    auto bytes = platform::randomBytes(16);
    if (!bytes.ok())
      return platform::makeError("failed to generate random token: " + bytes.error());
    server.Token = hexEncode(*bytes);
  }
  return server;
}

platform::Router AgentServer::Routes() const {
  using Method = void (AgentServer::*)(ResponseWriter &, Request &) const;
  const auto bind = [this](Method m) -> Handler {
    return [this, m](ResponseWriter &w, Request &r) { (this->*m)(w, r); };
  };
  const platform::Router::Guards guards = [this](Handler next) {
    return hostMiddleware(corsMiddleware(DevMode, authMiddleware(Token, std::move(next))));
  };

  platform::Router router;
  // Health never blocks, so it is answered on the I/O thread.
  router.handle("/api/health",
                hostMiddleware(corsMiddleware(DevMode, bind(&AgentServer::handleHealth))), false);
  router.handleBlocking(
      "/api/proxy", guards, bind(&AgentServer::handleProxy),
      [this](ResponseWriter &w, Request &r) { return handleProxyQuickStage(w, r); });
  // A command should not wait for a body it will not read: the listing
  // reads none, a kill request only its first bytes.
  router.handleBlocking("/api/process/list", guards, bind(&AgentServer::handleProcessList), {}, 0);
  router.handleBlocking("/api/process/kill", guards, bind(&AgentServer::handleProcessKill), {},
                        processKillBodyBytes);
  router.handleBlocking("/api/cron/list", guards, bind(&AgentServer::handleCronList), {}, 0);
  router.handleBlocking("/api/cron/save", guards, bind(&AgentServer::handleCronSave));
  router.handleBlocking("/api/cron/delete", guards, bind(&AgentServer::handleCronDelete));
  return router;
}

void AgentServer::handleHealth(ResponseWriter &w, Request &) const {
  // Only the timestamp changes, once a second: the body is written once per
  // second (per thread, though the I/O thread is its only caller) and then
  // copied, as JSON writing would otherwise be most of a health request.
  thread_local std::int64_t bodySecond = -1;
  thread_local std::string body;
  const std::int64_t now = platform::unixSeconds();
  if (now != bodySecond) {
    body = message::writeJSON(message::JsonValue::map({
        {"agent", "quorvin-agent"},
        {"arch", architectureName()},
        {"os", platformName()},
        {"status", "running"},
        {"timestamp", static_cast<long long>(now)},
        {"version", agentVersion},
    }));
    bodySecond = now;
  }
  w.header().set("Content-Type", "application/json");
  w.write(std::string_view(body));
}
