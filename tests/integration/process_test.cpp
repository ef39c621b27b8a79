// The process list and process kill endpoints of the real binary, first
// with the system's own commands, then with stand-in commands placed first
// on the agent's search path. The stand-ins are shell scripts written by
// the test; the agent itself starts them with an argument list like any
// other command.

#include "agent_harness.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Matches the "tok" that the tests here start the agent with. Requests to /api/health are sent
// without it.
const std::string tokenHeader = "X-QV-Token: tok";

// For plain request and reply pairs. Tests that must send HEAD, hold a body back or drop the
// connection midway build their request themselves and send it over a harness::Connection.
harness::HttpReply call(int port, const std::string &method, const std::string &target,
                        const std::string &body = "") {
  return harness::exchange(port, harness::request(port, method, target, {tokenHeader}, body), 20s);
}

// pid -> the process record, from a 200 reply of the process list.
std::map<std::string, json::object> processesByPID(const harness::HttpReply &reply) {
  // A body that does not parse records a failure here. An object without "processes" gives an
  // empty map with no failure, so callers check the count or look up a PID they need. The PID must
  // be a JSON string: value_to<std::string> throws on a number.
  std::map<std::string, json::object> out;
  boost::system::error_code ec;
  const json::value v = json::parse(reply.body, ec);
  EXPECT_FALSE(ec) << reply.body;
  if (ec || !v.is_object() || !v.as_object().contains("processes"))
    return out;
  // A PID listed twice keeps only its last record, so the size of the map is the number of
  // distinct PIDs.
  for (const auto &p : v.at("processes").as_array())
    out[json::value_to<std::string>(p.at("pid"))] = p.as_object();
  return out;
}

// An absent "ports" and an empty one look the same to callers. The first test therefore checks on
// the raw records that an empty list is never sent.
std::vector<std::string> portsOf(const json::object &process) {
  if (!process.contains("ports"))
    return {};
  return json::value_to<std::vector<std::string>>(process.at("ports"));
}

// A process of this test that listens on a loopback port and sleeps, as a
// developer's server would. It is ended by its PID, here or by the agent.
class Listener {
public:
  // When the constructor returns without a failure, the child is already listening and, if asked
  // to, already ignoring SIGTERM: it does both before it writes its port to the pipe, and the
  // parent blocks in read until then.
  explicit Listener(bool ignoreSigterm) {
    int ready[2];
    // Both ends survive the fork, which the child needs. O_CLOEXEC only keeps them out of programs
    // started by exec.
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      if (ignoreSigterm)
        ::signal(SIGTERM, SIG_IGN);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // The zeroed sin_port stays 0, so bind lets the kernel pick a free port. getsockname then
      // writes the chosen one back into the same struct.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      // Any failure ends the child with _exit, since returning would run the rest of the test a
      // second time in the copied process.
      if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        ::_exit(1);
      const unsigned short port = ntohs(addr.sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port)
        ::_exit(1);
      // pause returns after a caught signal, so it is looped. The child never leaves this block by
      // itself; only a signal that ends it does.
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now. If the child dies before writing, read
    // therefore meets the end of the stream and returns 0, which fails the check instead of
    // hanging.
    unsigned short port = 0;
    EXPECT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    port_ = port;
  }
  // A failed fork leaves pid_ at -1, and kill(-1, ...) would signal every process the user may
  // signal, hence the test for a positive PID. After waitForSignal the kernel may give the number
  // to another process, hence the test of reaped_. A child that was ended but not yet waited for
  // is still a zombie, so the kill does no harm and waitpid collects it.
  ~Listener() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would each kill and reap the same PID.
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  std::string pid() const { return std::to_string(pid_); }
  int port() const { return port_; }
  // With WNOHANG, waitpid returns 0 only for a child that exists and has not ended.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The signal that ended it, after waiting for its end.
  int waitForSignal() {
    // Blocks with no time limit until the child ends. A child that exited by itself, as with
    // _exit(1) after a failed bind, gives -1, which equals no signal number.
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  // Set once waitForSignal has collected the child; from then on the PID no longer belongs to this
  // object.
  bool reaped_ = false;
};

// The exact bytes for a kill command that printed nothing: the reply then has no "output" key. Key
// order and the final newline count, as the tests compare whole bodies.
std::string killBody(const std::string &pid, const std::string &signal) {
  return "{\"status\":\"killed\",\"pid\":\"" + pid + "\",\"signal\":\"" + signal + "\"}\n";
}

TEST(ProcessEndpoints, ListShowsListeningPortsAndKillStopsTheProcess) {
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok");
  Listener server(false);

  const auto list = call(port, "GET", "/api/process/list");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  const json::value v = json::parse(list.body);
  EXPECT_EQ(v.at("os"), "linux");
  EXPECT_EQ(v.at("status"), "success");
  const auto raw = json::value_to<std::string>(v.at("raw"));
  // raw is the untouched ps text, so its first line holds the column titles.
  const std::string header = raw.substr(0, raw.find('\n'));
  EXPECT_NE(header.find("PID USER"), std::string::npos) << header;
  EXPECT_NE(header.find("COMMAND"), std::string::npos) << header;
  auto processes = processesByPID(list);
  ASSERT_TRUE(processes.count(std::to_string(agent.pid())));
  // The agent's entry is only searched for its port. The Listener holds a single listening socket,
  // so its list must match exactly.
  const auto agentPorts = portsOf(processes[std::to_string(agent.pid())]);
  EXPECT_NE(std::find(agentPorts.begin(), agentPorts.end(), "tcp/" + std::to_string(port)),
            agentPorts.end());
  ASSERT_TRUE(processes.count(server.pid()));
  EXPECT_EQ(portsOf(processes[server.pid()]),
            std::vector<std::string>{"tcp/" + std::to_string(server.port())});
  for (const auto &[pid, p] : processes) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(p.contains("ports") && p.at("ports").as_array().empty());
  }

