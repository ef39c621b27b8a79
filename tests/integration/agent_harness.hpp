#pragma once

// Starts the real agent binary on a free loopback port and talks raw HTTP
// to it. Shared by every integration test.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace harness {

// A loopback port that nothing listens on right now.
int freePort();

// True when something accepts connections on the loopback port.
bool canConnect(int port);

struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false; // a whole reply arrived

  std::string header(const std::string &name) const; // first value, "" if none
  bool has(const std::string &name) const;
};

// Sends raw bytes on a new connection and reads one reply (framed by its
// Content-Length, or to the close). Fails the test on connect errors.
HttpReply exchange(int port, const std::string &raw,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads every byte until the peer closes or the timeout passes.
std::string exchangeUntilClose(int port, const std::string &raw,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A request text with the usual Host line for the port.
std::string request(int port, const std::string &method, const std::string &target,
                    const std::vector<std::string> &headerLines = {}, const std::string &body = "");

// Parses the first reply in a byte stream; rest receives what follows it.
HttpReply parseReply(const std::string &bytes, std::string *rest = nullptr);

// A persistent client connection for keep-alive tests.
class Connection {
public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  void send(const std::string &bytes);
  // Reads one reply; HEAD replies have no body whatever their length says.
  HttpReply read(bool headRequest = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The bytes received and not yet read as a reply, after waiting until
  // there are at least count of them (or the timeout passes).
  const std::string &received(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed (reads EOF) within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  std::string pending_;
};

class Agent {
public:
  // Starts the binary with these arguments and extra environment entries
  // ("NAME=value", replacing an inherited entry of that name); the
  // environment is otherwise cleared of the agent's variables and of the
  // outbound-proxy variables. waitReady polls /api/health on port until it
  // answers. launcher, when given, is a command (found on the search path)
  // whose words come first, then the binary and args; the PID stays the
  // agent's. binary, when given, is run instead of the built agent (a copy
  // that another user can reach, say).
  Agent(std::vector<std::string> args, std::vector<std::string> env, int port,
        bool waitReady = true, std::vector<std::string> launcher = {}, std::string binary = {});
  ~Agent();
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;

  // Sends the signal and waits for the exit status (-1 on timeout).
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the process to end by itself; -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  void signal(int sig) const;
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
  std::string dir_;
};

// Starts the agent with -port and -token set and waits for it.
Agent startAgent(int port, const std::string &token, std::vector<std::string> extraArgs = {},
                 std::vector<std::string> env = {});

} // namespace harness
