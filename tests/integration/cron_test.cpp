// The cron endpoints through the real binary: against the real crontab
// command in a private crontab spool, and against stand-in crontab scripts
// placed on the agent's search path for the failures and the slow cases.

#include "agent_harness.hpp"
#include "platform/child.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::Agent;
using harness::HttpReply;

const std::string token = "cron-tok";
const std::string tokenHeader = "X-QV-Token: " + token;

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/qv-cron-XXXXXX";
    const char *made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A stand-in crontab: a shell script that sees only absolute paths, since
// the agent's search path then holds nothing but the stand-in's folder.
void writeStandIn(const TempDir &dir, const std::string &body) {
  writeFile(dir.file("crontab"), "#!/bin/sh\n" + body, 0755);
}

// A stand-in whose "crontab -l" runs listing and whose "crontab -" keeps
// what it is given in the file "written", then runs afterWrite.
void writeEditingStandIn(const TempDir &dir, const std::string &listing,
                         const std::string &afterWrite = "", const std::string &before = "") {
  writeStandIn(dir, before + "case \"$1\" in\n  -l) " + listing + " ;;\n  -) /bin/cat > " +
                        dir.file("written") + afterWrite + " ;;\nesac\n");
}

HttpReply send(int port, const std::string &method, const std::string &target,
               const std::string &body = "") {
  return harness::exchange(port, harness::request(port, method, target, {tokenHeader}, body));
}

std::string errorBody(const std::string &message) {
  return "{\"error\":\"" + message + "\",\"status\":\"error\"}\n";
}

// The real crontab keeps crontabs in this folder (Debian's cron). The agent
// runs as itself, but in a mount namespace of its own where a fresh folder
// stands in for it, so the crontab of the user running the tests is never
// read or written, and tests running side by side do not meet.
const std::string spoolDir = "/var/spool/cron/crontabs";

std::vector<std::string> inPrivateSpool(const std::string &spool, std::vector<std::string> argv) {
  std::vector<std::string> launcher{"/usr/bin/unshare",
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    "mount --bind \"$0\" " + spoolDir + " && exec \"$@\"",
                                    spool};
  launcher.insert(launcher.end(), argv.begin(), argv.end());
  return launcher;
}

// The crontab of the user running the tests, as listed outside any
// namespace: its text, or the command's complaint when there is none.
std::string outsideCrontab() {
  platform::ChildRequest request;
  request.argv = {"/usr/bin/crontab", "-l"};
  const auto r = platform::runChild(request);
  return r.ok() ? r->out + r->err + r->failureText() : r.error();
}

struct RealCrontab {
  TempDir spool;
  // Proof that the agent's crontab edits stayed in the private spool.
  const std::string outside = outsideCrontab();
  ~RealCrontab() { EXPECT_EQ(outsideCrontab(), outside); }

  // The crontab as the real command lists it; nullopt when there is none.
  std::optional<std::string> list() const {
    platform::ChildRequest request;
    request.argv = inPrivateSpool(spool.path(), {"/usr/bin/crontab", "-l"});
    const auto r = platform::runChild(request);
    EXPECT_TRUE(r.ok());
    if (!r.ok())
      return std::nullopt;
    if (r->succeeded())
      return r->out;
    EXPECT_NE(r->err.find("no crontab for"), std::string::npos) << r->err;
    return std::nullopt;
  }

  void install(const std::string &text) const {
    platform::ChildRequest request;
    request.argv = inPrivateSpool(spool.path(), {"/usr/bin/crontab", "-"});
    request.input = text;
    const auto r = platform::runChild(request);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->succeeded()) << r->err;
  }

  Agent start(int port) const {
    return Agent({"-port", std::to_string(port), "-token", token}, {}, port, true,
                 inPrivateSpool(spool.path(), {}));
  }
};

#define SKIP_UNLESS_ROOT()                                                                         \
  if (::geteuid() != 0)                                                                            \
  GTEST_SKIP() << "a private crontab spool needs root (mount namespace)"

