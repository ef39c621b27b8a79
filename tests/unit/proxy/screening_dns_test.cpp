// Screening by DNS answer, against a stub name server that answers only
// inside private mount and network namespaces of a child process: the
// machine's own resolver configuration is never touched.

#include "proxy/screening.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks isBlockedProxyTarget on host names whose answers are fixed in advance. The test writes a
// resolver configuration and forks; the child enters its own namespaces, binds that file over
// /etc/resolv.conf and starts a thread that answers UDP queries from a constant table. The child
// then judges each URL and sends mismatches as text through a pipe, since gtest failures recorded
// in a forked child would not reach the parent. The parent turns exit code 77 into a skip and
// otherwise expects an empty report.
struct Record {
  std::uint16_t type; // 1 = A, 28 = AAAA
  std::string data;   // raw address bytes
};

std::string v4(const char *text) {
  std::string b(4, '\0');
  inet_pton(AF_INET, text, b.data());
  return b;
}

std::string v6(const char *text) {
  std::string b(16, '\0');
  inet_pton(AF_INET6, text, b.data());
  return b;
}

// name -> records; a name mapped to nothing gets NXDOMAIN, "hang.test"
// gets no answer at all.
const std::map<std::string, std::vector<Record>> &zone() {
  static const std::map<std::string, std::vector<Record>> z = {
      {"safe.test", {{1, v4("10.0.0.1")}, {28, v6("2001:db8::1")}}},
      {"mixed.test", {{1, v4("10.0.0.1")}, {1, v4("169.254.169.254")}}},
      {"v6-link-local.test", {{1, v4("10.0.0.2")}, {28, v6("fe80::1")}}},
      {"alibaba.test", {{1, v4("100.100.100.200")}}},
      {"nat64.test", {{28, v6("64:ff9b::a9fe:a9fe")}}},
  };
  return z;
}

void serveStubDNS(int fd) {
  for (;;) {
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    // The shortest question takes 17 bytes: 12 of header, 1 for an empty name, 2 for the type and
    // 2 for the class. A failed recvfrom gives -1 and is dropped here too.
    if (n < 17)
      continue;
    std::string name;
    std::size_t at = 12;
    while (at < static_cast<std::size_t>(n) && q[at] != 0) {
      const std::size_t len = q[at];
      if (!name.empty())
        name += '.';
      name.append(reinterpret_cast<const char *>(q + at + 1), len);
      at += len + 1;
    }
    // Names compare without regard to case, as in DNS.
    for (char &c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The loop stops on the zero byte that ends the name; that byte, the type and the class make
    // 5. For safe.test, at is 12 + 5 + 5 = 22 and the question ends at 27.
    const std::size_t questionEnd = at + 5;
    if (questionEnd > static_cast<std::size_t>(n) || name == "hang.test")
      continue;
    const std::uint16_t qtype = static_cast<std::uint16_t>(q[at + 1] << 8 | q[at + 2]);
    // Only the header and the question are copied, so anything the query carried after them is
    // left out, and the record counts are rewritten below to match.
    std::string reply(reinterpret_cast<const char *>(q), questionEnd);
    const auto found = zone().find(name);
    std::vector<Record> answers;
    if (found != zone().end())
      for (const auto &r : found->second)
        if (r.type == qtype)
          answers.push_back(r);
    reply[2] = static_cast<char>(0x81);
    // The low four bits are the return code, 3 for NXDOMAIN. A known name without the asked type,
    // such as nat64.test asked for A, gets code 0 and no answers.
    reply[3] = static_cast<char>(found == zone().end() ? 0x83 : 0x80);
    reply[6] = 0, reply[7] = static_cast<char>(answers.size());
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    for (const auto &r : answers) {
      // The bytes c0 0c point back to offset 12, where the question's name begins. Type and data
      // length fit in one byte each because the table holds only types 1 and 28, with 4 or 16
      // bytes.
      const char head[] = {'\xc0', '\x0c', 0, static_cast<char>(r.type),       0, 1, 0, 0,
                           0,      60,     0, static_cast<char>(r.data.size())};
      reply.append(head, sizeof head);
      reply += r.data;
    }
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
  }
}

// Sets up the namespaces and the stub in the child; 77 when the machine
// does not let us (not root).
int prepareChild(const std::string &resolvConf) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    return 77;
  // This must precede the bind mount, which could otherwise propagate out of the child's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return 77;
  if (mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return 77;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
    return 77;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
    return 77;
  close(s);
  const int dns = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(dns, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    return 77;
  // The socket is already bound, so queries sent before the thread runs wait in its buffer.
  // Created after unshare, the thread inherits the new namespaces.
  std::thread(serveStubDNS, dns).detach();
  return 0;
}

TEST(IsBlockedProxyTarget, ByDNSAnswer) {
  char path[] = "/tmp/qv-resolv-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A resolver that would wait 10 s per try, twice, for a silent server.
  const std::string conf = "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n";
  ASSERT_EQ(write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
  close(fd);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    if (const int rc = prepareChild(path); rc != 0)
      _exit(rc);
    const struct {
      const char *url;
      bool blocked;
    } cases[] = {
        {"http://safe.test/", false},
        {"http://mixed.test/", true},
        {"http://MIXED.test./", true},
        {"http://v6-link-local.test:8080/", true},
        {"http://alibaba.test/", true},
        {"http://nat64.test/", true},
        {"http://nxdomain.test/", false},
        {"http://hang.test/", false},
        // Not an address in any notation, so it is a name to look up.
        {"http://0b10101001.254.169.254/", false},
    };
    std::string report;
    for (const auto &c : cases) {
      const auto start = std::chrono::steady_clock::now();
      const bool got = isBlockedProxyTarget(c.url);
      const auto took = std::chrono::steady_clock::now() - start;
      if (got != c.blocked)
        report += std::string(c.url) + ": blocked " + (got ? "true" : "false") + "\n";
      // The silent server would hold the system resolver for 20 s.
      if (took > std::chrono::seconds(6))
        report += std::string(c.url) + ": lookup outlived its deadline\n";
    }
    (void)!write(pipeFds[1], report.data(), report.size());
    // _exit skips the exit handlers and stdio buffers inherited from the parent, and ends the
    // detached stub thread. The code is 0 even after mismatches; those travel in the report.
    _exit(0);
  }
  // While the parent held its own write end, read would never return 0 and the loop below would
  // not finish.
  close(pipeFds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after draining the pipe, so a child with a long report cannot block on a full
  // pipe while the parent waits for it.
  waitpid(child, &status, 0);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "needs root for private mount and network namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "");
}

} // namespace
