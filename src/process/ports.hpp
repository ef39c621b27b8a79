#pragma once

// Listening-port discovery: which TCP ports each process listens on, read
// from the platform's socket-listing commands.

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Process id text -> its "tcp/<port>" labels: no label twice, no empty list.
using PortMap = std::map<std::string, std::vector<std::string>>;

// Which TCP ports each process listens on, from the platform's
// socket-listing commands ("linux": ss, then lsof, then netstat while
// nothing was found) under one 3-second deadline of its own. Best effort:
// a missing or failing command adds nothing. Unknown platform names run
// nothing and give an empty map. Every list comes back sorted.
PortMap getListeningPortsByPID(std::string_view platform);

// Parsers of one command's complete standard output; each adds the
// listening ports it finds to the map and skips lines that do not fit.
void parseSsOutput(std::string_view output, PortMap &ports);   // ss -tlnp
void parseLsofOutput(std::string_view output, PortMap &ports); // lsof -nP -iTCP -sTCP:LISTEN
void parseLinuxNetstatOutput(std::string_view output, PortMap &ports);   // netstat -tlnp
void parseWindowsNetstatOutput(std::string_view output, PortMap &ports); // netstat -ano -p tcp

// Sorts every list by port number, then by text.
void sortPortMap(PortMap &ports);

// The integer after the last "/" of a label, or 0 when there is no "/" or
// the rest is not a base-10 integer.
long long extractPortNumber(std::string_view label);
