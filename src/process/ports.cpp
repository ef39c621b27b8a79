#include "process.hpp"

#include "message.hpp"
#include "platform/child.hpp"
#include "platform/system.hpp"
#include "security.hpp"
#include "server.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

using message::JsonValue;
using platform::Request;
using platform::ResponseWriter;

namespace {

using namespace std::chrono_literals;

constexpr auto processListTimeout = 5s;
constexpr auto portDiscoveryTimeout = 3s;
constexpr auto killTimeout = 5s;
constexpr std::size_t killBodyLimit = 4096;
constexpr long long maxOSPID = 4194304; // 2^22, the kernel's pid_max ceiling

// Shared read-only by every request; RE2 objects are safe for concurrent
// matching, and a function-local static is built exactly once.
const RE2 &ssPIDPattern() {
  static const RE2 pattern(R"(pid=(\d+))");
  return pattern;
}

const RE2 &netstatPIDPattern() {
  static const RE2 pattern(R"(^(\d+)/)");
  return pattern;
}

// Every line, cut at line feeds and trimmed (which also drops a CR). White
// space is Unicode white space throughout, as for crontab text, so a PID
// pasted with a no-break space around it still trims to the number.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(trimUnicodeSpace(text.substr(start, end - start)));
    if (end == std::string_view::npos)
      return lines;
    start = end + 1;
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::optional<std::int64_t> parseBase10(std::string_view s) {
  std::int64_t value = 0;
  if (!parseDecimalInt64(s, value))
    return std::nullopt;
  return value;
}

// The port after the last ':' of an address field, so that [::]:8080
// works; none for port 0, a wildcard or anything out of range.
std::optional<int> readPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const auto port = parseBase10(address.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535)
    return std::nullopt;
  return static_cast<int>(*port);
}

void addPort(PortMap &ports, std::string_view pid, int port) {
  const std::string label = "tcp/" + std::to_string(port);
  auto &labels = ports[std::string(pid)];
  if (std::find(labels.begin(), labels.end(), label) == labels.end())
    labels.push_back(label);
}

ProcessItem itemFromPsRow(const std::vector<std::string_view> &fields) {
  ProcessItem item;
  item.PID = fields[0];
  item.User = fields[1];
  item.CPU = fields[2];
  item.Memory = fields[3];
  for (std::size_t i = 4; i < fields.size(); ++i) {
    if (i > 4)
      item.Name += ' ';
    item.Name += fields[i];
  }
  return item;
}

// Quoted rows cut at `","`, so a comma inside a value (a memory figure
// with a thousands separator) is no separator.
std::optional<ProcessItem> itemFromQuotedRow(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t cut = line.find("\",\"", start);
    pieces.push_back(line.substr(start, cut - start));
    if (cut == std::string_view::npos)
      break;
    start = cut + 3;
  }
  if (pieces.size() < 5)
    return std::nullopt;
  const auto unquote = [](std::string_view p) {
    while (!p.empty() && p.front() == '"')
      p.remove_prefix(1);
    while (!p.empty() && p.back() == '"')
      p.remove_suffix(1);
    return std::string(p);
  };
  ProcessItem item;
  item.Name = unquote(pieces[0]);
  item.PID = unquote(pieces[1]);
  item.Session = unquote(pieces[2]);
  item.Memory = unquote(pieces[4]);
  return item;
}

JsonValue toJSON(const ProcessItem &item) {
  JsonValue v = JsonValue::record();
  v.add("pid", item.PID);
  v.add("name", item.Name);
  v.addOmitEmpty("memory", item.Memory);
  v.addOmitEmpty("session", item.Session);
  v.addOmitEmpty("user", item.User);
  v.addOmitEmpty("cpu", item.CPU);
  if (!item.Ports.empty()) {
    message::JsonList labels(item.Ports.begin(), item.Ports.end());
    v.add("ports", JsonValue(std::move(labels)));
  }
  return v;
}

