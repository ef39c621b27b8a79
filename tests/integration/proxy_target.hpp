#pragma once

// Local targets for the proxy tests: a small HTTP server on 127.0.0.1 whose
// answers each test writes by hand, gzip framing, and child commands.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace target {

struct CapturedRequest {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string &name) const; // first value, "" if none
  std::size_t count(const std::string &name) const;
};

// Writes the answer on fd. stop turns true when the server is being torn
// down; a slow answer should give up then.
using Responder =
    std::function<void(int fd, const CapturedRequest &request, const std::atomic<bool> &stop)>;

// Serves one request per connection on a free loopback port until destroyed.
class Server {
public:
  explicit Server(Responder responder);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  int port() const { return port_; }
  std::vector<CapturedRequest> requests() const;

private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  Responder responder_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Writes all of data; false once the peer is gone.
bool sendAll(int fd, const std::string &data);

// A whole answer: status line text after "HTTP/1.1 ", the header lines,
// then a Content-Length framed body.
std::string response(const std::string &status, const std::vector<std::string> &headerLines,
                     const std::string &body);

// A gzip member holding data in stored (uncompressed) deflate blocks.
std::string gzipStored(const std::string &data);

// Runs a command from the search path with an argument list; its exit
// status, or -1 when it could not start.
int run(const std::vector<std::string> &argv);

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  void write(const std::string &name, const std::string &content) const;

private:
  std::string path_;
};

} // namespace target
