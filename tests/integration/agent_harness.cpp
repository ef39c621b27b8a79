/*
 * Runs the agent as a child process with its output kept in files, and talks to it over loopback
 * sockets. Agent spawns the process, polls until its port accepts a connection, and later signals
 * and reaps it. Connection gathers received bytes in pending_; replyLength decides when a whole
 * reply is at the front, parseReply turns it into an HttpReply, and the bytes behind it wait for
 * the next read. Reads work against steady-clock deadlines, so a silent agent ends in an
 * incomplete reply and not in a hang.
 */
#include "agent_harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The connected descriptor, which the caller must close, or -1 if the connection is refused.
int connectLoopback(int port) {
  // Close-on-exec keeps an agent spawned later from inheriting the socket; a copy held there would
  // keep the connection open after the test closes its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error where SIGPIPE would end the test program. An error ends the sending
// silently; callers notice it in what they read next.
void sendAll(int fd, const std::string &bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what is available within the remaining time; false on EOF/error
// or timeout.
bool readMore(int fd, std::string &into, Clock::time_point deadline) {
  // The cast drops fractions, so less than a millisecond left counts as expired. A negative value
  // must not reach poll, which would then wait without limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0)
    return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Decodes the chunked body that starts at from; the length of its framing
// in bytes, or npos while it is incomplete or not well formed.
std::size_t dechunk(const std::string &bytes, std::size_t from, std::string *body) {
  // For "5\r\nhello\r\n0\r\n\r\n" at offset 0, the size line ends at 1, the data starts at 3 and
  // the next size line at 10; the zero chunk's line ends at 11 and the blank line brings the
  // length to 15.
  std::size_t at = from;
  for (;;) {
    const auto lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string::npos)
      return std::string::npos;
    std::size_t size = 0;
    const auto [ptr, ec] = std::from_chars(bytes.data() + at, bytes.data() + lineEnd, size, 16);
    // The hexadecimal number must fill the whole line, so a size with an extension such as "5;x"
    // gives npos.
    if (ec != std::errc() || ptr != bytes.data() + lineEnd)
      return std::string::npos;
    at = lineEnd + 2;
    if (size == 0)
      return bytes.compare(at, 2, "\r\n") == 0 ? at + 2 - from : std::string::npos;
    if (bytes.size() < at + size + 2 || bytes.compare(at + size, 2, "\r\n") != 0)
      return std::string::npos;
    // Chunks are appended as they are passed, so body may hold the earlier ones even when the
    // result is npos.
    if (body != nullptr)
      body->append(bytes, at, size);
    at += size + 2;
  }
}

bool isChunked(const HttpReply &r) { return iequals(r.header("Transfer-Encoding"), "chunked"); }

// Length of a whole reply at the front of bytes, or npos if incomplete.
std::size_t replyLength(const std::string &bytes, bool head) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos)
    return std::string::npos;
  // Only the head is parsed here, for its status and headers; the body is measured below.
  const HttpReply r = parseReply(bytes.substr(0, end + 4));
  std::size_t length = 0;
  // These replies end at the blank line even if they carry a Content-Length; waiting for that many
  // bytes would last until the deadline.
  if (!head && r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200)) {
    if (isChunked(r)) {
      const std::size_t framed = dechunk(bytes, end + 4, nullptr);
      return framed == std::string::npos ? framed : end + 4 + framed;
    }
    const std::string cl = r.header("Content-Length");
    // The length stays unknown however much has arrived, so Connection::read gathers until the
    // close and then returns the body with complete false.
    if (cl.empty())
      return std::string::npos; // framed by the close
    length = std::stoul(cl);
  }
  if (bytes.size() < end + 4 + length)
    return std::string::npos;
  return end + 4 + length;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

// Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads back.
// The port is not reserved once the socket is closed.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool canConnect(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

// A missing header and one with an empty value both give ""; has() tells them apart.
std::string HttpReply::header(const std::string &name) const {
  for (const auto &[k, v] : headers) {
    if (iequals(k, name))
      return v;
  }
  return {};
}

