#include "process/listing.hpp"

#include "agent.hpp"
#include "message.hpp"
#include "platform/child.hpp"
#include "process/ports.hpp"
#include "text.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <system_error>

using message::JsonValue;
using platform::Request;
using platform::ResponseWriter;

namespace {

using namespace std::chrono_literals;

constexpr auto processListTimeout = 5s;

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
    if (fields.size() < 5 || !readDecimalInt64(fields[0]))
      continue;
    items.push_back(itemFromPsRow(fields));
  }
  return items;
}

void AgentServer::handleProcessList(ResponseWriter &w, Request &r) const {
  if (r.method != "GET") {
    platform::writeTextError(w, "Method Not Allowed", 405);
    return;
  }
  // The listing and the port discovery do not depend on each other, so
  // both run at once and the reply waits for the slower one only. The
  // discovery is bounded by its own deadline; when ps fails, what it found
  // is not used.
  std::future<PortMap> discovery;
  try {
    discovery =
        std::async(std::launch::async, [] { return getListeningPortsByPID(platformName()); });
  } catch (const std::system_error &) {
    // No thread to be had (the user's process limit is full): ps may still
    // start, or its failure is the listing's reply; the discovery then runs
    // after it instead of beside it.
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
  const PortMap ports =
      discovery.valid() ? discovery.get() : getListeningPortsByPID(platformName());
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