// The standard output of a command that ran to a clean end, or nothing.
std::optional<std::string> runForOutput(std::vector<std::string> argv,
                                        std::chrono::steady_clock::time_point deadline) {
  platform::ChildRequest request;
  request.argv = std::move(argv);
  request.deadline = deadline;
  auto result = platform::runChild(request);
  if (!result.ok() || !result->succeeded())
    return std::nullopt;
  return std::move(result->out);
}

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

struct KillSignal {
  const char *name;
  const char *argument; // as `kill` takes it
};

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
  const std::string body = readBodyUpTo(*r.body, killBodyLimit);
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

// The signal to send to a non-empty PID text, or the first refusal; the
// PID checks come before the signal check.
platform::Result<KillSignal> validateKill(std::string_view pidText, std::string_view signalText) {
  const auto pid = parseBase10(pidText);
  if (!pid || *pid < 1 || *pid > maxOSPID)
    return platform::makeError("invalid pid: must be a positive integer within OS pid range");
  if (*pid == 1)
    return platform::makeError("refusing to terminate system init (PID 1)");
  if (*pid == platform::currentProcessID())
    return platform::makeError("refusing to terminate agent process itself");
  const auto signal = chooseSignal(signalText);
  if (!signal)
    return platform::makeError("unsupported signal: must be SIGTERM (15) or SIGKILL (9)");
  return *signal;
}

void writeKillReply(ResponseWriter &w, int status, const ProcessKillResponse &reply) {
  message::writeJSONReply(w, status, reply.toJSON());
}

} // namespace

std::vector<ProcessItem> parseProcessList(std::string_view output, std::string_view platform) {
  std::vector<ProcessItem> items;
  const bool quotedRows = platform == "windows";
  for (const std::string_view line : trimmedLines(output)) {
    if (quotedRows) {
      if (!startsWith(line, "\""))
        continue;
      if (auto item = itemFromQuotedRow(line))
        items.push_back(std::move(*item));
      continue;
    }
    if (line.empty() || startsWith(line, "PID"))
      continue;
    const auto fields = splitUnicodeFields(line);
    if (fields.size() < 5 || !parseBase10(fields[0]))
      continue;
    items.push_back(itemFromPsRow(fields));
  }
  return items;
}

void parseSsOutput(std::string_view output, PortMap &ports) {
  for (const std::string_view line : trimmedLines(output)) {
    if (line.empty() || startsWith(line, "State") || startsWith(line, "Netid"))
      continue;
    if (line.find("LISTEN") == std::string_view::npos)
      continue;
    std::vector<std::string> pids;
    re2::StringPiece rest(line.data(), line.size());
    std::string pid;
    while (RE2::FindAndConsume(&rest, ssPIDPattern(), &pid))
      pids.push_back(pid);
    if (pids.empty())
      continue;
    const auto fields = splitUnicodeFields(line);
    if (fields.size() < 4)
      continue;
    // A leading socket-type column (tcp) shifts the columns by one.
    std::string_view address = fields[3];
    if (fields[0] != "LISTEN" && fields.size() >= 5)
      address = fields[4];
    const auto port = readPort(address);
    if (!port)
      continue;
    for (const auto &p : pids)
      addPort(ports, p, *port);
  }
}

void parseLsofOutput(std::string_view output, PortMap &ports) {
  for (const std::string_view line : trimmedLines(output)) {
    if (line.empty() || startsWith(line, "COMMAND"))
      continue;
    const auto fields = splitUnicodeFields(line);
    if (fields.size() < 9 || !parseBase10(fields[1]))
      continue;
    if (const auto port = readPort(fields[8]))
      addPort(ports, fields[1], *port);
  }
}

void parseLinuxNetstatOutput(std::string_view output, PortMap &ports) {
  for (const std::string_view line : trimmedLines(output)) {
    if (line.empty() || startsWith(line, "Proto") || startsWith(line, "Active"))
      continue;
    const auto fields = splitUnicodeFields(line);
    if (fields.size() < 7)
      continue;
    if (!startsWith(platform::toUpperASCII(fields[0]), "TCP") || fields[5] != "LISTEN")
      continue;
    const auto port = readPort(fields[3]);
    if (!port)
      continue;
    std::string pid;
    if (!RE2::PartialMatch(re2::StringPiece(fields[6].data(), fields[6].size()),
                           netstatPIDPattern(), &pid))
      continue;
    addPort(ports, pid, *port);
  }
}