  // The PID goes out as a bare JSON number and comes back as a string.
  const auto killed = call(port, "POST", "/api/process/kill", "{\"pid\": " + server.pid() + "}");
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, killBody(server.pid(), "SIGTERM"));
  // This wait also reaps the child, and the checks below depend on it. Until then the child would
  // be a zombie, which ps still lists and kill still signals successfully, so neither the empty
  // count nor "No such process" would come about.
  EXPECT_EQ(server.waitForSignal(), SIGTERM);
  EXPECT_EQ(processesByPID(call(port, "GET", "/api/process/list")).count(server.pid()), 0u);

  // The process is gone now: kill reports it, and its words reach "output".
  const auto again = call(port, "POST", "/api/process/kill", "{\"pid\": " + server.pid() + "}");
  EXPECT_EQ(again.status, 500);
  const json::value failed = json::parse(again.body);
  EXPECT_EQ(failed.at("status"), "error");
  EXPECT_EQ(json::value_to<std::string>(failed.at("pid")), server.pid());
  EXPECT_EQ(failed.at("signal"), "SIGTERM");
  EXPECT_NE(json::value_to<std::string>(failed.at("output")).find("No such process"),
            std::string::npos);
  // The error gives only how the command ended, while the command's own message goes to "output".
  EXPECT_EQ(failed.at("error"), "exit status 1");

  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(ProcessEndpoints, SigkillEndsAProcessThatIgnoresSigterm) {
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok");
  Listener stubborn(true);

  const auto term = call(port, "POST", "/api/process/kill", "{\"pid\": " + stubborn.pid() + "}");
  EXPECT_EQ(term.body, killBody(stubborn.pid(), "SIGTERM"));
  // kill has returned, so the signal has been delivered, and ignored.
  EXPECT_TRUE(stubborn.running());

  const auto kill = call(port, "POST", "/api/process/kill",
                         "{\"pid\": " + stubborn.pid() + ", \"signal\": \"SIGKILL\"}");
  EXPECT_EQ(kill.status, 200);
  EXPECT_EQ(kill.body, killBody(stubborn.pid(), "SIGKILL"));
  // The signal that ended the child proves that the earlier SIGTERM had no part in it: had that
  // one worked, SIGTERM would be reported here.
  EXPECT_EQ(stubborn.waitForSignal(), SIGKILL);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A directory of stand-in commands; each one notes its name in a log when
// it starts.
class StandIns {
public:
  StandIns() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-standins-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~StandIns() { std::filesystem::remove_all(dir_); }
  StandIns(const StandIns &) = delete;
  StandIns &operator=(const StandIns &) = delete;

  // An empty script removes the command.
  void put(const std::string &name, const std::string &script) {
    // Tests call this again between requests to swap a command while the agent keeps running. The
    // log line comes first in the script, so a command that fails or is killed later has still
    // left its name.
    const std::string path = dir_ + "/" + name;
    // The result of unlink is ignored, so removing a command that was never put is fine.
    if (script.empty()) {
      ::unlink(path.c_str());
      return;
    }
    // The temporary stream closes at the semicolon. The script is then complete and no longer open
    // for writing, which matters because Linux refuses to exec a file that someone holds open for
    // writing.
    std::ofstream(path) << "#!/bin/sh\necho " << name << " >> " << dir_ << "/log\n" << script;
    ::chmod(path.c_str(), 0755);
  }
  std::string log() const {
    // With no log file nothing is copied and the result is an empty string, so "no command ran"
    // needs no special case.
    std::ifstream in(dir_ + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void clearLog() const { ::unlink((dir_ + "/log").c_str()); }
  const std::string &dir() const { return dir_; }

private:
  std::string dir_;
};

// Prints each line with the shell's built-in printf, since the stand-ins'
// search path holds nothing else.
std::string printLines(const std::vector<std::string> &lines) {
  // The shell's printf repeats its format for each argument: {"a", "b"} becomes printf '%s\n' 'a'
  // 'b' and prints two lines. The lines are single-quoted, so double quotes and brackets pass
  // unchanged, but a line must not contain a single quote itself.
  std::string script = "printf '%s\\n'";
  for (const auto &l : lines)
    script += " '" + l + "'";
  return script + "\n";
}

TEST(ProcessEndpoints, KillValidationAndArguments) {
  StandIns bin;
  // Echoes its arguments; for PID 666 it also complains on standard error
  // and fails.
  bin.put("kill", "echo \"kill $*\"\n"
                  "if [ \"$2\" = 666 ]; then echo 'no permission' >&2; exit 1; fi\n");
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok", {}, {"PATH=" + bin.dir()});
  const std::string self = std::to_string(agent.pid());
  // {"pid":77} is 10 bytes, so this is 4086 spaces and the two together fill 4096 bytes exactly.
  // The case with one more space has 4097: the closing brace is cut off, the rest is no valid
  // JSON, and the PID 55 from the query is used.
  const std::string bigPadding(4096 - std::string("{\"pid\":77}").size(), ' ');

  const auto ok = [](const std::string &pid, const std::string &signal,
                     const std::string &argument) {
    return "{\"status\":\"killed\",\"pid\":\"" + pid + "\",\"signal\":\"" + signal +
           "\",\"output\":\"kill " + argument + " " + pid + "\\n\"}\n";
  };
  // An empty pid leaves the key out, as in the replies given when no usable PID was found or the
  // method was refused.
  const auto refused = [](const std::string &pid, const std::string &error) {
    return "{\"status\":\"error\"," + (pid.empty() ? "" : "\"pid\":\"" + pid + "\",") +
           "\"error\":\"" + error + "\"}\n";
  };
  // A thread of the agent besides its first: kill(2) given a thread's id
  // signals the whole process, so it names the agent as much as its PID.
  // The agent accepts connections before it starts its other threads; once
  // it has answered a request, they run.
  ASSERT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/health")).status, 200);
  // Each entry of the task directory is named after a thread id, and the first thread's id equals
  // the PID. Directory order is not fixed, so that one is skipped by name. If no other exists the
  // result is empty and the assertion below stops the test.
  const std::string thread = [&] {
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + self + "/task")) {
      if (entry.path().filename() != self)
        return entry.path().filename().string();
    }
    return std::string();
  }();
  ASSERT_FALSE(thread.empty());
  const std::string invalid = "invalid pid: must be a positive integer within OS pid range";
  const std::string unsupported = "unsupported signal: must be SIGTERM (15) or SIGKILL (9)";

  // The PID is echoed in the form the agent settled on: 4194304 passes while 4194305 is refused,
  // -0.5 is refused as 0, and 1e30 comes back as the lowest 64-bit integer. The query "%2055%20"
  // decodes to " 55 " and is trimmed to 55.
  const struct {
    std::string label, method, query, body;
    int status;
    std::string want;
  } cases[] = {
      {"number, no signal", "POST", "", R"({"pid": 1234})", 200, ok("1234", "SIGTERM", "-15")},
      {"fraction truncated", "POST", "", R"({"pid": 1234.9})", 200, ok("1234", "SIGTERM", "-15")},
      {"string trimmed", "POST", "", R"({"pid": " 1234\t"})", 200, ok("1234", "SIGTERM", "-15")},
      {"body pid true: query", "POST", "?pid=55", R"({"pid": true})", 200,
       ok("55", "SIGTERM", "-15")},
      {"no body: query pid and signal", "POST", "?pid=%2055%20&signal=9", "", 200,
       ok("55", "SIGKILL", "-9")},
      {"body wins over query", "POST", "?pid=55&signal=15", R"({"pid": 77, "signal": "sigkill"})",
       200, ok("77", "SIGKILL", "-9")},
      {"blank body signal: query signal", "POST", "?signal=9", R"({"pid": 77, "signal": "  "})",
       200, ok("77", "SIGKILL", "-9")},
      {"key case ignored", "POST", "", R"({"PID": 31, "Signal": "SigKill"})", 200,
       ok("31", "SIGKILL", "-9")},
      {"numeric signal does not decode", "POST", "", R"({"Pid": 40, "signal": 9})", 200,
       ok("40", "SIGTERM", "-15")},
      {"highest pid", "POST", "", R"({"pid": "4194304"})", 200, ok("4194304", "SIGTERM", "-15")},
      {"plus sign handed on", "POST", "", R"({"pid": "+42"})", 200, ok("+42", "SIGTERM", "-15")},
      {"leading zeros handed on", "POST", "?pid=0042", "", 200, ok("0042", "SIGTERM", "-15")},
      {"body of exactly 4096 bytes", "POST", "?pid=55", bigPadding + R"({"pid":77})", 200,
       ok("77", "SIGTERM", "-15")},
      {"body cut at 4096 bytes", "POST", "?pid=55", bigPadding + R"( {"pid":77})", 200,
       ok("55", "SIGTERM", "-15")},
      {"kill fails, both streams in output", "POST", "", R"({"pid": 666})", 500,
       "{\"status\":\"error\",\"pid\":\"666\",\"signal\":\"SIGTERM\","
       "\"output\":\"kill -15 666\\nno permission\\n\",\"error\":\"exit status 1\"}\n"},
      {"GET refused", "GET", "?pid=5", "", 405, refused("", "Method Not Allowed: use POST")},
      {"PUT refused", "PUT", "", R"({"pid": 5})", 405, refused("", "Method Not Allowed: use POST")},
      {"empty request", "POST", "", "", 400, refused("", "missing pid parameter")},
      {"null and list count as absent", "POST", "", R"({"pid": null, "signal": "9"})", 400,
       refused("", "missing pid parameter")},
      {"list pid", "POST", "", R"({"pid": [12]})", 400, refused("", "missing pid parameter")},
      {"zero", "POST", "", R"({"pid": 0})", 400, refused("0", invalid)},
      {"negative", "POST", "", R"({"pid": -5})", 400, refused("-5", invalid)},
      {"minus half truncates to zero", "POST", "", R"({"pid": -0.5})", 400, refused("0", invalid)},
      {"letters", "POST", "?pid=abc", "", 400, refused("abc", invalid)},
      {"trailing letters", "POST", "", R"({"pid": "12abc"})", 400, refused("12abc", invalid)},
      {"above the pid range", "POST", "", R"({"pid": 4194305})", 400, refused("4194305", invalid)},
      {"beyond 64 bits", "POST", "", R"({"pid": 1e30})", 400,
       refused("-9223372036854775808", invalid)},
      {"init, before the signal check", "POST", "", R"({"pid": 1, "signal": "bogus"})", 400,
       refused("1", "refusing to terminate system init (PID 1)")},
      {"the agent itself", "POST", "", "{\"pid\": " + self + "}", 400,
       refused(self, "refusing to terminate agent process itself")},
      {"a thread of the agent", "POST", "?pid=" + thread, "", 400,
       refused(thread, "refusing to terminate agent process itself")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = call(port, c.method, "/api/process/kill" + c.query, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.want);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // HTTP requires a 405 reply to name the permitted methods in Allow.
    EXPECT_EQ(reply.header("Allow"), c.status == 405 ? "POST" : "");
  }

  // An empty name marks a signal that must be refused. The short form "KILL" and the option form
  // "-9" are among those, while an empty signal means the default, SIGTERM.
  const struct {
    std::string signal, name, argument;
  } signals[] = {
      {"sigkill", "SIGKILL", "-9"},
      {"SigKill", "SIGKILL", "-9"},
      {"9", "SIGKILL", "-9"},
      {"", "SIGTERM", "-15"},
      {"15", "SIGTERM", "-15"},
      {"sigterm", "SIGTERM", "-15"},
      {"KILL", "", ""},
      {"-9", "", ""},
      {"SIGINT", "", ""},
      {"2", "", ""},
      {"SIGHUP", "", ""},
  };
  for (const auto &s : signals) {
    SCOPED_TRACE("signal " + s.signal);
    const auto reply =
        call(port, "POST", "/api/process/kill", R"({"pid": 4321, "signal": ")" + s.signal + "\"}");
    // The refusal carries the PID, since the PID has already been accepted when the signal is
    // checked.
    EXPECT_EQ(reply.body,
              s.name.empty() ? refused("4321", unsupported) : ok("4321", s.name, s.argument));
  }

  // Refusing its own PID left the agent running.
  EXPECT_EQ(harness::exchange(port, harness::request(port, "GET", "/api/health")).status, 200);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// The log without the one line that names the given command, which must
// appear exactly once.
std::string withoutLine(const std::string &log, const std::string &name) {
  const std::string line = name + "\n";
  std::string rest = log;
  const auto at = rest.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  if (at == std::string::npos)
    return rest;
  rest.erase(at, line.size());
  EXPECT_EQ(rest.find(line), std::string::npos) << log;
  return rest;
}

// Must stay equal to what psScript prints, as the test compares it with "raw". The PIDs 100 and
// 200 are the ones the port tables below refer to.
const std::string psOutput = "    PID USER     %CPU %MEM COMMAND\n"
                             "    100 alice     0.0  0.1 node\n"
                             "    200 bob       0.3  1.4 postgres\n";
const std::string psScript =
    printLines({"    PID USER     %CPU %MEM COMMAND", "    100 alice     0.0  0.1 node",
                "    200 bob       0.3  1.4 postgres"});

TEST(ProcessEndpoints, PortDiscoveryFallsBackFromSsToLsofToNetstat) {
  StandIns bin;
  bin.put("ps", psScript);
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok", {}, {"PATH=" + bin.dir()});

  // The same port on IPv4 and IPv6, both held by PID 100. The expected result has tcp/3000 once,
  // so duplicates have to be merged.
  const std::string ss100 =
      printLines({"State Recv-Q Send-Q Local Address:Port Peer Address:Port Process",
                  R"(LISTEN 0 511 0.0.0.0:3000 0.0.0.0:* users:(("node",pid=100,fd=19)))",
                  R"(LISTEN 0 511 [::]:3000 [::]:* users:(("node",pid=100,fd=20)))"});
  // A listening socket with no users column, so no PID can be taken from it. Discovery has to
  // treat such output as nothing found and go on to lsof.
  const std::string ssNoPID = printLines({"LISTEN 0 128 0.0.0.0:2024 0.0.0.0:*"});
  const std::string lsofHeader = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME";
  const std::string lsof200 =
      printLines({lsofHeader, "postgres 200 bob 5u IPv4 1 0t0 TCP 127.0.0.1:5432 (LISTEN)"});
  // Lists 8080 before 22 so that the expected order, tcp/22 then tcp/8080, can only come from
  // sorting.
  const std::string netstat100 =
      printLines({"Proto Recv-Q Send-Q Local Address Foreign Address State PID/Program name",
                  "tcp 0 0 0.0.0.0:8080 0.0.0.0:* LISTEN 100/node",
                  "tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN 100/node"});
  using Ports = std::map<std::string, std::vector<std::string>>;

  // log holds the discovery commands that must have started, in order. An empty ss script removes
  // ss, so it leaves no line there. A failing command loses its rows even if it printed good ones,
  // as with netstat and "exit 2". The slow ss uses exec so that the shell becomes the sleep:
  // killing the one PID ends it, with no child left behind.
  const struct {
    std::string label, ss, lsof, netstat, log;
    Ports want;
  } cases[] = {
      {"ss finds a process: nothing else runs",
       ss100,
       lsof200,
       netstat100,
       "ss\n",
       {{"100", {"tcp/3000"}}}},
      {"ss shows no pid: lsof",
       ssNoPID,
       lsof200,
       netstat100,
       "ss\nlsof\n",
       {{"200", {"tcp/5432"}}}},
      {"ss fails (its rows are dropped), lsof finds nothing: netstat, sorted",
       ss100 + "exit 1\n",
       printLines({lsofHeader}),
       netstat100,
       "ss\nlsof\nnetstat\n",
       {{"100", {"tcp/22", "tcp/8080"}}}},
      {"ss absent: lsof", "", lsof200, netstat100, "lsof\n", {{"200", {"tcp/5432"}}}},
      {"nothing anywhere: no ports",
       ssNoPID,
       "exit 1\n",
       netstat100 + "exit 2\n",
       "ss\nlsof\nnetstat\n",
       {}},
      {"one shared deadline: after a slow ss nothing else starts",
       "exec /bin/sleep 10\n",
       lsof200,
       netstat100,
       "ss\n",
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    bin.put("ss", c.ss);
    bin.put("lsof", c.lsof);
    bin.put("netstat", c.netstat);
    // Cleared just before the request so that the log covers this case alone.
    bin.clearLog();
    const auto reply = call(port, "GET", "/api/process/list");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // ps runs beside the discovery, so only the discovery's own order is
    // fixed.
    EXPECT_EQ(withoutLine(bin.log(), "ps"), c.log);
    const json::value v = json::parse(reply.body);
    EXPECT_EQ(json::value_to<std::string>(v.at("raw")), psOutput);
    auto processes = processesByPID(reply);
    // Both processes must be listed whatever became of the port discovery.
    ASSERT_EQ(processes.size(), 2u);
    Ports got;
    for (const auto &[pid, p] : processes) {
      // Processes without ports are left out, so an expected {} means that no process has any.
      if (const auto ports = portsOf(p); !ports.empty())
        got[pid] = ports;
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// ps finishes only once ss has started: run one after the other, the
// listing would fail with ps's own exit status.
TEST(ProcessEndpoints, ListingAndPortDiscoveryRunAtOnce) {
  StandIns bin;
  const std::string started = bin.dir() + "/ss.started";
  // The redirection of ":" creates the marker file with the shell alone, before ss prints
  // anything.
  bin.put("ss", ": > " + started + "\n" +
                    printLines(
                        {"State Recv-Q Send-Q Local Address:Port Peer Address:Port Process",
                         R"(LISTEN 0 511 0.0.0.0:3000 0.0.0.0:* users:(("node",pid=100,fd=19)))"}));
  bin.put("ps", "i=0\nwhile [ ! -e " + started + " ]; do\n  i=$((i + 1))\n" +
                    "  [ $i -gt 400 ] && exit 3\n  /bin/sleep 0.01\ndone\n" + psScript);
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok", {}, {"PATH=" + bin.dir()});
  const auto reply = call(port, "GET", "/api/process/list");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(portsOf(processesByPID(reply).at("100")), std::vector<std::string>{"tcp/3000"});
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(ProcessEndpoints, ListRefusalsAndPsFailures) {
  StandIns bin;
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok", {}, {"PATH=" + bin.dir()});

  // A wrong method is refused before any command runs.
  bin.put("ps", psScript);
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto reply = call(port, method, "/api/process/list");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Method Not Allowed\n");
  }
  // A HEAD reply has no body even when its headers announce one, so it is read from a Connection
  // of its own and not through call().
  harness::Connection head(port);
  head.send(harness::request(port, "HEAD", "/api/process/list", {tokenHeader}));
  EXPECT_EQ(head.read(true).status, 405);
  // ps was in place and would have logged its start, so an empty log shows that none of the four
  // refused methods reached it.
  EXPECT_EQ(bin.log(), "");

  // The error text is compared inside the raw JSON, so the quotes around ps appear there with
  // their backslashes. The failing ps prints a full listing first: its exit status alone must turn
  // the reply into an error.
  const struct {
    std::string label, ps, error;
  } cases[] = {
      {"ps missing", "", "exec: \\\"ps\\\": executable file not found in $PATH"},
      {"ps fails", psScript + "exit 2\n", "exit status 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    bin.put("ps", c.ps);
    bin.clearLog();
    const auto reply = call(port, "GET", "/api/process/list");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, "{\"error\":\"Failed to inspect processes: " + c.error + "\"}\n");
    EXPECT_EQ(bin.log(), c.ps.empty() ? "" : "ps\n");
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A launcher may leave SIGCHLD ignored, and exec keeps that: the kernel then
// reaps every child as it exits, before the agent can read how it ended.
// bash passes an ignored SIGCHLD on to what it execs.
TEST(ProcessEndpoints, CommandsRunWhenStartedWithChildExitsIgnored) {
  StandIns bin;
  bin.put("ps", psScript);
  bin.put("kill", "echo \"kill $*\"\n");
  const int port = harness::freePort();
  // bash takes the first word after its script as $0 and the rest as $@, so the script execs the
  // agent's own command line. exec also keeps the PID, so the agent is the process that was
  // started and not a child of bash.
  harness::Agent agent({"-port", std::to_string(port), "-token", "tok"}, {"PATH=" + bin.dir()},
                       port, true, {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""});

  const auto list = call(port, "GET", "/api/process/list");
  EXPECT_EQ(list.status, 200) << list.body;
  // The two records come from psScript. If the exit status of ps were lost, the listing would be
  // an error instead.
  EXPECT_EQ(processesByPID(list).size(), 2u);
  const auto killed = call(port, "POST", "/api/process/kill", R"({"pid": 4321})");
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "{\"status\":\"killed\",\"pid\":\"4321\",\"signal\":\"SIGTERM\","
                         "\"output\":\"kill -15 4321\\n\"}\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST(ProcessEndpoints, AbandonedListStopsPs) {
  StandIns bin;
  const std::string pidPath = bin.dir() + "/ps.pid";
  // $$ is the shell's PID and exec keeps it, so the file names the sleep that the agent has to
  // kill.
  bin.put("ps", "echo $$ > " + pidPath + "\nexec /bin/sleep 30\n");
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok", {}, {"PATH=" + bin.dir()});
  // The listing reads no body, so bytes of one that came after the head are
  // still unread before the client's end of stream when it goes away.
  const struct {
    std::string label, head, later;
  } cases[] = {
      {"no body", harness::request(port, "GET", "/api/process/list", {tokenHeader}), ""},
      {"a body sent after the head",
       harness::request(port, "GET", "/api/process/list", {tokenHeader, "Content-Length: 10"}),
       "0123456789"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the second case would find the first one's file and go on before its own ps had
    // started.
    std::filesystem::remove(pidPath);
    {
      harness::Connection client(port);
      client.send(c.head);
      const auto until = Clock::now() + 10s;
      while (!std::filesystem::exists(pidPath) && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
      if (!c.later.empty()) {
        client.send(c.later);
        // Gives the late bytes time to reach the agent before the connection closes, so that they
        // lie ahead of the end of the stream.
        std::this_thread::sleep_for(100ms);
      }
    } // the client goes away while ps runs
    std::ifstream pidFile(pidPath);
    pid_t ps = 0;
    ASSERT_TRUE(pidFile >> ps);
    // Well before the 5-second deadline, the agent has killed and reaped it.
    const auto until = Clock::now() + 4s;
    // Signal 0 sends nothing and only tests that the PID exists. A zombie still exists, so the
    // loop ends early only once the process has been reaped as well as killed.
    while (::kill(ps, 0) == 0 && Clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(ps, 0), 0) << "ps still running";
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A handler that reads no body, or only its first bytes, starts its command
// without waiting for the rest of a body that is still coming.
TEST(ProcessEndpoints, CommandsDoNotWaitForABodyTheyNeverRead) {
  StandIns bin;
  bin.put("ps", ": > " + bin.dir() + "/ps.ran\n" + psScript);
  bin.put("kill",
          ": > " + bin.dir() + "/kill.ran\necho \"kill $*\" > " + bin.dir() + "/kill.args\n");
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok", {}, {"PATH=" + bin.dir()});
  // 13 bytes of JSON and 5000 spaces make 5013, more than the 4096 the handler reads. It has all
  // it will use, although the announced 100000 never arrive.
  const std::string killStart = "{\"pid\": 4321}" + std::string(5000, ' ');

  const struct {
    std::string label, method, path, announced, sent, command;
  } cases[] = {
      {"listing, 10 of 100 bytes sent", "GET", "/api/process/list", "100", "0123456789", "ps"},
      {"kill, past its 4096 bytes of 100000 sent", "POST", "/api/process/kill", "100000", killStart,
       "kill"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string ran = bin.dir() + "/" + c.command + ".ran";
    // Lives until the end of the iteration, so the agent sees a slow client and not one that has
    // gone away.
    harness::Connection client(port);
    client.send(
        harness::request(port, c.method, c.path, {tokenHeader, "Content-Length: " + c.announced}) +
        c.sent);
    // The rest of the body never comes; the read deadline is 15 s away.
    const auto until = Clock::now() + 5s;
    while (!std::filesystem::exists(ran) && Clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(ran)) << c.command << " waited for the body";
  }
  // Shows that the PID was taken from the part of the body that did arrive.
  std::ifstream args(bin.dir() + "/kill.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "kill -15 4321");
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// Unlike the listing, a stop request that was sent is carried out even when
// its caller goes away: the command is held to its own deadline only.
TEST(ProcessEndpoints, KillOutlivesItsCaller) {
  StandIns bin;
  const std::string started = bin.dir() + "/kill.started", done = bin.dir() + "/kill.done";
  // The second between the two markers is when the caller leaves. Had the command been stopped
  // along with it, the done file would never be created.
  bin.put("kill", ": > " + started + "\n/bin/sleep 1\n: > " + done + "\n");
  const int port = harness::freePort();
  auto agent = harness::startAgent(port, "tok", {}, {"PATH=" + bin.dir()});
  {
    harness::Connection client(port);
    client.send(
        harness::request(port, "POST", "/api/process/kill", {tokenHeader}, "{\"pid\": 4321}"));
    const auto until = Clock::now() + 10s;
    while (!std::filesystem::exists(started) && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
    // Checked while the client is still connected: leaving before the command has started would
    // test something else.
    ASSERT_TRUE(std::filesystem::exists(started));
  } // the client goes away while kill runs
  // Ample for the 1-second sleep in the script.
  const auto until = Clock::now() + 4s;
  while (!std::filesystem::exists(done) && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(done)) << "kill was stopped with its caller";
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

} // namespace
