#include "proxy/proxy.hpp"

#include "agent.hpp"
#include "platform/ascii.hpp"
#include "platform/system.hpp"
#include "proxy/screening.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

using message::JsonValue;
using platform::Request;
using platform::ResponseWriter;

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string environmentValue(const char *name) {
  const char *v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The upper-case variable wins over its lower-case spelling.
std::string proxyVariable(const char *upper, const char *lower) {
  std::string v = environmentValue(upper);
  return v.empty() ? environmentValue(lower) : v;
}

bool isLoopbackHost(std::string_view host) {
  const std::string lower = platform::toLowerASCII(host);
  if (lower == "localhost" || lower == "[::1]" || lower == "::1")
    return true;
  const auto ip = parseNormalizedIP(host);
  if (!ip)
    return false;
  if (ip->size == 4)
    return ip->bytes[0] == 127;
  return *ip == *parseNormalizedIP("::1");
}

void writeProxyFailure(ResponseWriter &w, const std::string &error,
                       std::chrono::milliseconds duration, const std::string &targetURL) {
  message::writeJSONReply(w, 502,
                          JsonValue::map({{"error", error},
                                          {"durationMs", static_cast<long long>(duration.count())},
                                          {"targetURL", targetURL}}));
}

// Bodies up to this size are escaped into the reply at once and go out
// with its head; larger ones are escaped while the reply is written.
constexpr std::size_t inlineBodyBytes = 64 * 1024;

// The body of a large answer, shared by the client thread that adds to it
// while it arrives and the connection that writes it. Its bytes are held
// once: in one block of the announced length while they arrive, or as read
// whole. What has arrived never moves or changes, so the connection
// escapes it without the lock.
class AnswerBody {
public:
  // Still arriving. A new block is reserved, not touched: pages are taken
  // as bytes arrive, so a target that announces much and sends little costs
  // little. The block is kept for the next call when this one is over.
  AnswerBody(platform::LargeBlock block, std::uint64_t length)
      : block_(std::move(block)), bytes_(block_.bytes.get()),
        capacity_(static_cast<std::size_t>(length)) {}
  ~AnswerBody() {
    if (block_.bytes)
      platform::keepLargeBlock(std::move(block_));
  }
  AnswerBody(const AnswerBody &) = delete;
  AnswerBody &operator=(const AnswerBody &) = delete;

  // Read whole, with what follows it in the reply.
  AnswerBody(std::string whole, std::string rest)
      : whole_(std::move(whole)), bytes_(whole_.data()), capacity_(whole_.size()),
        filled_(capacity_), arrived_(capacity_), ended_(true), rest_(std::move(rest)) {}

  // On the client thread. False when the piece would overrun the block.
  bool add(std::string_view piece) {
    if (piece.size() > capacity_ - filled_)
      return false;
    std::memcpy(block_.bytes.get() + filled_, piece.data(), piece.size());
    filled_ += piece.size();
    std::unique_lock lock(mutex_);
    arrived_ = filled_;
    wakeWaiter(lock);
    return true;
  }

  // On the client thread, once, when the call is over: the members that
  // follow "body" in the reply.
  void end(std::string rest) {
    std::unique_lock lock(mutex_);
    rest_ = std::move(rest);
    ended_ = true;
    wakeWaiter(lock);
  }

  // On the client thread, instead of end(), when the rest of the reply
  // cannot be made: the reply already on its way is cut off.
  void fail() {
    std::unique_lock lock(mutex_);
    failed_ = ended_ = true;
    wakeWaiter(lock);
  }

  struct Progress {
    std::size_t arrived = 0;
    bool ended = false;
    bool failed = false;
  };
  Progress progress() {
    std::lock_guard lock(mutex_);
    return {arrived_, ended_, failed_};
  }
  const char *data() const { return bytes_; }
  // Valid once progress() has said ended.
  const std::string &rest() const { return rest_; }

  // Calls wake once something has changed since seen: now, or when it does.
  void waitForChange(Progress seen, std::function<void()> wake) {
    std::unique_lock lock(mutex_);
    if (arrived_ != seen.arrived || ended_ != seen.ended) {
      lock.unlock();
      wake();
      return;
    }
    wake_ = std::move(wake);
  }

private:
  void wakeWaiter(std::unique_lock<std::mutex> &lock) {
    std::function<void()> wake = std::move(wake_);
    wake_ = nullptr;
    lock.unlock();
    if (wake)
      wake();
  }

  platform::LargeBlock block_;
  const std::string whole_;
  const char *const bytes_;
  const std::size_t capacity_;
  std::size_t filled_ = 0; // client thread only
  std::mutex mutex_;
  std::size_t arrived_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::string rest_;
  std::function<void()> wake_;
};

// The success reply of a large body: its JSON literal is made piece by
// piece as the connection sends it, so a body of "<" (six bytes each once
// escaped) costs its own size, not six times it. A body read whole has its
// length counted first and goes out with it; one still arriving goes out
// chunked as it comes, and the connection waits for the rest, so the
// reply is on its way while the target still sends.
class ProxyAnswerSource : public platform::BodySource {
public:
  explicit ProxyAnswerSource(std::shared_ptr<AnswerBody> body)
      : body_(std::move(body)), size_(wholeSize(*body_)) {}

  std::uint64_t size() const override { return size_; }

  std::string_view next() override {
    switch (stage_) {
    case Stage::Head:
      stage_ = Stage::Body;
      return head;
    case Stage::Body:
      seen_ = body_->progress();
      if (seen_.failed) {
        stage_ = Stage::Done;
        return {};
      }
      if (const std::string_view piece = literal_.next({body_->data(), seen_.arrived}, seen_.ended);
          !piece.empty())
        return piece;
      if (!literal_.finished())
        return {}; // nothing new yet
      stage_ = Stage::Done;
      return body_->rest();
    case Stage::Done:
      return {};
    }
    return {};
  }

  bool waitForMore(std::function<void()> wake) override {
    if (stage_ == Stage::Done)
      return false;
    body_->waitForChange(seen_, std::move(wake));
    return true;
  }

  bool failed() const override { return seen_.failed; }

private:
  static constexpr std::string_view head = "{\"body\":";
  enum class Stage { Head, Body, Done };

  static std::uint64_t wholeSize(AnswerBody &body) {
    const AnswerBody::Progress all = body.progress();
    if (!all.ended)
      return unknownSize;
    return head.size() + message::jsonStringLength({body.data(), all.arrived}) + body.rest().size();
  }

  const std::shared_ptr<AnswerBody> body_;
  const std::uint64_t size_;
  message::JsonStringPieces literal_;
  Stage stage_ = Stage::Head;
  AnswerBody::Progress seen_;
};

// Header fields under their canonical names, in the order each name first
// came. A name is found through an index: a call or an answer may hold tens
// of thousands of them, and answers are put together on the thread that
// every call shares.
class CanonicalFields {
public:
  // The value already under name, or null after adding name with value.
  std::string *findOrAdd(std::string name, std::string_view value) {
    const auto [at, added] = position_.try_emplace(name, fields_.size());
    if (!added)
      return &fields_[at->second].second;
    fields_.emplace_back(std::move(name), value);
    return nullptr;
  }
  bool has(const std::string &name) const { return position_.count(name) > 0; }
  std::vector<std::pair<std::string, std::string>> &fields() { return fields_; }

private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::unordered_map<std::string, std::size_t> position_;
};

// What follows "body" in the success reply; "body" sorts before every
// other key. Starts with the comma.
std::string answerRest(const platform::HttpClientResponse &answer) {
  // All values of a name joined in the order received.
  CanonicalFields joined;
  for (const auto &[name, value] : answer.headers) {
    std::string canonical = canonicalHeaderName(name);
    if (answer.decoded && (canonical == "Content-Encoding" || canonical == "Content-Length"))
      continue;
    if (std::string *earlier = joined.findOrAdd(std::move(canonical), value))
      earlier->append(", ").append(value);
  }
  message::JsonMembers headerMembers;
  for (auto &[name, value] : joined.fields())
    headerMembers.emplace_back(name, JsonValue(std::move(value)));

  std::string statusText = answer.statusLine;
  if (answer.http2)
    statusText = std::to_string(answer.statusCode) + " " +
                 std::string(platform::statusText(answer.statusCode));
  std::string rest = message::writeJSON(JsonValue::map({
      {"durationMs", static_cast<long long>(answer.headerTime.count())},
      {"headers", JsonValue::map(std::move(headerMembers))},
      {"sizeBytes", static_cast<long long>(answer.bodyBytes)},
      {"statusCode", answer.statusCode},
      {"statusText", std::move(statusText)},
  }));
  rest[0] = ','; // in place of its opening brace
  return rest;
}

void writeProxyAnswer(ResponseWriter &w, platform::HttpClientResponse &answer) {
  std::string rest = answerRest(answer);
  w.header().set("Content-Type", "application/json");
  if (answer.body.size() > inlineBodyBytes) {
    w.write(std::make_unique<ProxyAnswerSource>(
        std::make_shared<AnswerBody>(std::move(answer.body), std::move(rest))));
    return;
  }
  std::string text = "{\"body\":";
  text.reserve(text.size() + answer.body.size() + answer.body.size() / 8 + rest.size() + 16);
  message::appendJSONString(text, answer.body);
  text += rest;
  w.write(std::move(text));
}

void writeProxyResult(ResponseWriter &w, platform::HttpClientResponse &answer, std::int64_t limit,
                      const std::string &targetURL) {
  if (!answer.answered) {
    writeProxyFailure(w, answer.error, answer.headerTime, targetURL);
    return;
  }
  // The limit stops the reading at limit + 1 bytes, so a larger body is
  // never read to its end.
  if (answer.limitReached) {
    writeProxyFailure(w, "response body too large (limit " + std::to_string(limit) + " bytes)",
                      answer.headerTime, targetURL);
    return;
  }
  writeProxyAnswer(w, answer);
}

// Browsers and common clients send a blank in a path or query as %20; the
// URL parser refuses it raw.
std::string encodeBlanks(std::string_view url) {
  std::string out(url);
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return out;
  const auto pathStart = url.find_first_of("/?#", scheme + 3);
  if (pathStart == std::string_view::npos)
    return out;
  out.resize(pathStart);
  for (const char c : url.substr(pathStart)) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

// What a call in flight holds: the URL its transfer was handed, and the
// reply it finishes when the transfer is done.
struct ProxyCall {
  ProxyCall(platform::ParsedURL u, std::string target, std::int64_t l)
      : url(std::move(u)), targetURL(std::move(target)), limit(l) {}
  ProxyCall(const ProxyCall &) = delete;
  ProxyCall &operator=(const ProxyCall &) = delete;
  // A call let go before its relayed reply was ended (making the rest of
  // it threw) cuts that reply off rather than leave its caller waiting.
  ~ProxyCall() {
    if (!arriving)
      return;
    try {
      arriving->fail();
    } catch (...) { // its wake-up could not be posted: nothing more to do
    }
  }
  platform::ParsedURL url;
  std::string targetURL;
  std::int64_t limit;
  std::unique_ptr<platform::DeferredReply> reply;
  // Set when the reply went out while the body arrived.
  std::shared_ptr<AnswerBody> arriving;
};

// A large body whose length the target announced is relayed while it
// arrives: the reply starts at once, chunked, so the caller's transfer
// overlaps the target's instead of following it. It fits under the limit
// by its announcement, so the reply cannot turn into the over-the-limit
// 502 after it has started.
platform::HttpClientStreamStart relayWhileArriving(const std::shared_ptr<ProxyCall> &call) {
  return [call](std::uint64_t length) -> platform::HttpClientBodySink {
    if (length <= inlineBodyBytes)
      return {};
    platform::LargeBlock block = platform::takeLargeBlock(static_cast<std::size_t>(length));
    if (!block.bytes)
      return {}; // read whole instead, as any other body
    auto body = std::make_shared<AnswerBody>(std::move(block), length);
    call->arriving = body;
    ResponseWriter &w = call->reply->writer();
    w.header().set("Content-Type", "application/json");
    w.write(std::make_unique<ProxyAnswerSource>(body));
    call->reply->finish();
    call->reply.reset();
    return [body](std::string_view piece) { return body->add(piece); };
  };
}

std::int64_t proxyBodyLimit(std::int64_t configured) {
  return configured > 0 ? configured : defaultMaxProxyBytes;
}

void writeBlocked(ResponseWriter &w, const std::string &targetURL) {
  message::writeJSONReply(
      w, 403,
      JsonValue::map({{"error", "target URL is blocked (cloud metadata endpoints are not "
                                "proxyable)"},
                      {"targetURL", targetURL}}));
}

// The call's body, or none when a refusal has been written.
std::optional<ProxyRequest> readProxyRequest(ResponseWriter &w, Request &r) {
  if (r.method != "POST") {
    platform::writeTextError(w, "Method Not Allowed", 405);
    return std::nullopt;
  }
  ProxyRequest req;
  if (auto d = message::decodeJSONBody(*r.body, {{"url", &req.URL},
                                                 {"method", &req.Method},
                                                 {"headers", &req.Headers},
                                                 {"body", &req.Body}});
      !d.ok()) {
    platform::writeTextError(w, "Invalid JSON payload: " + d.error(), 400);
    return std::nullopt;
  }
  req.Method = platform::toUpperASCII(req.Method);
  return req;
}

// What follows a screening that let the target pass: the request is built
// and handed to the client, and the reply deferred to the call's end.
// Nothing here waits when the server can defer replies.
void startProxyCall(ResponseWriter &w, Request &r, const ProxyRequest &req, platform::ParsedURL url,
                    std::int64_t limit) {
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!isHeaderToken(method)) {
    platform::writeTextError(w,
                             "Failed to create target request: invalid method " +
                                 platform::quoteText(message::toValidUTF8(method)),
                             400);
    return;
  }
  auto call = std::make_shared<ProxyCall>(std::move(url), req.URL, limit);
  auto outgoing = buildOutgoingRequest(req, method, call->url);
  if (!outgoing.ok()) {
    writeProxyFailure(w, outgoing.error(), std::chrono::milliseconds(0), req.URL);
    return;
  }
  outgoing->maxBodyBytes = static_cast<std::uint64_t>(call->limit) + 1;

  // The call runs on the client's own thread and finishes the reply from
  // there; this thread is free at once. It runs to its end or its own
  // overall timeout even when our caller has gone: it is not tied to the
  // incoming request.
  if (r.deferReply)
    call->reply = r.deferReply();
  if (call->reply) {
    // Chunked framing needs an HTTP/1.1 caller.
    if (r.version >= 11)
      outgoing->streamBody = relayWhileArriving(call);
    // Handed to the client thread only once this handler is over, so that
    // a fast answer finds the request let go and its reply leaves from the
    // client thread at once.
    platform::DeferredReply &reply = *call->reply;
    reply.afterHandler([call, outgoing = std::move(*outgoing)]() mutable {
      platform::startHttpRequest(std::move(outgoing), [call](platform::HttpClientResponse answer) {
        if (call->arriving) {
          // The status and headers are final, and so is the count of bytes.
          call->arriving->end(answerRest(answer));
          call->arriving.reset();
          return;
        }
        writeProxyResult(call->reply->writer(), answer, call->limit, call->targetURL);
        call->reply->finish();
        call->reply.reset();
      });
    });
    return;
  }
  // A server that cannot defer the reply: wait for it here.
  std::promise<platform::HttpClientResponse> done;
  platform::startHttpRequest(std::move(*outgoing), [&done](platform::HttpClientResponse answer) {
    done.set_value(std::move(answer));
  });
  platform::HttpClientResponse answer = done.get_future().get();
  writeProxyResult(w, answer, call->limit, call->targetURL);
}

// Screening with its DNS step, which may wait 2 seconds, then the call.
void screenAndStart(ResponseWriter &w, Request &r, const ProxyRequest &req, platform::ParsedURL url,
                    const std::string &sentURL, std::int64_t limit) {
  if (isBlockedProxyTarget(url, sentURL)) {
    writeBlocked(w, req.URL);
    return;
  }
  startProxyCall(w, r, req, std::move(url), limit);
}

// Everything after decoding; may wait for the client library to load and
// for the screening lookup.
void proxyDecoded(ResponseWriter &w, Request &r, const ProxyRequest &req, std::int64_t limit) {
  if (auto loaded = platform::loadHttpClient(); !loaded.ok()) {
    writeProxyFailure(w, loaded.error(), std::chrono::milliseconds(0), req.URL);
    return;
  }
  const std::string sentURL = encodeBlanks(req.URL);
  auto url = platform::ParsedURL::parse(sentURL);
  if (!url.ok()) {
    writeBlocked(w, req.URL);
    return;
  }
  screenAndStart(w, r, req, std::move(*url), sentURL, limit);
}

} // namespace