void parseWindowsNetstatOutput(std::string_view output, PortMap &ports) {
  for (const std::string_view line : trimmedLines(output)) {
    if (line.empty() || startsWith(line, "Active") || startsWith(line, "Proto"))
      continue;
    const auto fields = splitUnicodeFields(line);
    if (fields.size() < 5)
      continue;
    if (platform::toUpperASCII(fields[0]) != "TCP" ||
        platform::toUpperASCII(fields[3]) != "LISTENING")
      continue;
    if (!parseBase10(fields[4]))
      continue;
    if (const auto port = readPort(fields[1]))
      addPort(ports, fields[4], *port);
  }
}

long long extractPortNumber(std::string_view label) {
  const std::size_t slash = label.rfind('/');
  if (slash == std::string_view::npos)
    return 0;
  return parseBase10(label.substr(slash + 1)).value_or(0);
}

void sortPortMap(PortMap &ports) {
  for (auto &[pid, labels] : ports) {
    std::sort(labels.begin(), labels.end(), [](const std::string &a, const std::string &b) {
      const long long na = extractPortNumber(a), nb = extractPortNumber(b);
      if (na != nb)
        return na < nb;
      return a < b;
    });
  }
}

PortMap getListeningPortsByPID(std::string_view platform) {
  PortMap ports;
  // One deadline for the whole chain: a slow ss leaves less time for the
  // commands after it, and none at all once it has passed.
  const auto deadline = std::chrono::steady_clock::now() + portDiscoveryTimeout;
  const std::vector<std::string> lsof{"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"};
  if (platform == "linux") {
    if (const auto out = runForOutput({"ss", "-tlnp"}, deadline); out && !out->empty())
      parseSsOutput(*out, ports);
    // A later command runs only while nothing at all was found: ss prints
    // no pid= items when it cannot see other users' sockets.
    if (ports.empty()) {
      if (const auto out = runForOutput(lsof, deadline); out && !out->empty())
        parseLsofOutput(*out, ports);
    }
    if (ports.empty()) {
      if (const auto out = runForOutput({"netstat", "-tlnp"}, deadline))
        parseLinuxNetstatOutput(*out, ports);
    }
  } else if (platform == "darwin") {
    if (const auto out = runForOutput(lsof, deadline))
      parseLsofOutput(*out, ports);
  } else if (platform == "windows") {
    if (const auto out = runForOutput({"netstat", "-ano", "-p", "tcp"}, deadline))
      parseWindowsNetstatOutput(*out, ports);
  }
  sortPortMap(ports);
  return ports;
}

void AgentServer::handleProcessList(ResponseWriter &w, Request &r) const {
  if (r.method != "GET") {
    platform::writeTextError(w, "Method Not Allowed", 405);
    return;
  }
  platform::ChildRequest ps;
  ps.argv = {"ps", "-eo", "pid,user,%cpu,%mem,comm"};
  ps.timeout = processListTimeout;
  // Nobody reads a listing once its caller has gone.
  ps.abandoned = r.clientGone;
  const auto run = platform::runChild(ps);
  if (!run.ok() || !run->succeeded()) {
    const std::string why = run.ok() ? run->failureText() : run.error();
    message::writeJSONReply(w, 500,
                            JsonValue::map({{"error", "Failed to inspect processes: " + why}}));
    return;
  }

  auto items = parseProcessList(run->out, platformName());
  // Port discovery is not tied to the request: it is bounded by its own
  // deadline and its result is part of this same reply.
  const PortMap ports = getListeningPortsByPID(platformName());
  JsonValue processes = JsonValue::emptyList();
  for (auto &item : items) {
    if (const auto found = ports.find(item.PID); found != ports.end())
      item.Ports = found->second;
    processes.push(toJSON(item));
  }
  message::writeJSONReply(w, 200,
                          JsonValue::map({{"os", platformName()},
                                          {"processes", std::move(processes)},
                                          {"raw", run->out},
                                          {"status", "success"}}));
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
