#pragma once

// Process termination: which PIDs and signals a stop request may name. The
// endpoint, AgentServer::handleProcessKill, is defined in kill.cpp.

#include "platform/result.hpp"

#include <string_view>

struct KillSignal {
  const char *name;     // "SIGTERM" or "SIGKILL", as replies name it
  const char *argument; // as `kill` takes it
};

// The signal to send to a non-empty PID text, or the first refusal: a PID
// outside 1..2^22 ("invalid pid: ..."), PID 1, the agent's own PID, then a
// signal other than SIGTERM/15 (also the empty text) or SIGKILL/9 in any
// letter case.
platform::Result<KillSignal> validateKill(std::string_view pidText, std::string_view signalText);