TEST(CronEndpoints, RealCrontabRoundTrip) {
  SKIP_UNLESS_ROOT();
  RealCrontab crontab;
  const int port = harness::freePort();
  Agent agent = crontab.start(port);

  // A user without a crontab.
  HttpReply r = send(port, "GET", "/api/cron/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"success\",\"os\":\"linux\",\"raw\":\"\",\"jobs\":[]}\n");
  r = send(port, "POST", "/api/cron/delete", "{\"id\":\"line_1\"}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("cron job not found with id: line_1"));
  EXPECT_EQ(crontab.list(), std::nullopt);

  // The first save creates the crontab; deleting its only entry removes it.
  r = send(port, "POST", "/api/cron/save",
           R"({"id":"line_7","schedule":"@daily","command":"/bin/true","enabled":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"job\":{\"id\":\"line_1\",\"schedule\":\"@daily\",\"command\":\"/bin/"
            "true\",\"enabled\":true,\"raw\":\"@daily /bin/true\"},\"status\":\"success\"}\n");
  EXPECT_EQ(crontab.list(), "@daily /bin/true\n");
  r = send(port, "POST", "/api/cron/delete", "{\"id\":\"line_1\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"line_1\",\"status\":\"success\"}\n");
  EXPECT_EQ(crontab.list(), std::nullopt);

  const std::string seed = "SHELL=/bin/sh\n"
                           "MAILTO=\"\"\n"
                           "\n"
                           "# nightly jobs\n"
                           "30 2 * * 1-5 /usr/local/bin/backup --full # weekday backup\n"
                           "#*/15 * * * * /opt/sync/run\n"
                           "@reboot   /usr/bin/startup\n"
                           "\n";
  crontab.install(seed);
  r = send(port, "GET", "/api/cron/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      "{\"status\":\"success\",\"os\":\"linux\",\"raw\":\"SHELL=/bin/sh\\nMAILTO=\\\"\\\"\\n\\n#"
      " nightly jobs\\n30 2 * * 1-5 /usr/local/bin/backup --full # weekday backup\\n#*/15 * "
      "* * * /opt/sync/run\\n@reboot   /usr/bin/startup\\n\\n\",\"jobs\":["
      "{\"id\":\"line_5\",\"schedule\":\"30 2 * * 1-5\",\"command\":\"/usr/local/bin/backup "
      "--full\",\"comment\":\"weekday backup\",\"enabled\":true,\"raw\":\"30 2 * * 1-5 "
      "/usr/local/bin/backup --full # weekday backup\"},"
      "{\"id\":\"line_6\",\"schedule\":\"*/15 * * * *\",\"command\":\"/opt/sync/"
      "run\",\"enabled\":false,\"raw\":\"#*/15 * * * * /opt/sync/run\"},"
      "{\"id\":\"line_7\",\"schedule\":\"@reboot\",\"command\":\"/usr/bin/"
      "startup\",\"enabled\":true,\"raw\":\"@reboot   /usr/bin/startup\"}]}\n");

  // Each step: a request, its reply, and the crontab afterwards. Every line
  // a step does not name must stay exactly as it was.
  const std::string backupOn = "30 2 * * 1-5 /usr/local/bin/backup --full # weekday backup\n";
  const std::string head = "SHELL=/bin/sh\nMAILTO=\"\"\n\n# nightly jobs\n";
  const struct {
    std::string label, target, body;
    int status;
    std::string reply, crontab;
  } steps[] = {
      {"enable the disabled entry with a comment", "/api/cron/save",
       R"({"id":"line_6","schedule":"*/15 * * * *","command":"/opt/sync/run","comment":"sync","enabled":true})",
       200,
       "{\"job\":{\"id\":\"line_6\",\"schedule\":\"*/15 * * * *\",\"command\":\"/opt/sync/"
       "run\",\"comment\":\"sync\",\"enabled\":true,\"raw\":\"*/15 * * * * /opt/sync/run # "
       "sync\"},\"status\":\"success\"}\n",
       head + backupOn + "*/15 * * * * /opt/sync/run # sync\n@reboot   /usr/bin/startup\n\n"},
      {"turn an entry off (no enabled member)", "/api/cron/save",
       R"({"id":"line_5","schedule":"30 2 * * 1-5","command":"/usr/local/bin/backup --full","comment":"weekday backup"})",
       200,
       "{\"job\":{\"id\":\"line_5\",\"schedule\":\"30 2 * * 1-5\",\"command\":\"/usr/local/bin/"
       "backup --full\",\"comment\":\"weekday backup\",\"enabled\":false,\"raw\":\"# 30 2 * * "
       "1-5 /usr/local/bin/backup --full # weekday backup\"},\"status\":\"success\"}\n",
       head + "# " + backupOn +
           "*/15 * * * * /opt/sync/run # sync\n@reboot   /usr/bin/startup\n\n"},
      {"turn it on again", "/api/cron/save",
       R"({"id":"line_5","schedule":"30 2 * * 1-5","command":"/usr/local/bin/backup --full","comment":"weekday backup","enabled":true})",
       200,
       "{\"job\":{\"id\":\"line_5\",\"schedule\":\"30 2 * * 1-5\",\"command\":\"/usr/local/bin/"
       "backup --full\",\"comment\":\"weekday backup\",\"enabled\":true,\"raw\":\"30 2 * * 1-5 "
       "/usr/local/bin/backup --full # weekday backup\"},\"status\":\"success\"}\n",
       head + backupOn + "*/15 * * * * /opt/sync/run # sync\n@reboot   /usr/bin/startup\n\n"},
      {"a new entry is appended after the blank lines go", "/api/cron/save",
       R"({"schedule":"0 * * * *","command":"date","enabled":true})", 200,
       "{\"job\":{\"id\":\"line_8\",\"schedule\":\"0 * * * *\",\"command\":\"date\","
       "\"enabled\":true,\"raw\":\"0 * * * * date\"},\"status\":\"success\"}\n",
       head + backupOn +
           "*/15 * * * * /opt/sync/run # sync\n@reboot   /usr/bin/startup\n0 * * * * date\n"},
      {"delete renumbers the entries below", "/api/cron/delete", R"({"id":"line_7"})", 200,
       "{\"id\":\"line_7\",\"status\":\"success\"}\n",
       head + backupOn + "*/15 * * * * /opt/sync/run # sync\n0 * * * * date\n"},
      {"delete by query parameter", "/api/cron/delete?id=line_7", "", 200,
       "{\"id\":\"line_7\",\"status\":\"success\"}\n",
       head + backupOn + "*/15 * * * * /opt/sync/run # sync\n"},
      {"a refused save writes nothing", "/api/cron/save",
       R"({"schedule":"* * * * * *","command":"date","enabled":true})", 400,
       errorBody("invalid cron schedule expression"),
       head + backupOn + "*/15 * * * * /opt/sync/run # sync\n"},
      {"deleting the last entries keeps the other lines", "/api/cron/delete", R"({"id":"line_5"})",
       200, "{\"id\":\"line_5\",\"status\":\"success\"}\n",
       head + "*/15 * * * * /opt/sync/run # sync\n"},
      {"", "/api/cron/delete", R"({"id":"line_5"})", 200,
       "{\"id\":\"line_5\",\"status\":\"success\"}\n",
       "SHELL=/bin/sh\nMAILTO=\"\"\n\n# nightly jobs\n"},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.label);
    r = send(port, "POST", s.target, s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.reply);
    EXPECT_EQ(crontab.list(), s.crontab);
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_EQ(agent.err(), "");
}

TEST(CronEndpoints, ConcurrentSavesLoseNothing) {
  SKIP_UNLESS_ROOT();
  RealCrontab crontab;
  crontab.install("# kept\n");
  const int port = harness::freePort();
  Agent agent = crontab.start(port);

  constexpr int saves = 16;
  std::vector<int> statuses(saves, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < saves; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = send(port, "POST", "/api/cron/save",
                         R"({"schedule":"@hourly","command":"echo job-)" + std::to_string(i) +
                             R"(","enabled":true})")
                        .status;
    });
  }
  for (auto &c : clients)
    c.join();
  for (int i = 0; i < saves; ++i)
    EXPECT_EQ(statuses[i], 200) << "save " << i;

  const auto text = crontab.list();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("# kept\n", 0), 0u) << *text;
  for (int i = 0; i < saves; ++i) {
    const std::string line = "\n@hourly echo job-" + std::to_string(i) + "\n";
    EXPECT_NE(text->find(line), std::string::npos) << "lost: " << line << " in\n" << *text;
  }
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), saves + 1) << *text;
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// Request checks, the order of identifier sources, and how many times the
// command runs, against a stand-in that logs its calls and records what it
// was asked to install.
TEST(CronEndpoints, RequestHandlingWithStandIn) {
  TempDir dir;
  writeEditingStandIn(dir, "printf '0 1 * * * a\\n0 2 * * * b\\n0 3 * * * c\\n'", "",
                      "echo \"$*\" >> " + dir.file("log") + "\n");
  const int port = harness::freePort();
  Agent agent = harness::startAgent(port, token, {}, {"PATH=" + dir.path()});

  const std::string saved = "-l\n-\n";
  const std::string text = "0 1 * * * a\n0 2 * * * b\n0 3 * * * c\n";
  const std::string notAllowed = "Method Not Allowed\n";
  const std::string pastLimit(1 << 20, 'x');
  const struct {
    std::string method, target, body;
    int status;
    std::string reply, log, written;
  } cases[] = {
      {"GET", "/api/cron/save", "", 405, notAllowed, "", ""},
      {"GET", "/api/cron/delete?id=line_1", "", 405, notAllowed, "", ""},
      {"POST", "/api/cron/list", "", 405, notAllowed, "", ""},
      {"HEAD", "/api/cron/list", "", 405, "", "", ""},
      {"POST", "/api/cron/save", "", 400, errorBody("invalid JSON body: EOF"), "", ""},
      {"POST", "/api/cron/save", R"({"schedule":"@daily","command":"x","enabled":"yes"})", 400,
       errorBody("invalid JSON body: cannot decode string into field \\\"enabled\\\" of type bool"),
       "", ""},
      {"POST", "/api/cron/save", R"({"schedule":"61 * * * *","command":"x"})", 400,
       errorBody("invalid cron schedule expression"), "", ""},
      {"POST", "/api/cron/save", R"({"schedule":"@daily","command":" "})", 400,
       errorBody("command cannot be empty"), "", ""},
      {"POST", "/api/cron/save", R"({"schedule":"@daily","command":"a\nb"})", 400,
       errorBody("command cannot contain newline or null characters"), "", ""},
      {"POST", "/api/cron/save", R"({"schedule":"@daily","command":"a","comment":"x\u0000"})", 400,
       errorBody("comment cannot contain newline or null characters"), "", ""},
      {"POST", "/api/cron/delete", R"({"id":"line_3\n"})", 400, errorBody("invalid id parameter"),
       "", ""},
      {"POST", "/api/cron/delete?id=line_3%0A", "", 400, errorBody("invalid id parameter"), "", ""},
      {"POST", "/api/cron/delete?id=line_2", R"({"id":"   "})", 400,
       errorBody("missing id parameter"), "", ""},
      {"POST", "/api/cron/delete", "", 400, errorBody("missing id parameter"), "", ""},
      {"POST", "/api/cron/delete?id=%20%09", "", 400, errorBody("missing id parameter"), "", ""},
      // Past the checks: one read, then one write.
      {"POST", "/api/cron/save", R"({"schedule":"@daily","command":"x"})", 200,
       "{\"job\":{\"id\":\"line_4\",\"schedule\":\"@daily\",\"command\":\"x\",\"enabled\":false,"
       "\"raw\":\"# @daily x\"},\"status\":\"success\"}\n",
       saved, text + "# @daily x\n"},
      {"POST", "/api/cron/save",
       R"({"id":"line_2","schedule":"*/5 * * * *","command":"echo hi # there","enabled":true})",
       200,
       "{\"job\":{\"id\":\"line_2\",\"schedule\":\"*/5 * * * *\",\"command\":\"echo "
       "hi\",\"comment\":\"there\",\"enabled\":true,\"raw\":\"*/5 * * * * echo hi # "
       "there\"},\"status\":\"success\"}\n",
       saved, "0 1 * * * a\n*/5 * * * * echo hi # there\n0 3 * * * c\n"},
      {"POST", "/api/cron/save",
       R"({"id":"line_02","schedule":"@daily","command":"z","enabled":true})", 200,
       "{\"job\":{\"id\":\"line_3\",\"schedule\":\"0 3 * * *\",\"command\":\"c\",\"enabled\":"
       "true,\"raw\":\"0 3 * * * c\"},\"status\":\"success\"}\n",
       saved, "0 1 * * * a\n@daily z\n0 3 * * * c\n"},
      {"POST", "/api/cron/save",
       R"({"id":"line_9","schedule":"@daily","command":"z","enabled":true})", 200,
       "{\"job\":{\"id\":\"line_4\",\"schedule\":\"@daily\",\"command\":\"z\",\"enabled\":true,"
       "\"raw\":\"@daily z\"},\"status\":\"success\"}\n",
       saved, text + "@daily z\n"},
      {"POST", "/api/cron/delete?id=line_3", R"({"id":"line_2"})", 200,
       "{\"id\":\"line_2\",\"status\":\"success\"}\n", saved, "0 1 * * * a\n0 3 * * * c\n"},
      {"POST", "/api/cron/delete?id=line_3", "not json", 200,
       "{\"id\":\"line_3\",\"status\":\"success\"}\n", saved, "0 1 * * * a\n0 2 * * * b\n"},
      {"POST", "/api/cron/delete?id=line_1", R"({"id":""})", 200,
       "{\"id\":\"line_1\",\"status\":\"success\"}\n", saved, "0 2 * * * b\n0 3 * * * c\n"},
      {"POST", "/api/cron/delete?id=line_1", R"({"id":5})", 200,
       "{\"id\":\"line_1\",\"status\":\"success\"}\n", saved, "0 2 * * * b\n0 3 * * * c\n"},
      {"POST", "/api/cron/delete", "{\"id\":\" line_2\\t\"}", 200,
       "{\"id\":\"line_2\",\"status\":\"success\"}\n", saved, "0 1 * * * a\n0 3 * * * c\n"},
      {"POST", "/api/cron/delete?id=line_02", "", 404,
       errorBody("cron job not found with id: line_02"), "-l\n", ""},
      {"POST", "/api/cron/delete?id=line_9", "", 404,
       errorBody("cron job not found with id: line_9"), "-l\n", ""},
      // A body whose value runs past the read limit is refused before the
      // crontab is read: the entry it names is never seen, and the query's
      // identifier may name another one.
      {"POST", "/api/cron/save",
       R"({"schedule":"@daily","command":"x","pad":")" + pastLimit + "\"}", 400,
       errorBody("invalid JSON body: request body too large"), "", ""},
      {"POST", "/api/cron/delete?id=line_1", R"({"id":"line_2","pad":")" + pastLimit + "\"}", 400,
       errorBody("invalid JSON body: request body too large"), "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    std::filesystem::remove(dir.file("log"));
    std::filesystem::remove(dir.file("written"));
    const HttpReply r = send(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header("Content-Type"),
              c.status == 405 ? "text/plain; charset=utf-8" : "application/json");
    EXPECT_EQ(readFile(dir.file("log")), c.log);
    EXPECT_EQ(readFile(dir.file("written")), c.written);
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// What the agent makes of a crontab command that is missing, refuses or
// fails. The stand-in is rewritten for each case; one agent serves them all.
TEST(CronEndpoints, CrontabFailures) {
  TempDir dir;
  const int port = harness::freePort();
  Agent agent = harness::startAgent(port, token, {}, {"PATH=" + dir.path()});

  const std::string oneEntry = "printf '0 1 * * * a\\n'";
  const std::string missing = "exec: \\\"crontab\\\": executable file not found in $PATH: ";
  const struct {
    std::string label, standIn; // empty: no crontab on the search path
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"missing command: list", "", "GET", "/api/cron/list", "", 500,
       errorBody("crontab -l failed: " + missing)},
      {"missing command: save", "", "POST", "/api/cron/save",
       R"({"schedule":"@daily","command":"x"})", 500, errorBody("crontab -l failed: " + missing)},
      {"missing command: delete", "", "POST", "/api/cron/delete?id=line_1", "", 500,
       errorBody("crontab -l failed: " + missing)},
      {"list fails", "echo 'crontab: cannot open spool' >&2; echo partial; exit 3", "GET",
       "/api/cron/list", "", 500,
       errorBody("crontab -l failed: exit status 3: crontab: cannot open spool\\n")},
      {"list killed", "kill -9 $$", "GET", "/api/cron/list", "", 500,
       errorBody("crontab -l failed: signal: killed: ")},
      // A listing ended by a signal printed only part of the crontab: a line
      // of it that says "no crontab for" must not make the crontab empty,
      // or the save would write the one new entry over all the others.
      {"list killed after a line saying no crontab for",
       "case \"$1\" in -l) echo '# no crontab for the build user'; echo '0 1 * * * a'; kill -9 "
       "$$ ;; -) /bin/cat > " +
           dir.file("written") + " ;; esac",
       "GET", "/api/cron/list", "", 500, errorBody("crontab -l failed: signal: killed: ")},
      {"save over a list killed after a line saying no crontab for",
       "case \"$1\" in -l) echo '# no crontab for the build user'; echo '0 1 * * * a'; kill -9 "
       "$$ ;; -) /bin/cat > " +
           dir.file("written") + " ;; esac",
       "POST", "/api/cron/save", R"({"schedule":"@daily","command":"x"})", 500,
       errorBody("crontab -l failed: signal: killed: ")},
      {"no crontab, any letter case, on standard output", "echo 'No Crontab For someone'; exit 1",
       "GET", "/api/cron/list", "", 200,
       "{\"status\":\"success\",\"os\":\"linux\",\"raw\":\"\",\"jobs\":[]}\n"},
      {"raw text is passed on unchanged", "printf ' 0 1 * * * a\\r\\n\\n'", "GET", "/api/cron/list",
       "", 200,
       "{\"status\":\"success\",\"os\":\"linux\",\"raw\":\" 0 1 * * * a\\r\\n\\n\",\"jobs\":[{"
       "\"id\":\"line_1\",\"schedule\":\"0 1 * * *\",\"command\":\"a\",\"enabled\":true,\"raw\":"
       "\" 0 1 * * * a\\r\"}]}\n"},
      {"refused write",
       "case \"$1\" in -l) " + oneEntry +
           " ;; -) /bin/cat >/dev/null; echo ignored; printf '\"-\":0: bad minute\\nerrors in "
           "crontab file, can'\\''t install.\\n' >&2; exit 1 ;; esac",
       "POST", "/api/cron/save", R"({"schedule":"@daily","command":"x"})", 500,
       errorBody("crontab write failed: exit status 1: \\\"-\\\":0: bad minute\\nerrors in "
                 "crontab file, can't install.\\n")},
      {"failing removal is reported",
       "case \"$1\" in -l) " + oneEntry +
           " ;; -r) echo 'crontab: cannot unlink: Permission denied' >&2; exit 1 ;; esac",
       "POST", "/api/cron/delete?id=line_1", "", 500,
       errorBody("crontab write failed: exit status 1: crontab: cannot unlink: Permission "
                 "denied\\n")},
      {"removal of a crontab already gone succeeds",
       "case \"$1\" in -l) " + oneEntry +
           " ;; -r) echo 'no crontab for someone' >&2; exit 1 ;; esac",
       "POST", "/api/cron/delete?id=line_1", "", 200,
       "{\"id\":\"line_1\",\"status\":\"success\"}\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(dir.file("crontab"));
    if (!c.standIn.empty())
      writeStandIn(dir, c.standIn + "\n");
    std::filesystem::remove(dir.file("written"));
    const HttpReply r = send(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (c.status != 200) {
      EXPECT_FALSE(std::filesystem::exists(dir.file("written"))) << readFile(dir.file("written"));
    }
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A crontab that hangs: each call is killed at its deadline and reported,
// and edits queued behind it give up on the lock with a 503 instead of
// writing later, unreported. Every caller gets its answer.
TEST(CronEndpoints, SlowCrontabEveryEditIsReported) {
  TempDir dir;
  writeEditingStandIn(dir, "echo '0 1 * * * a'", "; exec /bin/sleep 12");
  const int port = harness::freePort();
  Agent agent = harness::startAgent(port, token, {}, {"PATH=" + dir.path()});

  std::vector<std::unique_ptr<harness::Connection>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::make_unique<harness::Connection>(port));
    callers.back()->send(
        harness::request(port, "POST", "/api/cron/save", {tokenHeader},
                         R"({"schedule":"@daily","command":"x)" + std::to_string(i) + "\"}"));
  }
  std::map<int, std::vector<std::string>> replies;
  for (auto &caller : callers) {
    const HttpReply r = caller->read(false, 30s);
    EXPECT_TRUE(r.complete);
    replies[r.status].push_back(r.body);
  }
  ASSERT_EQ(replies[500].size(), 1u);
  EXPECT_EQ(replies[500][0], errorBody("crontab write failed: killed at the 10s deadline: "));
  ASSERT_EQ(replies[503].size(), 2u);
  for (const auto &body : replies[503])
    EXPECT_EQ(body,
              errorBody("agent busy: another crontab edit is still running; nothing was changed"));
  // Only the edit that got the lock reached the command.
  const std::string written = readFile(dir.file("written"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  EXPECT_EQ(written.rfind("0 1 * * * a\n# @daily x", 0), 0u) << written;
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A listing stopped at its deadline printed only part of the crontab, so
// nothing it printed, not even "no crontab for" in a comment, means that
// there is none: the list and the save fail instead of taking the crontab
// for empty, which the save would then have written over.
TEST(CronEndpoints, ListingCutOffAtTheDeadlineIsAFailedRead) {
  TempDir dir;
  writeEditingStandIn(dir, "echo '# no crontab for the build user: its jobs are here'\n"
                           "      echo '0 1 * * * /usr/local/bin/backup'\n"
                           "      exec /bin/sleep 12");
  const int port = harness::freePort();
  Agent agent = harness::startAgent(port, token, {}, {"PATH=" + dir.path()});

  harness::Connection list(port), save(port);
  list.send(harness::request(port, "GET", "/api/cron/list", {tokenHeader}));
  save.send(harness::request(port, "POST", "/api/cron/save", {tokenHeader},
                             R"({"schedule":"@daily","command":"x","enabled":true})"));
  const std::string failed = errorBody("crontab -l failed: killed at the 10s deadline: ");
  for (auto *caller : {&list, &save}) {
    const HttpReply r = caller->read(false, 30s);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, failed);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("written")));
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// The listing reads no body: a GET that announces one it never finishes
// sending has its crontab read at once, not at the read deadline.
TEST(CronEndpoints, ListDoesNotWaitForABodyItNeverReads) {
  TempDir dir;
  writeEditingStandIn(dir, ": > " + dir.file("listed") + "; printf '0 1 * * * a\\n'");
  const int port = harness::freePort();
  Agent agent = harness::startAgent(port, token, {}, {"PATH=" + dir.path()});
  {
    harness::Connection client(port);
    client.send(
        harness::request(port, "GET", "/api/cron/list", {tokenHeader, "Content-Length: 100"}) +
        "0123456789");
    // The read deadline is 15 s away.
    const auto until = Clock::now() + 5s;
    while (!std::filesystem::exists(dir.file("listed")) && Clock::now() < until)
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("listed"))) << "the listing waited for the body";
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A stand-in crontab that records its PID and sleeps far longer than any
// test waits. The test ends it by that PID, whatever happened.
class Sleeper {
public:
  explicit Sleeper(const TempDir &dir) : pidFile_(dir.file("sleeper.pid")) {
    writeStandIn(dir, "echo $$ > " + pidFile_ + "\nexec /bin/sleep 30\n");
  }
  ~Sleeper() { stop(); }
  Sleeper(const Sleeper &) = delete;
  Sleeper &operator=(const Sleeper &) = delete;

  // Waits until the stand-in runs; its PID, or 0 after the timeout.
  pid_t waitStarted(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pid_ = std::atoi(readFile(pidFile_).c_str());
      if (pid_ > 0)
        return pid_;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  // Sends SIGTERM if that PID is still our sleep, not a reused number. The
  // stand-in writes its PID just before it execs sleep, so on a busy
  // machine it may still be the script for a moment: wait for the exec.
  void stop() {
    if (pid_ <= 0)
      return;
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    for (int i = 0; i < 500 && readFile(comm) == "crontab\n"; ++i)
      std::this_thread::sleep_for(10ms);
    if (readFile(comm) == "sleep\n")
      ::kill(pid_, SIGTERM);
    pid_ = 0;
  }

private:
  std::string pidFile_;
  pid_t pid_ = 0;
};

// An agent with one cron list request in flight, held up by the sleeping
// stand-in; the shared setup of the lifecycle tests below.
class CronLifecycle : public ::testing::Test {
protected:
  void SetUp() override {
    slow_.send(harness::request(port_, "GET", "/api/cron/list", {tokenHeader}));
    ASSERT_GT(sleeper_.waitStarted(), 0);
  }

  TempDir dir_;
  Sleeper sleeper_{dir_};
  const int port_ = harness::freePort();
  Agent agent_ = harness::startAgent(port_, token, {}, {"PATH=" + dir_.path()});
  harness::Connection slow_{port_};
};

TEST_F(CronLifecycle, ShutdownDoesNotWaitForASlowCronRequest) {
  const auto signalled = Clock::now();
  agent_.signal(SIGINT);
  const int status = agent_.wait(25s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(status, 0);
  // The five-second grace period runs out; the 30-second request is left.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(std::regex_match(agent_.err(),
                               std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d shutdown "
                                          "error: context deadline exceeded\n")))
      << agent_.err();
  const std::string out = agent_.out();
  const std::string shutdownLine = "\n  Shutting down gracefully...\n";
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), shutdownLine.size())), shutdownLine);
  EXPECT_FALSE(slow_.read(false, 2s).complete);
}