bool HttpReply::has(const std::string &name) const {
  for (const auto &h : headers) {
    if (iequals(h.first, name))
      return true;
  }
  return false;
}

HttpReply parseReply(const std::string &bytes, std::string *rest) {
  HttpReply r;
  const auto end = bytes.find("\r\n\r\n");
  // Without a blank line end is npos, and the whole input is taken as the head; the result then
  // has complete false.
  const std::string head = bytes.substr(0, end);
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (first) {
      r.statusLine = line;
      // In "HTTP/1.1 200 OK" the code is at positions 9 to 11, so 12 characters are the least that
      // hold it. A shorter line leaves the status 0.
      if (line.size() >= 12)
        r.status = std::atoi(line.substr(9, 3).c_str());
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and erase clears the whole
    // value.
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  if (end == std::string::npos)
    return r;
  std::string body = bytes.substr(end + 4);
  const std::string cl = r.header("Content-Length");
  if (isChunked(r)) {
    std::string decoded;
    // Chunked framing wins over a Content-Length. Decoding goes to a separate string so that an
    // unfinished body falls through to the end with its raw bytes and complete false.
    const std::size_t framed = dechunk(bytes, end + 4, &decoded);
    if (framed != std::string::npos) {
      if (rest != nullptr)
        *rest = bytes.substr(end + 4 + framed);
      r.body = decoded;
      r.complete = true;
      return r;
    }
  } else if (!cl.empty() && body.size() >= std::stoul(cl)) {
    if (rest != nullptr)
      *rest = body.substr(std::stoul(cl));
    body.resize(std::stoul(cl));
    r.complete = true;
  } else if (cl.empty()) {
    // With no framing at all, everything after the head is the body and rest is left untouched.
    r.complete = true;
  }
  r.body = body;
  return r;
}

HttpReply exchange(int port, const std::string &raw, std::chrono::milliseconds timeout) {
  Connection c(port);
  c.send(raw);
  // A HEAD reply may announce a length that no body follows, so the reader has to know which
  // method was asked.
  const bool head = raw.rfind("HEAD ", 0) == 0;
  return c.read(head, timeout);
}

std::string exchangeUntilClose(int port, const std::string &raw,
                               std::chrono::milliseconds timeout) {
  Connection c(port);
  c.send(raw);
  std::string all;
  const auto deadline = Clock::now() + timeout;
  // Ends alike on close, error and timeout; the caller gets what arrived and cannot tell which it
  // was.
  while (readMore(c.fd(), all, deadline)) {
  }
  return all;
}

std::string request(int port, const std::string &method, const std::string &target,
                    const std::vector<std::string> &headerLines, const std::string &body) {
  std::string r =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto &h : headerLines)
    r += h + "\r\n";
  // An empty body adds no Content-Length, so a test can announce one of its own through
  // headerLines.
  if (!body.empty())
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

Connection::Connection(int port) : fd_(connectLoopback(port)) {
  // EXPECT records the failure without stopping the constructor, so the object exists with fd_ at
  // -1; its sends then do nothing and its reads come back incomplete.
  EXPECT_GE(fd_, 0) << "cannot connect to 127.0.0.1:" << port;
}

Connection::~Connection() {
  if (fd_ >= 0)
    ::close(fd_);
}

void Connection::send(const std::string &bytes) { sendAll(fd_, bytes); }

HttpReply Connection::read(bool headRequest, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // pending_ is examined before the socket, since one recv may have brought two replies and the
    // second would otherwise wait for bytes that never come.
    const std::size_t n = replyLength(pending_, headRequest);
    if (n != std::string::npos) {
      HttpReply r = parseReply(pending_.substr(0, n));
      if (headRequest)
        r.body.clear();
      // parseReply calls a HEAD reply with "Content-Length: 10" incomplete because it sees no
      // body; replyLength has already settled that it is whole.
      r.complete = true;
      pending_.erase(0, n);
      return r;
    }
    if (!readMore(fd_, pending_, deadline)) {
      HttpReply r = parseReply(pending_);
      r.complete = false;
      // The partial bytes are handed over once and dropped, so the next read starts afresh.
      pending_.clear();
      return r;
    }
  }
}

