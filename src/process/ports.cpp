#include "process/ports.hpp"

#include "platform/ascii.hpp"
#include "platform/child.hpp"
#include "text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr auto portDiscoveryTimeout = 3s;

// Shared read-only by every request; RE2 objects are safe for concurrent
// matching, and a function-local static is built exactly once.
const RE2 &netstatPIDPattern() {
  static const RE2 pattern(R"(^(\d+)/)");
  return pattern;
}

// The port after the last ':' of an address field, so that [::]:8080
// works; none for port 0, a wildcard or anything out of range.
std::optional<int> readPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const auto port = readDecimalInt64(address.substr(colon + 1));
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

// The process ids of an ss users list, users:(("name",pid=1,fd=3),...).
// ss prints a process name between double quotes without escaping it, but
// cuts it at its first ')' (it reads the name from /proc/<pid>/stat), so
// every ')' ends an item and the item's own pid= is the last one in it: a
// name such as a",pid=1 can neither hide the real id nor name another.
std::vector<std::string> readSsUserPIDs(std::string_view line) {
  std::vector<std::string> pids;
  const std::size_t users = line.find("users:(");
  if (users == std::string_view::npos)
    return pids;
  for (std::size_t start = users + 7; start < line.size();) {
    const std::size_t close = std::min(line.find(')', start), line.size());
    const std::string_view item = line.substr(start, close - start);
    start = close + 1;
    const std::size_t at = item.rfind(",pid=");
    if (at == std::string_view::npos)
      continue;
    std::size_t end = at + 5;
    while (end < item.size() && item[end] >= '0' && item[end] <= '9')
      ++end;
    if (end > at + 5)
      pids.emplace_back(item.substr(at + 5, end - at - 5));
  }
  return pids;
}

} // namespace

void parseSsOutput(std::string_view output, PortMap &ports) {
  const std::vector<std::string_view> lines = trimmedLines(output);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || startsWith(line, "State") || startsWith(line, "Netid"))
      continue;
    // A line feed in a process name, which ss prints as it is, breaks the
    // socket's line. No name holds a ')', so a users list whose last item
    // is still open goes on in the next line.
    if (const std::size_t users = line.find("users:("); users != std::string_view::npos) {
      const auto open = [](std::string_view list) {
        const std::size_t close = list.rfind(')');
        const std::size_t paren = list.rfind('(');
        return close == std::string_view::npos ||
               (paren != std::string_view::npos && paren > close);
      };
      // Only the newest piece can close the list, so each is read once.
      joined.assign(line);
      for (std::string_view piece = line.substr(users); open(piece) && i + 1 < lines.size();) {
        piece = lines[++i];
        joined += ' ';
        joined += piece;
      }
      line = joined;
    }
    if (line.find("LISTEN") == std::string_view::npos)
      continue;
    const std::vector<std::string> pids = readSsUserPIDs(line);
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
    if (fields.size() < 9 || !readDecimalInt64(fields[1]))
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
    if (!readDecimalInt64(fields[4]))
      continue;
    if (const auto port = readPort(fields[1]))
      addPort(ports, fields[4], *port);
  }
}

long long extractPortNumber(std::string_view label) {
  const std::size_t slash = label.rfind('/');
  if (slash == std::string_view::npos)
    return 0;
  return readDecimalInt64(label.substr(slash + 1)).value_or(0);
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