// True once pid has ended: gone, or a zombie its new parent has not reaped.
bool hasEnded(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0 ||
         stat.compare(close, 3, ") X") == 0;
}

TEST_F(CronLifecycle, ShutdownEndsTheCrontabItAbandons) {
  const pid_t crontab = sleeper_.waitStarted();
  ASSERT_GT(crontab, 0);
  agent_.signal(SIGTERM);
  EXPECT_EQ(agent_.wait(25s), 0);
  // Left running, it would outlive the agent by its own 30 seconds, past
  // every deadline the agent keeps.
  const auto end = Clock::now() + 3s;
  while (!hasEnded(crontab) && Clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hasEnded(crontab));
}

TEST_F(CronLifecycle, HealthAnswersWhileCronBlocks) {
  // Generous: only a health check queued behind the crontab call would miss it.
  const auto asked = Clock::now();
  const HttpReply health =
      harness::exchange(port_, harness::request(port_, "GET", "/api/health"), 5s);
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(Clock::now() - asked, 2s);

  sleeper_.stop();
  const HttpReply listed = slow_.read();
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.body, errorBody("crontab -l failed: signal: terminated: "));
  EXPECT_EQ(agent_.stop(SIGTERM), 0);
  EXPECT_EQ(agent_.err(), "");
}

} // namespace
