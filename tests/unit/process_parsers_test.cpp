// The parsers of ps, ss, lsof and netstat output, and the port map helpers.

#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// pid|name|memory|session|user|cpu|ports, one text per record.
std::vector<std::string> describe(const std::vector<ProcessItem> &items) {
  // One text per record lets the tables below state their expectations as plain strings, and lets
  // a mismatch show the whole row. Memory is placed before CPU although ps prints it after: "5 bob
  // 0 0 sh" reads back as "5|sh|0||bob|0|".
  std::vector<std::string> out;
  for (const auto &i : items) {
    std::string ports;
    // Each port is followed by a comma, the last one too, so a record with ports would end in a
    // comma and one without ends in the bar.
    for (const auto &p : i.Ports)
      ports += p + ",";
    out.push_back(i.PID + "|" + i.Name + "|" + i.Memory + "|" + i.Session + "|" + i.User + "|" +
                  i.CPU + "|" + ports);
  }
  return out;
}

TEST(ParseProcessList, PsRows) {
  const struct {
    std::string label, output;
    std::vector<std::string> want;
  } cases[] = {
      {"header only", "  PID USER     %CPU %MEM COMMAND\n", {}},
      {"empty output", "", {}},
      {"realistic sample",
       R"(    PID USER     %CPU %MEM COMMAND
      1 root      0.0  0.1 systemd
    812 postgres  0.3  1.4 postgres
   4242 dev      12.5  3.0 node
)",
       {"1|systemd|0.1||root|0.0|", "812|postgres|1.4||postgres|0.3|", "4242|node|3.0||dev|12.5|"}},
      {"blanks inside the name collapse to one",
       "1234 alice 0.5 1.2 Web    Content\n",
       {"1234|Web Content|1.2||alice|0.5|"}},
      {"four fields and a non-integer first field are skipped",
       "1234 alice 0.5 1.2\nabc alice 0.5 1.2 bash\n12a alice 0.5 1.2 bash\n5 bob 0 0 sh\n",
       {"5|sh|0||bob|0|"}},
      {"signed and out-of-range PIDs",
       "+7 a 0 0 x\n-3 a 0 0 y\n9223372036854775807 a 0 0 z\n9223372036854775808 a 0 0 w\n",
       {"+7|x|0||a|0|", "-3|y|0||a|0|", "9223372036854775807|z|0||a|0|"}},
      {"a PID line is skipped anywhere, not only first",
       "1 root 0 0 init\nPID USER %CPU %MEM COMMAND\n2 root 0 0 kthreadd\n",
       {"1|init|0||root|0|", "2|kthreadd|0||root|0|"}},
      {"carriage returns and tabs",
       "PID USER\r\n9\tbob\t1.0\t2.0\tvim\r\n",
       {"9|vim|2.0||bob|1.0|"}},
  };
  for (const auto &c : cases) {
    // Names the failing case by its label, as the outputs themselves run over several lines.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(parseProcessList(c.output, "linux")), c.want);
    // Every platform name but "windows" reads the ps format.
    EXPECT_EQ(describe(parseProcessList(c.output, "darwin")), c.want);
  }
}

// Commas inside quotes do not split a piece, so "12,345 K" stays one memory figure. The rules
// differ from those for ps: a PID of "n/a" is accepted here, and what marks a row as data is its
// leading quote, which the header "Image Name,PID" lacks. Four pieces are too few, and a sixth is
// ignored.
TEST(ParseProcessList, WindowsQuotedRows) {
  const struct {
    std::string label, output;
    std::vector<std::string> want;
  } cases[] = {
      {"a comma inside the memory figure is kept",
       "\"app.exe\",\"4321\",\"Console\",\"1\",\"12,345 K\"\r\n",
       {"4321|app.exe|12,345 K|Console|||"}},
      {"pieces after the fifth are ignored, the PID is not tested",
       "\"svc.exe\",\"n/a\",\"Services\",\"0\",\"1 K\",\"extra\"\n",
       {"n/a|svc.exe|1 K|Services|||"}},
      {"rows without a leading quote or with four pieces are skipped",
       "Image Name,PID\napp.exe,\"1\",\"Console\",\"1\",\"5 K\"\n\"a\",\"1\",\"Console\",\"1\"\n",
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Rows that must be skipped are expected as an empty vector, so a partly filled record would
    // fail the case as well.
    EXPECT_EQ(describe(parseProcessList(c.output, "windows")), c.want);
  }
  // The ps format reads nothing from these rows.
  EXPECT_TRUE(parseProcessList(cases[0].output, "linux").empty());
}

using Parser = void (*)(std::string_view, PortMap &);

// Each case pairs a parser with raw text and the complete map it must yield, so an entry too many
// fails like a missing one. The ss address is found with or without the leading Netid column:
// "[::1]:8080" is the fifth field in one case, and the fourth in the others. For lsof the port
// comes from the name column, and the PID "x42" is refused. Linux netstat wants the state as
// "LISTEN" exactly but takes "TCP" for "tcp"; Windows netstat ignores case in both.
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
    // Starts empty for every case; a map shared by the loop would still hold the labels of earlier
    // cases when compared.
    PortMap got;
    // The parser returns nothing and reports through the map, so text with no usable line shows up
    // as a map left empty.
    c.parse(c.output, got);
    EXPECT_EQ(got, c.want);
  }
}