// Nothing is consumed: a later read still parses these bytes, and it changes the string this
// reference points to.
const std::string &Connection::received(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pending_.size() < count && readMore(fd_, pending_, deadline)) {
  }
  return pending_;
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    return false;
  char c;
  // Peeking leaves a waiting byte for read. Such a byte gives false even if a close follows it, so
  // replies should be read first; a reset counts as closed.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n <= 0;
}

Agent::Agent(std::vector<std::string> args, std::vector<std::string> env, int port, bool waitReady,
             std::vector<std::string> launcher, std::string binary)
    : port_(port) {
  char tmpl[] = "/tmp/qv-agent-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  const bool launched = !launcher.empty();
  std::vector<std::string> argv = std::move(launcher);
  // The launcher's words come first, then the binary, then args. The launcher must exec its
  // command, because pid_ is the process that gets signalled and waited for.
  argv.push_back(binary.empty() ? std::string(QV_AGENT_BINARY) : binary);
  argv.insert(argv.end(), args.begin(), args.end());

  // Compares the whole name before "=", so "PATH=/tmp/x" drops the inherited PATH but not PATHEXT.
  const auto overridden = [&env](const std::string &name) {
    for (const auto &e : env) {
      if (e.substr(0, e.find('=')) == name)
        return true;
    }
    return false;
  };
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A given entry replaces the inherited one (PATH for stand-in commands).
    if (name == "PORT" || name == "QV_TOKEN" || name == "QV_DEV" || name == "NODE_ENV" ||
        overridden(name))
      continue;
    if (iequals(name, "HTTP_PROXY") || iequals(name, "HTTPS_PROXY") || iequals(name, "NO_PROXY") ||
        iequals(name, "ALL_PROXY"))
      continue;
    environment.push_back(entry);
  }
  // Added after the filtering, so a test can still set QV_TOKEN or a proxy variable itself.
  environment.insert(environment.end(), env.begin(), env.end());

  // These pointers lead into the strings of argv and environment, which must stay unchanged until
  // the spawn returns.
  std::vector<char *> cargv, cenv;
  for (auto &a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto &e : environment)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Output goes to files, which do not block an agent that writes a lot as an unread pipe would,
  // and which can still be read after it ends.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A launcher is looked up on the PATH of the test program, not on one passed in env; the
  // binary's path is used as given.
  const int rc =
      !launched ? ::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data())
                : ::posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << QV_AGENT_BINARY;

  if (!waitReady)
    return;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (canConnect(port))
      return;
    // A zero timeout polls once, so an agent that died at startup fails the test now and not after
    // 20 seconds.
    if (wait(std::chrono::milliseconds(0)) != -1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "agent did not start listening on " << port << "; stderr: " << err();
}

Agent::~Agent() {
  // An exitStatus_ other than -1 means the process was reaped, and its PID may by now belong to
  // another one.
  if (pid_ > 0 && exitStatus_ == -1) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    ::rmdir(dir_.c_str());
  }
}

void Agent::signal(int sig) const { ::kill(pid_, sig); }

int Agent::wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so its status is kept for later calls.
  if (exitStatus_ != -1)
    return exitStatus_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal death is reported as shells do: SIGKILL gives 128 + 9 = 137. Neither form can be
      // -1, which stands for still running.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    if (Clock::now() >= deadline)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// After a timeout the process is still running; a later wait can reap it, or the destructor kills
// it.
int Agent::stop(int sig, std::chrono::milliseconds timeout) {
  signal(sig);
  return wait(timeout);
}

// Holds what the agent has written so far; the file is removed with the Agent.
std::string Agent::out() const { return readFile(dir_ + "/out"); }
std::string Agent::err() const { return readFile(dir_ + "/err"); }

Agent startAgent(int port, const std::string &token, std::vector<std::string> extraArgs,
                 std::vector<std::string> env) {
  std::vector<std::string> args{"-port", std::to_string(port), "-token", token};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Agent cannot be copied or moved; returning the temporary directly builds it in the caller's
  // variable.
  return Agent(std::move(args), std::move(env), port);
}

} // namespace harness