bool isHeaderToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

std::string canonicalHeaderName(std::string_view name) {
  if (!isHeaderToken(name))
    return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char &c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

platform::Result<platform::HttpClientRequest> buildOutgoingRequest(const ProxyRequest &req,
                                                                   const std::string &method,
                                                                   const platform::ParsedURL &url) {
  platform::HttpClientRequest out;
  out.method = method;
  out.url = &url;
  // A later value of a name replaces the earlier one.
  CanonicalFields headers;
  for (const auto &[name, value] : req.Headers) {
    if (!isHeaderToken(name))
      return platform::makeError("invalid header field name \"" + message::toValidUTF8(name) +
                                 "\"");
    // HTTP allows no control byte in a value but the horizontal tab.
    if (std::any_of(value.begin(), value.end(), [](char ch) {
          const auto c = static_cast<unsigned char>(ch);
          return (c < 0x20 && c != '\t') || c == 0x7F;
        }))
      return platform::makeError("invalid header field value for \"" + name + "\"");
    std::string canonical = canonicalHeaderName(name);
    // The client writes Host from the URL and frames the body itself.
    if (canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding")
      continue;
    if (std::string *earlier = headers.findOrAdd(std::move(canonical), value))
      *earlier = value;
  }
  if (!headers.has("User-Agent"))
    headers.findOrAdd("User-Agent", std::string("quorvin-agent/") + agentVersion);
  out.requestCompression =
      !headers.has("Accept-Encoding") && !headers.has("Range") && method != "HEAD";
  out.headers = std::move(headers.fields());
  if (!req.Body.empty())
    out.body = req.Body;

  const std::string scheme = url.scheme();
  if (!isLoopbackHost(url.host())) {
    if (scheme == "http")
      out.proxy = proxyVariable("HTTP_PROXY", "http_proxy");
    else if (scheme == "https")
      out.proxy = proxyVariable("HTTPS_PROXY", "https_proxy");
    out.noProxy = proxyVariable("NO_PROXY", "no_proxy");
  }
  out.connectCheck = [](std::string_view network, std::string_view address) {
    return checkConnectAddress(network, address, nullptr);
  };
  return out;
}

void AgentServer::handleProxy(ResponseWriter &w, Request &r) const {
  if (auto req = readProxyRequest(w, r))
    proxyDecoded(w, r, *req, proxyBodyLimit(MaxProxyBytes));
}

platform::Handler AgentServer::handleProxyQuickStage(ResponseWriter &w, Request &r) const {
  auto req = readProxyRequest(w, r);
  if (!req)
    return {};
  const std::int64_t limit = proxyBodyLimit(MaxProxyBytes);
  // Loading the library reads files from disk: the first call goes to a
  // worker.
  if (!platform::isHttpClientLoaded())
    return [req = std::make_shared<ProxyRequest>(std::move(*req)),
            limit](ResponseWriter &rw, Request &rr) { proxyDecoded(rw, rr, *req, limit); };
  std::string sentURL = encodeBlanks(req->URL);
  auto url = platform::ParsedURL::parse(sentURL);
  if (!url.ok()) {
    writeBlocked(w, req->URL);
    return {};
  }
  const std::optional<bool> blocked = isBlockedWithoutLookup(*url, sentURL);
  if (!blocked) {
    // A host name: its lookup may take 2 seconds, which only a worker may
    // spend.
    return [req = std::make_shared<ProxyRequest>(std::move(*req)),
            url = std::make_shared<platform::ParsedURL>(std::move(*url)),
            sentURL = std::move(sentURL), limit](ResponseWriter &rw, Request &rr) {
      screenAndStart(rw, rr, *req, std::move(*url), sentURL, limit);
    };
  }
  if (*blocked) {
    writeBlocked(w, req->URL);
    return {};
  }
  startProxyCall(w, r, *req, std::move(*url), limit);
  return {};
}
