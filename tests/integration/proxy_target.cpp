/*
 * Plays the far side of a proxied call: a loopback HTTP server that records the requests it reads
 * and lets the test's responder write the answer. One thread accepts, and each connection gets a
 * thread of its own that reads, records under the mutex, answers and closes. The stop flag ends
 * the accept loop and is handed to responders, because the destructor joins every thread. The free
 * functions build answer bytes and run child commands, and TempDir holds scratch files.
 */
#include "proxy_target.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char **environ;

namespace target {

namespace {

bool iequals(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Reads one request (headers, then a Content-Length body unless the
// client waits for "100 Continue"); false when the
// peer closes first.
bool readRequest(int fd, CapturedRequest &out) {
  std::string data;
  std::size_t headerEnd = std::string::npos;
  char buf[65536];
  // One recv may bring part of the head, or the head with some body, so the whole buffer is
  // searched again after each read.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t lineStart = 0;
  bool first = true;
  // headerEnd is the index of the CR LF closing the last header line, so each search finds an end.
  // For "GET / HTTP/1.1", then "A: b", it is 20; lineStart goes 0, 16, 22 and the loop stops.
  while (lineStart < headerEnd) {
    const std::size_t lineEnd = data.find("\r\n", lineStart);
    const std::string line = data.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      out.requestLine = line;
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t length = 0;
  if (const std::string cl = out.header("Content-Length"); !cl.empty())
    length = std::stoul(cl);
  // Body bytes that arrived with the head are kept here; the loop below reads only what is still
  // due, and nothing when no length was given.
  out.body = data.substr(headerEnd + 4);
  // A client waiting for "100 Continue" sends its body only after it: the
  // responder answers first, or reads the body itself.
  if (iequals(out.header("Expect"), "100-continue"))
    return true;
  while (out.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace

std::string CapturedRequest::header(const std::string &name) const {
  for (const auto &[n, v] : headers)
    if (iequals(n, name))
      return v;
  return {};
}

// Tells a missing header (0) from one sent with an empty value, which header() cannot, and exposes
// duplicates.
std::size_t CapturedRequest::count(const std::string &name) const {
  std::size_t c = 0;
  for (const auto &h : headers)
    c += iequals(h.first, name) ? 1 : 0;
  return c;
}

Server::Server(Responder responder) : responder_(std::move(responder)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    ADD_FAILURE() << "target server cannot listen";
  // The bind left the port at 0, so the kernel chose one; it has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

Server::~Server() {
  // The order matters: only the acceptor adds to connections_, so once it is joined the vector can
  // be walked without a lock.
  stop_ = true;
  acceptor_.join();
  for (auto &t : connections_)
    t.join();
  ::close(listenFd_);
}

void Server::serve() {
  while (!stop_) {
    // The 50 ms timeout lets the loop look at stop_ again even when no client connects.
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    connections_.emplace_back([this, fd] {
      CapturedRequest request;
      if (readRequest(fd, request)) {
        {
          // Recorded before the responder runs, so a test that has its answer finds the request
          // listed. The lock ends first, so a slow responder does not block requests().
          const std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        responder_(fd, request, stop_);
      }
      ::close(fd);
    });
  }
}

std::vector<CapturedRequest> Server::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

bool sendAll(int fd, const std::string &data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string response(const std::string &status, const std::vector<std::string> &headerLines,
                     const std::string &body) {
  std::string r = "HTTP/1.1 " + status + "\r\n";
  for (const auto &h : headerLines)
    r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return r + body;
}

std::string gzipStored(const std::string &data) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data)
    crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  const auto le32 = [](std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The explicit length is needed because the header contains NUL bytes.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t at = 0;
  // A stored block's length field has 16 bits, hence at most 65535 bytes each: 100003 bytes become
  // blocks of 65535 and 34468, only the second marked last. Empty data still gets one final block.
  do {
    const std::size_t len = std::min<std::size_t>(65535, data.size() - at);
    const bool last = at + len == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(~len & 0xFF);
    out += static_cast<char>((~len >> 8) & 0xFF);
    out.append(data, at, len);
    at += len;
  } while (at < data.size());
  le32(out, crc);
  le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

int run(const std::vector<std::string> &argv) {
  // The spawn call takes non-const pointers, so they point into this copy, which must outlive the
  // call.
  std::vector<std::string> copy = argv;
  std::vector<char *> cargv;
  for (auto &a : copy)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/qv-proxy-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &content) const {
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

} // namespace target
