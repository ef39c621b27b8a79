// The parsers of ss, lsof and netstat output, and the port map helpers.

#include "process/ports.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Parser = void (*)(std::string_view, PortMap &);

TEST(PortParsers, CapturedOutputs) {
  const struct {
    std::string label;
    Parser parse;
    std::string output;
    PortMap want;
  } cases[] = {
      {"ss: one process on port 22",
       parseSsOutput,
       R"(State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process
LISTEN 0      128          0.0.0.0:22        0.0.0.0:*     users:(("sshd",pid=900,fd=3))
)",
       {{"900", {"tcp/22"}}}},
      {"ss: shared socket, repeated pid, IPv4 and IPv6 on one port",
       parseSsOutput,
       R"(LISTEN 0 511 0.0.0.0:3000 0.0.0.0:* users:(("node",pid=10,fd=19),("node",pid=11,fd=19),("node",pid=10,fd=20))
LISTEN 0 511    [::]:3000    [::]:* users:(("node",pid=10,fd=21))
)",
       {{"10", {"tcp/3000"}}, {"11", {"tcp/3000"}}}},
      {"ss: a socket-type column moves the address to field 5",
       parseSsOutput,
       "Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
       "tcp LISTEN 0 4096 [::1]:8080 [::]:* users:((\"app\",pid=77,fd=5))\n",
       {{"77", {"tcp/8080"}}}},
      {"ss: no pid item, not listening, wildcard or zero port",
       parseSsOutput,
       "LISTEN 0 128 0.0.0.0:2024 0.0.0.0:*\n"
       "ESTAB 0 0 10.0.0.1:22 10.0.0.2:5000 users:((\"sshd\",pid=5,fd=4))\n"
       "LISTEN 0 128 *:* *:* users:((\"x\",pid=6,fd=4))\n"
       "LISTEN 0 128 0.0.0.0:0 *:* users:((\"x\",pid=6,fd=4))\n"
       "LISTEN 0 128 0.0.0.0:70000 *:* users:((\"x\",pid=6,fd=4))\n"
       "LISTEN pid=8\n",
       {}},
      {"ss: pid= inside a quoted process name names no process",
       parseSsOutput,
       R"(LISTEN 0 128 0.0.0.0:4000 0.0.0.0:* users:(("a pid=1 b",pid=4321,fd=3),("x,pid=2",pid=9,fd=4))
)",
       {{"4321", {"tcp/4000"}}, {"9", {"tcp/4000"}}}},
      {"ss: quotes in a process name, which ss prints unescaped and cuts at ')'",
       parseSsOutput,
       R"(LISTEN 0 128 127.0.0.1:4001 0.0.0.0:* users:(("a"b",pid=31,fd=3))