// Parsers may be run one after another into the same map. What it holds is kept, and a label that
// is present already is not repeated: after both lines PID 900 has two labels, not three.
TEST(PortParsers, AddToWhatTheMapHolds) {
  // The label held beforehand is the one the second ss line yields, while the first line brings a
  // new one.
  PortMap ports{{"900", {"tcp/8080"}}};
  parseSsOutput("LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=900,fd=3))\n"
                "LISTEN 0 128 0.0.0.0:8080 0.0.0.0:* users:((\"sshd\",pid=900,fd=4))\n",
                ports);
  EXPECT_EQ(ports, (PortMap{{"900", {"tcp/8080", "tcp/22"}}}));
}

// Sorting works within each PID's list and never moves labels between PIDs. It compares numbers
// first, giving 0, 9, 80, 80 for the second list, and the tie at 80 is settled by the label text,
// so "abc/80" overtakes "tcp/80" although it came later in the input.
TEST(PortMapHelpers, SortAndExtract) {
  PortMap ports{{"1", {"tcp/8080", "tcp/22", "tcp/443"}},
                {"2", {"tcp/80", "abc/80", "nolabel", "tcp/9"}}};
  // Changes the map in place.
  sortPortMap(ports);
  EXPECT_EQ(ports, (PortMap{{"1", {"tcp/22", "tcp/443", "tcp/8080"}},
                            {"2", {"nolabel", "tcp/9", "abc/80", "tcp/80"}}}));

  // Bad labels give 0 and not an error, which is also why "nolabel" sorts to the front above. The
  // rest after the slash must be a number as a whole: "tcp/x80" gives 0, not 80. Twenty nines
  // exceed a 64-bit integer and give 0 too, while "tcp/-5" keeps its sign.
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

// Replaces the tools on the search path by scripts that append to a mark file and print one ss
// line. With these in front, a run for "plan9" must return nothing and leave no mark, and a run
// for "linux" must do both. The changed path affects the whole process, so it is put back before
// the test ends.
TEST(GetListeningPortsByPID, UnknownPlatformRunsNothing) {
  // Stand-ins that would leave a mark first on the search path.
  char tmpl[] = "/tmp/qv-ports-XXXXXX";
  // The trailing X characters are replaced in the array itself, giving each run a directory of its
  // own.
  const std::string dir = ::mkdtemp(tmpl);
  for (const std::string name : {"ss", "lsof", "netstat"}) {
    const std::string path = dir + "/" + name;
    // All three scripts print the same line in the ss format, for port 1 and PID 1, which is where
    // the map expected for Linux comes from. The file is closed when this statement ends, ahead of
    // being made executable.
    std::ofstream(path) << "#!/bin/sh\necho ran >> " << dir << "/mark\n"
                        << "echo 'LISTEN 0 1 0.0.0.0:1 0.0.0.0:* users:((\"x\",pid=1,fd=1))'\n";
    ::chmod(path.c_str(), 0755);
  }
  const char *oldPath = std::getenv("PATH");
  // Holds its own copy, as the next call replaces the value that the pointer refers to.
  const std::string saved = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", (dir + ":" + saved).c_str(), 1);

  EXPECT_TRUE(getListeningPortsByPID("plan9").empty());
  // Only meaningful before the Linux run below, since that one writes the mark.
  EXPECT_NE(::access((dir + "/mark").c_str(), F_OK), 0);
  // The control: the same stand-ins are found for a known platform.
  EXPECT_EQ(getListeningPortsByPID("linux"), (PortMap{{"1", {"tcp/1"}}}));
  EXPECT_EQ(::access((dir + "/mark").c_str(), F_OK), 0);

  ::setenv("PATH", saved.c_str(), 1);
  // Empties the directory first, mark included, or rmdir would refuse to remove it.
  for (const std::string name : {"ss", "lsof", "netstat", "mark"})
    ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

} // namespace
