// The ps, ss, lsof and netstat readers. Invariants: every label is
// "tcp/<1..65535>", no process gets a label twice and none an empty list,
// and every PID the ss reader reports appears in a pid= field of its text.

#include "process/listing.hpp"
#include "process/ports.hpp"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::string_view output(reinterpret_cast<const char *>(data + 1), size - 1);
  PortMap ports;
  switch (data[0] % 5) {
  case 0:
    parseSsOutput(output, ports);
    for (const auto &[pid, labels] : ports) {
      if (output.find("pid=" + pid) == std::string_view::npos)
        std::abort();
    }
    break;
  case 1:
    parseLsofOutput(output, ports);
    break;
  case 2:
    parseLinuxNetstatOutput(output, ports);
    break;
  case 3:
    parseWindowsNetstatOutput(output, ports);
    break;
  default:
    (void)parseProcessList(output, "linux");
    return 0;
  }
  sortPortMap(ports);
  for (const auto &[pid, labels] : ports) {
    if (labels.empty() ||
        std::set<std::string>(labels.begin(), labels.end()).size() != labels.size())
      std::abort();
    for (const auto &label : labels) {
      const long long port = extractPortNumber(label);
      if (label != "tcp/" + std::to_string(port) || port < 1 || port > 65535)
        std::abort();
    }
  }
  return 0;
}
