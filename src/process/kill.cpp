#include "process/kill.hpp"

#include "agent.hpp"
#include "message.hpp"
#include "platform/ascii.hpp"
#include "platform/child.hpp"
#include "platform/system.hpp"
#include "text.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using message::JsonValue;
using platform::Request;
using platform::ResponseWriter;

namespace {

using namespace std::chrono_literals;

constexpr auto killTimeout = 5s;
constexpr long long maxOSPID = 4194304; // 2^22, the kernel's pid_max ceiling

// Every reply of the kill endpoint, refusals included.
struct ProcessKillResponse {
  std::string Status;
  std::string PID;
  std::string Signal;
  std::string Output;
  std::string Error;

  JsonValue toJSON() const {
    JsonValue v = JsonValue::record();
    v.add("status", Status);
    v.addOmitEmpty("pid", PID);
    v.addOmitEmpty("signal", Signal);
    v.addOmitEmpty("output", Output);
    v.addOmitEmpty("error", Error);
    return v;
  }
};

const ProcessKillResponse methodRefusal{"error", "", "", "", "Method Not Allowed: use POST"};
const ProcessKillResponse missingPID{"error", "", "", "", "missing pid parameter"};
const ProcessKillResponse failedKill{"error", "", "", "", ""};

constexpr KillSignal sigterm{"SIGTERM", "-15"};
constexpr KillSignal sigkill{"SIGKILL", "-9"};

std::optional<KillSignal> chooseSignal(std::string_view text) {
  const std::string upper = platform::toUpperASCII(text);
  if (upper.empty() || upper == "SIGTERM" || upper == "15")
    return sigterm;
  if (upper == "SIGKILL" || upper == "9")
    return sigkill;
  return std::nullopt;
}

// A JSON number truncated toward zero; values beyond the signed 64-bit
// range become its smallest value, as the hardware conversion gives.
std::string pidTextFromNumber(double number) {
  constexpr double limit = 9223372036854775808.0; // 2^63
  if (std::isnan(number) || number >= limit || number < -limit)
    return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(number));
}

std::string pidTextFromBody(const message::JsonAny &pid) {
  switch (pid.kind) {
  case message::JsonAny::Kind::Number:
    return pidTextFromNumber(pid.number);
  case message::JsonAny::Kind::Text:
    return std::string(trimUnicodeSpace(pid.text));
  default:
    return {};
  }
}

// At most limit bytes of the body; a read error ends the body, and what
// came before it still counts.
std::string readBodyUpTo(platform::BodyReader &body, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const auto n = body.readSome(data.data() + got, limit - got);
    if (!n.ok() || *n == 0)
      break;
    got += *n;
  }
  data.resize(got);
  return data;
}

struct KillInput {
  std::string pidText;
  std::string signalText;
};

// The PID and signal texts of a kill request: the body's first, the
// query's where the body gives none. The body is read through its limit
// and no further.
KillInput readKillInput(Request &r) {
  const std::string body = readBodyUpTo(*r.body, processKillBodyBytes);
  message::JsonAny bodyPID;
  std::string bodySignal;
  if (!body.empty()) {
    // A field of the wrong type stays empty and the rest still counts, so
    // the decoder's complaint changes nothing here.
    (void)message::decodeJSONText(body, {{"pid", &bodyPID}, {"signal", &bodySignal}});
  }
  KillInput input{pidTextFromBody(bodyPID), std::string(trimUnicodeSpace(bodySignal))};
  if (input.pidText.empty())
    input.pidText = std::string(trimUnicodeSpace(r.queryValue("pid")));
  if (input.signalText.empty())
    input.signalText = std::string(trimUnicodeSpace(r.queryValue("signal")));
  return input;
}

void writeKillReply(ResponseWriter &w, int status, const ProcessKillResponse &reply) {
  message::writeJSONReply(w, status, reply.toJSON());
}

} // namespace

platform::Result<KillSignal> validateKill(std::string_view pidText, std::string_view signalText) {
  const auto pid = readDecimalInt64(pidText);
  if (!pid || *pid < 1 || *pid > maxOSPID)
    return platform::makeError("invalid pid: must be a positive integer within OS pid range");
  if (*pid == 1)
    return platform::makeError("refusing to terminate system init (PID 1)");
  if (platform::isOwnThreadID(*pid))
    return platform::makeError("refusing to terminate agent process itself");
  const auto signal = chooseSignal(signalText);
  if (!signal)
    return platform::makeError("unsupported signal: must be SIGTERM (15) or SIGKILL (9)");
  return *signal;
}

void AgentServer::handleProcessKill(ResponseWriter &w, Request &r) const {
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    writeKillReply(w, 405, methodRefusal);
    return;
  }
  const KillInput input = readKillInput(r);
  if (input.pidText.empty()) {
    writeKillReply(w, 400, missingPID);
    return;
  }
  const auto signal = validateKill(input.pidText, input.signalText);
  if (!signal.ok()) {
    writeKillReply(w, 400, {"error", input.pidText, "", "", signal.error()});
    return;
  }

  // The PID text goes on as validated, leading zeros or plus sign and all.
  // The command runs to its end even if the caller goes away: a signal
  // half-sent is worse than a reply nobody reads.
  platform::ChildRequest kill;
  kill.argv = {"kill", signal->argument, input.pidText};
  kill.interleaveOutput = true;
  kill.timeout = killTimeout;
  const auto run = platform::runChild(kill);
  if (!run.ok() || !run->succeeded()) {
    ProcessKillResponse reply = failedKill;
    reply.PID = input.pidText;
    reply.Signal = signal->name;
    reply.Output = run.ok() ? run->out : std::string();
    reply.Error = run.ok() ? run->failureText() : run.error();
    writeKillReply(w, 500, reply);
    return;
  }
  writeKillReply(w, 200, {"killed", input.pidText, signal->name, run->out, ""});
}
