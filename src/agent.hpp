#pragma once

// The agent's one server record and its route table. Each handler is an
// operation of the record, defined in the unit of its concern (health here,
// the proxy in proxy/, processes in process/, the crontab in cron/).

#include "platform/http/router.hpp"
#include "platform/http/types.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char *agentVersion = "1.0.0";

// The most of a process-kill request's body that is ever read.
inline constexpr std::size_t processKillBodyBytes = 4096;

struct AgentServer {
  std::string Token;
  bool DevMode = false;
  std::int64_t MaxProxyBytes = 0;

  // The router with every route behind its guard chain.
  platform::Router Routes() const;

  void handleHealth(platform::ResponseWriter &w, platform::Request &r) const;
  void handleProxy(platform::ResponseWriter &w, platform::Request &r) const;
  // The proxy's work up to the start of the call, on the I/O thread once the
  // client library is loaded and screening needs no DNS lookup; otherwise
  // what is left of handleProxy after decoding, for a worker.
  platform::Handler handleProxyQuickStage(platform::ResponseWriter &w, platform::Request &r) const;
  void handleProcessList(platform::ResponseWriter &w, platform::Request &r) const;
  void handleProcessKill(platform::ResponseWriter &w, platform::Request &r) const;
  void handleCronList(platform::ResponseWriter &w, platform::Request &r) const;
  void handleCronSave(platform::ResponseWriter &w, platform::Request &r) const;
  void handleCronDelete(platform::ResponseWriter &w, platform::Request &r) const;
};

// A record holding the given token, or a fresh 32-digit lower-case hex
// token from the kernel's random source when it is empty. Fails only when
// the random source does, with "failed to generate random token: ...".
platform::Result<AgentServer> NewAgentServer(const std::string &token, bool devMode);

// The platform name reported in "os" members ("linux") and the processor
// architecture name ("amd64" for x86-64).
const char *platformName();
const char *architectureName();