LISTEN 0 128 127.0.0.1:4002 0.0.0.0:* users:(("x",pid=1,fd=1",pid=32,fd=3),("y",pid=33,fd=4))
LISTEN 0 128 127.0.0.1:4003 0.0.0.0:* users:(("",pid=34,fd=3))
)",
       {{"31", {"tcp/4001"}}, {"32", {"tcp/4002"}}, {"33", {"tcp/4002"}}, {"34", {"tcp/4003"}}}},
      {"ss: a line feed in a process name breaks its socket's line",
       parseSsOutput,
       "LISTEN 0 128 127.0.0.1:4005 0.0.0.0:* users:((\"a\n"
       "LISTEN 0 1 1.\",pid=35,fd=3))\n"
       "LISTEN 0 128 127.0.0.1:4006 0.0.0.0:* users:((\"b\",pid=36,fd=3),(\"x(\n"
       "\n"
       "y\",pid=37,fd=4))\n"
       "LISTEN 0 128 127.0.0.1:4007 0.0.0.0:* users:((\"c\",pid=38,fd=3))\n",
       {{"35", {"tcp/4005"}}, {"36", {"tcp/4006"}}, {"37", {"tcp/4006"}}, {"38", {"tcp/4007"}}}},
      {"lsof: name column, bad PIDs and short lines skipped",
       parseLsofOutput,
       R"(COMMAND    PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
node      4242 dev    23u  IPv6  81234      0t0  TCP *:3000 (LISTEN)
cupsd      631 root    7u  IPv4  11111      0t0  TCP 127.0.0.1:631 (LISTEN)
cupsd      631 root    8u  IPv6  11112      0t0  TCP [::1]:631 (LISTEN)
short     4243 dev    23u  IPv6  81234      0t0  TCP
weird     x42 dev    23u  IPv6  81234      0t0  TCP *:4000 (LISTEN)
)",
       {{"4242", {"tcp/3000"}}, {"631", {"tcp/631"}}}},
      {"netstat (Linux): state, hidden PID and protocol checked",
       parseLinuxNetstatOutput,
       R"(Active Internet connections (only servers)
Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name
tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      1234/sshd
tcp6       0      0 :::5432                 :::*                    LISTEN      812/postgres
TCP        0      0 0.0.0.0:8443            0.0.0.0:*               LISTEN      99/proxy
tcp        0      0 0.0.0.0:2024            0.0.0.0:*               LISTEN      -
tcp        0      0 10.0.0.1:22             10.0.0.2:5000           ESTABLISHED 1234/sshd
udp        0      0 0.0.0.0:53              0.0.0.0:*               LISTEN      53/dns
tcp        0      0 0.0.0.0:80              0.0.0.0:*               listen      80/web
)",
       {{"1234", {"tcp/22"}}, {"812", {"tcp/5432"}}, {"99", {"tcp/8443"}}}},
      {"netstat (Windows): letter case of protocol and state ignored",
       parseWindowsNetstatOutput,
       "\r\nActive Connections\r\n\r\n  Proto  Local Address   Foreign Address  State   PID\r\n"
       "  TCP    0.0.0.0:135     0.0.0.0:0        LISTENING       964\r\n"
       "  tcp    [::]:445        [::]:0           listening       4\r\n"
       "  TCP    10.0.0.5:5000   10.0.0.9:443     ESTABLISHED     1200\r\n"
       "  TCP    0.0.0.0:7680    0.0.0.0:0        LISTENING       abc\r\n"
       "  UDP    0.0.0.0:500     *:*              LISTENING       3000\r\n",
       {{"964", {"tcp/135"}}, {"4", {"tcp/445"}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Must be new for each case, because the parsers add to the map they are given and would carry
    // labels over.
    PortMap got;
    c.parse(c.output, got);
    EXPECT_EQ(got, c.want);
  }
}

// Port 8080 is listed already and is not added twice, while 22 goes behind it. The result
// "tcp/8080", "tcp/22" shows that parsing keeps the order of arrival and leaves sorting to
// sortPortMap.
TEST(PortParsers, AddToWhatTheMapHolds) {
  PortMap ports{{"900", {"tcp/8080"}}};
  parseSsOutput("LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=900,fd=3))\n"
                "LISTEN 0 128 0.0.0.0:8080 0.0.0.0:* users:((\"sshd\",pid=900,fd=4))\n",
                ports);
  EXPECT_EQ(ports, (PortMap{{"900", {"tcp/8080", "tcp/22"}}}));
}

// Labels sort by port number, then by text when the numbers are equal. "tcp/9" comes before
// "tcp/80", which plain text order would reverse; "abc/80" comes before "tcp/80"; and "nolabel",
// whose number is 0, comes first.
TEST(PortMapHelpers, SortAndExtract) {
  PortMap ports{{"1", {"tcp/8080", "tcp/22", "tcp/443"}},
                {"2", {"tcp/80", "abc/80", "nolabel", "tcp/9"}}};
  sortPortMap(ports);
  EXPECT_EQ(ports, (PortMap{{"1", {"tcp/22", "tcp/443", "tcp/8080"}},
                            {"2", {"nolabel", "tcp/9", "abc/80", "tcp/80"}}}));

  // The number is what follows the last slash, so "a/b/443" gives 443. A missing slash, an empty
  // or non-numeric rest and a value too large for the type all give 0, while a sign is accepted.
  const struct {
    std::string label;
    long long want;
  } cases[] = {
      {"tcp/80", 80}, {"tcp80", 0},  {"tcp/x80", 0}, {"a/b/443", 443},
      {"tcp/", 0},    {"tcp/+5", 5}, {"tcp/-5", -5}, {"tcp/99999999999999999999", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extractPortNumber(c.label), c.want);
  }
}

TEST(GetListeningPortsByPID, UnknownPlatformRunsNothing) {
  // Stand-ins that would leave a mark first on the search path.
  char tmpl[] = "/tmp/qv-ports-XXXXXX";
  // mkdtemp writes the chosen name into its argument, which is why the template is a writable
  // array and not a pointer to a literal.
  const std::string dir = ::mkdtemp(tmpl);
  for (const std::string name : {"ss", "lsof", "netstat"}) {
    const std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is fully written,
    // and no longer open for writing, before it is run.
    std::ofstream(path) << "#!/bin/sh\necho ran >> " << dir << "/mark\n"
                        << "echo 'LISTEN 0 1 0.0.0.0:1 0.0.0.0:* users:((\"x\",pid=1,fd=1))'\n";
    ::chmod(path.c_str(), 0755);
  }
  const char *oldPath = std::getenv("PATH");
  // Copied before setenv changes the variable, since the pointer from getenv need not stay valid
  // after that. A null pointer cannot be made into a string, hence the test.
  const std::string saved = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", (dir + ":" + saved).c_str(), 1);

  EXPECT_TRUE(getListeningPortsByPID("plan9").empty());
  // A non-zero result means that the mark does not exist. This has to come before the Linux call,
  // which creates it.
  EXPECT_NE(::access((dir + "/mark").c_str(), F_OK), 0);
  // The control: the same stand-ins are found for a known platform.
  EXPECT_EQ(getListeningPortsByPID("linux"), (PortMap{{"1", {"tcp/1"}}}));
  // Now the mark is there, so its absence above was not due to scripts that could not run.
  EXPECT_EQ(::access((dir + "/mark").c_str(), F_OK), 0);

  ::setenv("PATH", saved.c_str(), 1);
  // The mark goes as well as the scripts, because rmdir removes only an empty directory. Names
  // that are not there are harmless: unlink just fails.
  for (const std::string name : {"ss", "lsof", "netstat", "mark"})
    ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

} // namespace
