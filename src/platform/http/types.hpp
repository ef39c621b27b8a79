#pragma once

// Our HTTP/1.1 server layer: the request and response types that handlers
// see, an exact-path router, and the server with its timeouts and graceful
// shutdown. Beast and Asio stay behind this header.

#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Header fields in the order they were added; names compare without regard
// to ASCII case, as HTTP requires.
class Headers {
public:
  using Entry = std::pair<std::string, std::string>;

  // The first value under the name, or the empty text when there is none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Replaces every value under the name with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<Entry> &entries() const { return entries_; }

private:
  std::vector<Entry> entries_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Copies with ASCII letters changed case; other bytes stay as they are.
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);

// The value of a hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// Decodes %XX escapes (and "+" as a blank when plusAsBlank, as query
// components write it). Fails on a "%" without two hex digits after it.
bool percentDecode(std::string_view in, std::string &out, bool plusAsBlank);

// The request body, read on demand. A handler may read part of it and leave
// the rest; the server then discards a small rest or closes the connection,
// so unread bytes are never taken for the next request.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  // Reads up to size bytes; 0 means the body has ended. Fails when the
  // client goes away or the request's read deadline passes.
  virtual Result<std::size_t> readSome(char *data, std::size_t size) = 0;
};

struct Request {
  std::string method;
  std::string target;   // as received on the request line
  std::string path;     // percent-decoded path
  std::string rawQuery; // text after "?", still encoded
  std::string host;     // host of an absolute target, else the Host header
  unsigned version = 11;
  Headers headers;
  std::shared_ptr<BodyReader> body; // never null
  // True once the client has closed its side of the connection, so work
  // done only for this caller may stop early. Never null.
  std::function<bool()> clientGone;

  // The first value of a query parameter, decoded; empty when absent.
  std::string queryValue(std::string_view key) const;
};

// Collects the reply of a handler. The server frames it (Date,
// Content-Length) and writes it once the handler has returned.
class ResponseWriter {
public:
  Headers &header() { return headers_; }
  // The first status written wins, as once sent a status cannot change.
  void writeHeader(int status);
  void write(std::string_view data);
  // Takes the text over instead of copying it when nothing was written yet,
  // so a large reply is not held twice.
  void write(std::string &&data);
  void write(const char *data) { write(std::string_view(data)); }

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers &headers() const { return headers_; }
  const std::string &body() const { return body_; }

private:
  Headers headers_;
  std::string body_;
  int status_ = 0;
};

using Handler = std::function<void(ResponseWriter &, Request &)>;

// Routes exact paths to handlers. A path that is not in clean form is
// redirected to its clean form (301, query kept); an unknown path gets the
// plain-text "404 page not found".
class Router {
public:
  // blocking: the handler may block (child processes, DNS, outgoing calls)
  // and so runs on a worker thread rather than the I/O thread.
  void handle(std::string path, Handler handler, bool blocking);

  struct Match {
    const Handler *handler; // null when the router answers itself
    bool blocking;
  };
  // Answers redirects and 404s into w itself and returns no handler then.
  Match route(ResponseWriter &w, const Request &r) const;

private:
  struct Route {
    std::string path;
    Handler handler;
    bool blocking;
  };
  std::vector<Route> routes_;
};

// The standard plain-text error reply: drops Content-Length, sets the text
// content type and nosniff, writes the status and the message with a line
// feed. Headers set earlier stay.
void writeTextError(ResponseWriter &w, std::string_view message, int status);

// The reason phrase of a status code, empty for unknown codes.
std::string_view statusText(int status);

// path.Clean-style cleaning of a request path, keeping a trailing slash.
std::string cleanPath(std::string_view path);

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::string port;
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{35000};
  std::chrono::milliseconds idleTimeout{15000};
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t maxWorkers = 64;
};

class Server {
public:
  Server(ServerConfig config, Router router);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds and serves until shutdown. Returns ok for the "closed" result of
  // a graceful shutdown; fails with the listener's message otherwise.
  Result<void> listenAndServe();

  // Stops accepting, closes idle connections and waits for the requests in
  // progress. Fails with "context deadline exceeded" when they outlast the
  // grace period; they are then left running. Safe from any thread.
  Result<void> shutdown(std::chrono::milliseconds grace);

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace platform
