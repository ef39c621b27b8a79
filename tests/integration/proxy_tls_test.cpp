// HTTPS targets: an nginx on 127.0.0.1 with a certificate from a test CA.
// The system does not trust that CA, so the agent must refuse it; an agent
// started in a private mount namespace, where a bundle holding the test CA
// is bind-mounted over the system's, trusts it and speaks HTTP/2.

#include "agent_harness.hpp"
#include "proxy_target.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. posix_spawnp gets it so that nginx inherits the
// test's own environment.
extern char **environ;

namespace {

using namespace std::chrono_literals;

// Both agents start with this token and proxyCall sends it, so the refusal expected below comes
// from TLS and not from a missing token.
const std::string token = "tls-tok";
const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";

// A file that cannot be opened reads as the empty string, so log() can be called even before nginx
// has written error.log.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bare TCP connect with no TLS handshake, on a fresh socket for each probe. A refused connection
// returns false, and the constructor tries again.
bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A CA, a leaf for 127.0.0.1 signed by it, and nginx serving one file over
// TLS with HTTP/2 offered by ALPN.
class TLSTarget {
public:
  // A failed openssl command, spawn or wait leaves ok_ false; the test then asserts on ok() and
  // prints the nginx log.
  TLSTarget() {
    const std::string d = dir_.path();
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca = std::vector<std::string>{"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-days", "2", "-subj",
                         "/CN=quorvin test CA"});
    auto csr = std::vector<std::string>{"openssl", "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(),
               {"-keyout", d + "/leaf.key", "-out", d + "/leaf.csr", "-subj", "/CN=127.0.0.1"});
    // The URL names an IP address, which clients match against the IP entries of subjectAltName,
    // so the common name alone would not do. Signing reads these extensions from the file through
    // -extfile.
    dir_.write("leaf.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::vector<std::string> sign = {
        "openssl",      "x509",          "-req",   "-in",         d + "/leaf.csr",
        "-CA",          d + "/ca.crt",   "-CAkey", d + "/ca.key", "-CAcreateserial",
        "-out",         d + "/leaf.crt", "-days",  "2",           "-extfile",
        d + "/leaf.ext"};
    // The order matters: signing reads ca.crt, ca.key and leaf.csr, which the first two commands
    // write.
    ok_ = target::run(ca) == 0 && target::run(csr) == 0 && target::run(sign) == 0;
    if (!ok_)
      return;
    ::mkdir((d + "/www").c_str(), 0755);
    dir_.write("www/hello.txt", "secure hello");
    // The usual roots plus the test CA, so the second agent's trust is widened rather than
    // replaced.
    dir_.write("bundle.crt", readFile(systemBundle) + readFile(d + "/ca.crt"));
    port_ = harness::freePort();
    // With daemon and master_process off, nginx stays the one process that was spawned, so the
    // destructor's signal and wait reach it. X-Proto reports the protocol that nginx itself saw.
    dir_.write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d +
                                 "/error.log;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n  access_log off;\n"
                                 "  client_body_temp_path " +
                                 d + "/cb;\n  proxy_temp_path " + d +
                                 "/pt;\n"
                                 "  fastcgi_temp_path " +
                                 d + "/ft;\n  uwsgi_temp_path " + d +
                                 "/ut;\n"
                                 "  scgi_temp_path " +
                                 d +
                                 "/st;\n"
                                 "  server {\n    listen 127.0.0.1:" +
                                 std::to_string(port_) + " ssl http2;\n    ssl_certificate " + d +
                                 "/leaf.crt;\n"
                                 "    ssl_certificate_key " +
                                 d + "/leaf.key;\n    root " + d +
                                 "/www;\n"
                                 "    add_header X-Proto $server_protocol always;\n  }\n}\n");
    std::vector<std::string> argv = {"nginx",          "-p", d, "-e", d + "/error.log", "-c",
                                     d + "/nginx.conf"};
    std::vector<char *> cargv;
    for (auto &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // A zero return says that the process was started, not that nginx accepted its configuration;
    // the probe loop finds that out.
    ok_ = ::posix_spawnp(&nginx_, "nginx", nullptr, nullptr, cargv.data(), environ) == 0;
    // Ready once it accepts a connection.
    for (int i = 0; ok_ && i < 200; ++i) {
      if (accepting(port_))
        return;
      // 200 tries with 20 ms between them give nginx about four seconds.
      std::this_thread::sleep_for(20ms);
    }
    ok_ = false;
  }
  ~TLSTarget() {
    // nginx_ is still -1 when an openssl command failed, and kill with -1 would signal every
    // process the test is allowed to signal. Waiting here reaps nginx before dir_, which is
    // destroyed after this body.
    if (nginx_ > 0) {
      ::kill(nginx_, SIGTERM);
      int status = 0;
      ::waitpid(nginx_, &status, 0);
    }
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string bundle() const { return dir_.path() + "/bundle.crt"; }
  std::string caCertificate() const { return readFile(dir_.path() + "/ca.crt"); }
  std::string log() const { return readFile(dir_.path() + "/error.log"); }

private:
  target::TempDir dir_;
  bool ok_ = false;
  int port_ = 0;
  pid_t nginx_ = -1;
};

// status is the agent's own HTTP status; the target's is inside the returned object. A reply that
// is not a JSON object gives an empty one. url goes into the body unescaped, so it must hold no
// quotes or backslashes.
boost::json::object proxyCall(int agentPort, const std::string &url, int &status) {
  const std::string body = "{\"url\":\"" + url + "\"}";
  const auto reply = harness::exchange(
      agentPort, harness::request(agentPort, "POST", "/api/proxy", {"X-QV-Token: " + token}, body),
      30s);
  status = reply.status;
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(ProxyTLS, VerifiesCertificatesAndSpeaksHTTP2) {
  if (::getuid() != 0)
    GTEST_SKIP() << "needs root for a private mount namespace";
  TLSTarget tls;
  ASSERT_TRUE(tls.ok()) << tls.log();
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/hello.txt";

  {
    const int port = harness::freePort();
    harness::Agent agent = harness::startAgent(port, token);
    int status = 0;
    const auto r = proxyCall(port, url, status);
    EXPECT_EQ(status, 502);
    ASSERT_TRUE(r.contains("error"));
    EXPECT_NE(std::string(r.at("error").as_string()).find("certificate"), std::string::npos)
        << r.at("error");
  }
  {
    // The bind mount lives only in the agent's own mount namespace.
    const int port = harness::freePort();
    // In sh -c the word after the script is $0 and the bundle path is $1. shift drops that path,
    // so "$@" is the command that follows, and exec runs it in the shell's place. If the mount
    // fails, && keeps the agent from starting. Private propagation keeps the mount from reaching
    // the parent namespace.
    harness::Agent agent({"-port", std::to_string(port), "-token", token}, {}, port, true,
                         {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                          "mount --bind \"$1\" " + systemBundle + " && shift && exec \"$@\"", "sh",
                          tls.bundle()});
    int status = 0;
    const auto r = proxyCall(port, url, status);
    // at() throws on a missing key, so a failed call has to stop here.
    ASSERT_EQ(status, 200) << boost::json::serialize(r) << agent.err();
    EXPECT_EQ(r.at("statusCode").as_int64(), 200);
    EXPECT_EQ(r.at("statusText").as_string(), "200 OK");
    EXPECT_EQ(r.at("body").as_string(), "secure hello");
    // nginx filled in this header, so it shows that HTTP/2 was really spoken to the target, not
    // merely offered.
    EXPECT_EQ(r.at("headers").as_object().at("X-Proto").as_string(), "HTTP/2.0");
  }
  // The machine's own trust store was not changed.
  EXPECT_EQ(readFile(systemBundle).find(tls.caCertificate()), std::string::npos);
}

} // namespace
