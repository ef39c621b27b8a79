#pragma once

// Process listing: the rows of the process-status command. The endpoint,
// AgentServer::handleProcessList, is defined in listing.cpp and adds the
// ports found by port discovery.

#include <string>
#include <string_view>
#include <vector>

// One process as reported to clients. Every value is the text exactly as
// the command printed it; PID is the key under which the port map is
// searched.
struct ProcessItem {
  std::string PID;
  std::string Name;
  std::string Memory;
  std::string Session;
  std::string User;
  std::string CPU;
  std::vector<std::string> Ports;
};

// The rows of the process-status output. "windows" reads quoted,
// comma-separated rows (name, PID, session, -, memory); every other
// platform name reads `ps -eo pid,user,%cpu,%mem,comm` rows. Rows that do
// not fit are skipped; never fails, and empty input gives an empty list.
std::vector<ProcessItem> parseProcessList(std::string_view output, std::string_view platform);
