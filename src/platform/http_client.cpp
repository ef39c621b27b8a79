#include "platform/http_client.hpp"
#include "platform/answer_body.hpp"
#include "platform/answer_head.hpp"
#include "platform/ascii.hpp"
#include "platform/system.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The part of libcurl we call, resolved from the library loaded at run
// time. Linking it normally would map libssl, libcrypto, nghttp2 and the
// rest into every agent at start, for a feature many sessions never use.
struct CurlAPI {
  CURLcode (*globalInit)(long);
  CURL *(*easyInit)();
  CURLcode (*easySetopt)(CURL *, CURLoption, ...);
  CURLcode (*easyPerform)(CURL *);
  CURLcode (*easyGetinfo)(CURL *, CURLINFO, ...);
  void (*easyCleanup)(CURL *);
  void (*easyReset)(CURL *);
  const char *(*easyStrerror)(CURLcode);
  curl_slist *(*slistAppend)(curl_slist *, const char *);
  void (*slistFreeAll)(curl_slist *);
  CURLU *(*urlNew)();
  void (*urlCleanup)(CURLU *);
  CURLUcode (*urlSet)(CURLU *, CURLUPart, const char *, unsigned int);
  CURLUcode (*urlGet)(const CURLU *, CURLUPart, char **, unsigned int);
  const char *(*urlStrerror)(CURLUcode);
  void (*free)(void *);
  CURLM *(*multiInit)();
  CURLMcode (*multiCleanup)(CURLM *);
  CURLMcode (*multiAddHandle)(CURLM *, CURL *);
  CURLMcode (*multiRemoveHandle)(CURLM *, CURL *);
  CURLMcode (*multiPerform)(CURLM *, int *);
  CURLMcode (*multiPoll)(CURLM *, curl_waitfd[], unsigned int, int, int *);
  CURLMcode (*multiWakeup)(CURLM *);
  CURLMsg *(*multiInfoRead)(CURLM *, int *);
  const char *(*multiStrerror)(CURLMcode);
};

struct Loaded {
  CurlAPI api{};
  // zlib, for the one encoding we decode ourselves; libcurl has already
  // mapped it, so loading it costs nothing more.
  ZlibAPI zlib{};
  std::string error; // empty once loaded
};

// Set once loading has succeeded; the release pairs with the acquire of a
// thread that then uses the API without taking the lock.
std::atomic<bool> loadedOK{false};
std::mutex loadMutex;
Loaded library; // written under loadMutex until loadedOK, read-only after

// One attempt to load the libraries; library.error stays empty on
// success. A failure is not kept: it may be passing (out of descriptors or
// memory while the files are opened), and the next call tries again.
void tryLoad() {
  // Never closed: OpenSSL and curl keep process-wide state that outlives
  // any one transfer.
  void *lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char *why = ::dlerror();
    library.error = std::string("HTTP client library unavailable: ") +
                    (why != nullptr ? why : "libcurl.so.4 not found");
    return;
  }
  bool missing = false;
  const auto resolve = [&](auto &slot, const char *name) {
    void *symbol = ::dlsym(lib, name);
    if (symbol == nullptr) {
      missing = true;
      if (library.error.empty())
        library.error = std::string("HTTP client library lacks ") + name;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  CurlAPI &a = library.api;
  resolve(a.globalInit, "curl_global_init");
  resolve(a.easyInit, "curl_easy_init");
  resolve(a.easySetopt, "curl_easy_setopt");
  resolve(a.easyPerform, "curl_easy_perform");
  resolve(a.easyGetinfo, "curl_easy_getinfo");
  resolve(a.easyCleanup, "curl_easy_cleanup");
  resolve(a.easyReset, "curl_easy_reset");
  resolve(a.easyStrerror, "curl_easy_strerror");
  resolve(a.slistAppend, "curl_slist_append");
  resolve(a.slistFreeAll, "curl_slist_free_all");
  resolve(a.urlNew, "curl_url");
  resolve(a.urlCleanup, "curl_url_cleanup");
  resolve(a.urlSet, "curl_url_set");
  resolve(a.urlGet, "curl_url_get");
  resolve(a.urlStrerror, "curl_url_strerror");
  resolve(a.free, "curl_free");
  resolve(a.multiInit, "curl_multi_init");
  resolve(a.multiCleanup, "curl_multi_cleanup");
  resolve(a.multiAddHandle, "curl_multi_add_handle");
  resolve(a.multiRemoveHandle, "curl_multi_remove_handle");
  resolve(a.multiPerform, "curl_multi_perform");
  resolve(a.multiPoll, "curl_multi_poll");
  resolve(a.multiWakeup, "curl_multi_wakeup");
  resolve(a.multiInfoRead, "curl_multi_info_read");
  resolve(a.multiStrerror, "curl_multi_strerror");
  if (missing)
    return;
  void *z = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (z == nullptr) {
    library.error = "HTTP client library unavailable: libz.so.1 not found";
    return;
  }
  lib = z;
  ZlibAPI &zl = library.zlib;
  resolve(zl.startGunzip, "inflateInit2_");
  resolve(zl.inflateSome, "inflate");
  resolve(zl.inflateRestart, "inflateReset");
  resolve(zl.inflateFinish, "inflateEnd");
  if (missing)
    return;
  if (const CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    library.error = std::string("HTTP client initialisation failed: ") + a.easyStrerror(rc);
    return;
  }
}

// Only after a successful loadHttpClient.
const CurlAPI &api() { return library.api; }
const ZlibAPI &zlib() { return library.zlib; }

std::string takeCurlString(char *p) {
  if (p == nullptr)
    return {};
  std::string s(p);
  api().free(p);
  return s;
}

bool hasHeader(const HttpClientRequest &request, std::string_view lowerName) {
  for (const auto &[name, value] : request.headers)
    if (toLowerASCII(name) == lowerName)
      return true;
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist *l) const { api().slistFreeAll(l); }
};
struct EasyDeleter {
  void operator()(CURL *c) const { api().easyCleanup(c); }
};

struct ZStreamDeleter {
  void operator()(z_stream *z) const {
    zlib().inflateFinish(z);
    delete z;
  }
};

// One call: its request, its answer so far, the handles it owns and the
// state its callbacks share. Lives on the client thread from its start to
// its end.
struct Transfer {
  HttpClientRequest request;
  HttpClientDone done;
  HttpClientResponse response;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headerLines;
  std::unique_ptr<z_stream, ZStreamDeleter> gunzip; // set when we decode
  HttpClientBodySink sink;                          // set when the body is streamed
  std::uint64_t sinkRoom = 0;                       // what the sink may still take
  char errorText[CURL_ERROR_SIZE] = {};
  Clock::time_point start;
  AnswerHeadState head;
  bool bodyStarted = false;
  bool endedByHeaders = false; // a HEAD answer, complete without a body
  std::string refusal;         // the connect-time hook's first refusal
};

std::string socketAddressText(const curl_sockaddr *address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address->addr, sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    std::string out = text;
    out.append(":").append(std::to_string(ntohs(in.sin_port)));
    return out;
  }
  if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    // Read from the socket address itself: the scope identifier lives apart
    // from the 16 bytes and so cannot disguise a link-local address.
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address->addr, sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    std::string out = "[";
    out.append(text).append("]:").append(std::to_string(ntohs(in6.sin6_port)));
    return out;
  }
  return {};
}

curl_socket_t checkAndOpenSocket(void *clientp, curl_sockaddr *address) {
  auto *t = static_cast<Transfer *>(clientp);
  // A call is one exchange. curl repeats a request on a new connection
  // after a 417 answer to "Expect: 100-continue", and again after each
  // 417 until the overall timeout; once an answer has come, that answer is
  // the call's result.
  if (t->response.answered)
    return CURL_SOCKET_BAD;
  const std::string text = socketAddressText(address);
  const std::string network = address->family == AF_INET6 ? "tcp6" : "tcp4";
  Result<void> verdict;
  if (text.empty())
    verdict = makeError("connection blocked: unsupported address family");
  else if (t->request.connectCheck)
    verdict = t->request.connectCheck(network, text);
  if (!verdict.ok()) {
    if (t->refusal.empty())
      t->refusal =
          "connect to " + (text.empty() ? std::string("socket") : text) + ": " + verdict.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t takeHeader(char *data, std::size_t size, std::size_t count, void *userp) {
  auto *t = static_cast<Transfer *>(userp);
  const std::size_t n = size * count;
  // Trailers are not part of the answer's headers. They follow the end of
  // the headers, which an empty chunked body may not have started.
  if (t->response.answered)
    return n;
  const AnswerHeadStep step =
      readAnswerHeadLine(std::string_view(data, n), t->head, t->response, t->request.method);
  if (step == AnswerHeadStep::more)
    return n;
  t->response.headerTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
  if (step == AnswerHeadStep::endedByHeader) {
    t->endedByHeaders = true;
    return 0;
  }
  return n;
}

// The answer's single Content-Encoding is gzip and we asked for it: then,
// and only then, we decode.
bool decodesGzip(const Transfer &t) {
  if (!t.request.requestCompression)
    return false;
  std::string_view encoding;
  int count = 0;
  for (const auto &[name, value] : t.response.headers) {
    if (equalsIgnoreCase(name, "content-encoding")) {
      encoding = value;
      ++count;
    }
  }
  return count == 1 && equalsIgnoreCase(encoding, "gzip");
}

// 204, 304 and an announced length of 0 carry no body, so there is
// nothing to decode whatever encoding they name; a chunked answer may
// still turn out empty, but it was sent as a body.
bool answerCanHaveBody(const Transfer &t) {
  if (t.response.statusCode == 204 || t.response.statusCode == 304)
    return false;
  bool zeroLength = false;
  for (const auto &[name, value] : t.response.headers) {
    if (equalsIgnoreCase(name, "transfer-encoding"))
      return true;
    if (equalsIgnoreCase(name, "content-length"))
      zeroLength = value == "0";
  }
  return !zeroLength;
}

// The body length the answer announces, when its bytes arrive as sent; 0
// when unknown. Capped by the caller, so a false announcement costs no more
// than the limit. exact: only when it is the one length that frames the
// body (a single Content-Length and no transfer coding beside it).
std::uint64_t announcedLength(const Transfer &t, bool exact = false) {
  if (t.gunzip)
    return 0; // decoded bytes outnumber the announced ones
  std::uint64_t announced = 0;
  int lengths = 0;
  for (const auto &[name, value] : t.response.headers) {
    if (exact && equalsIgnoreCase(name, "transfer-encoding"))
      return 0;
    if (!equalsIgnoreCase(name, "content-length"))
      continue;
    ++lengths;
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      continue;
    announced = std::stoull(value);
  }
  return exact && lengths != 1 ? 0 : announced;
}

// Hands the bytes to the stream's sink, never past the announced length:
// a target that sends more than it announced is cut off there.
bool passToSink(Transfer &t, const char *data, std::size_t n) {
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(n, t.sinkRoom));
  if (taken > 0 && !t.sink(std::string_view(data, taken)))
    return false;
  t.sinkRoom -= taken;
  t.response.bodyBytes += taken;
  return taken == n;
}

std::size_t takeBody(char *data, std::size_t size, std::size_t count, void *userp) {
  auto *t = static_cast<Transfer *>(userp);
  const std::size_t n = size * count;
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    if (decodesGzip(*t)) {
      t->gunzip.reset(new z_stream{});
      if (zlib().startGunzip(t->gunzip.get(), 16 + MAX_WBITS, ZLIB_VERSION,
                             static_cast<int>(sizeof(z_stream))) != Z_OK) {
        t->gunzip.reset();
        return 0;
      }
    }
    if (const std::uint64_t exact = announcedLength(*t, true);
        t->request.streamBody && exact > 0 && exact < t->request.maxBodyBytes) {
      t->sink = t->request.streamBody(exact);
      t->sinkRoom = exact;
    }
    if (!t->sink) {
      // One allocation of the announced size rather than a doubling series,
      // which would briefly hold twice the body.
      const std::uint64_t expected = std::min(announcedLength(*t), t->request.maxBodyBytes);
      t->response.body.reserve(static_cast<std::size_t>(expected));
      adviseHugePages(t->response.body.data(), t->response.body.capacity());
    }
  }
  // Anything but n stops the transfer and drops its connection.
  bool more = false;
  if (t->sink)
    more = passToSink(*t, data, n);
  else
    more = t->gunzip
               ? gunzipAnswerBody(*t->gunzip, zlib(), t->response, t->request.maxBodyBytes, data, n)
               : keepAnswerBody(t->response, t->request.maxBodyBytes, data, n);
  return more ? n : 0;
}

// curl calls these, and no exception may cross its frames: one would end
// the agent, whatever a single target sent. Running out of memory (a limit
// on the agent's address space), or any other failure, fails this call
// alone, as a failed write or a refused connection.
std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *userp) {
  try {
    return takeHeader(data, size, count, userp);
  } catch (...) {
    return 0;
  }
}

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *userp) {
  try {
    return takeBody(data, size, count, userp);
  } catch (...) {
    return 0;
  }
}

curl_socket_t openSocket(void *clientp, curlsocktype, curl_sockaddr *address) {
  try {
    return checkAndOpenSocket(clientp, address);
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
}

// The sockets curl has let go this round, on the client thread only.
// curl closes a finished call's connection before it reports the call
// done, and the kernel's work for that close (the FIN, and the target's
// side of it on a local target) would then come before the caller's
// reply; it is done once the round's replies have gone out instead.
std::vector<curl_socket_t> socketsToClose;

int deferClose(void *, curl_socket_t socket) {
  try {
    socketsToClose.push_back(socket);
  } catch (...) {
    ::close(socket);
  }
  return 0;
}

void closeDeferredSockets() {
  for (const curl_socket_t socket : socketsToClose)
    ::close(socket);
  socketsToClose.clear();
}

// Sets every option of the call on its handle; the handle then refers to
// the transfer's own request, header list and error buffer.
void configure(Transfer &t) {
  const CurlAPI &c = api();
  const HttpClientRequest &request = t.request;
  CURL *e = t.easy.get();

  // Only the headers we are given, plus Host and framing: curl's own
  // additions are switched off unless the caller set them.
  // Appended at the tail: curl_slist_append walks from the node it is
  // given to the end, so handing it the head would make many headers cost
  // their number squared.
  curl_slist *tail = nullptr;
  const auto addLine = [&](const std::string &line) {
    curl_slist *appended = c.slistAppend(tail, line.c_str());
    if (appended == nullptr)
      return;
    if (tail == nullptr)
      t.headerLines.reset(appended);
    tail = tail == nullptr ? appended : tail->next;
  };
  // The blanks and tabs around a value are no part of it. curl drops a
  // "Name: " line whose value is only blanks (it reads it as "remove this
  // header"); "Name;" is its way to send a header empty.
  for (const auto &[name, value] : request.headers) {
    const std::string_view trimmed = trimBlanks(value);
    if (trimmed.empty())
      addLine(name + ";");
    else
      addLine(name + ": " + std::string(trimmed));
  }
  if (request.requestCompression)
    addLine("Accept-Encoding: gzip");
  for (const char *own : {"accept", "expect", "content-type"})
    if (!hasHeader(request, own))
      addLine(std::string(own) + ":");

  const auto ms = [](auto d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  c.easySetopt(e, CURLOPT_PRIVATE, &t);
  c.easySetopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easySetopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  c.easySetopt(e, CURLOPT_CURLU, static_cast<CURLU *>(request.url->handle()));
  c.easySetopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easySetopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easySetopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.easySetopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  c.easySetopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easySetopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easySetopt(e, CURLOPT_PROXY, request.proxy.c_str()); // "" also ignores curl's own env reading
  if (!request.noProxy.empty())
    c.easySetopt(e, CURLOPT_NOPROXY, request.noProxy.c_str());
  c.easySetopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // All calls share one multi handle, and with it a connection pool, a DNS
  // cache and TLS sessions; each call keeps to its own.
  c.easySetopt(e, CURLOPT_FRESH_CONNECT, 1L);
  c.easySetopt(e, CURLOPT_FORBID_REUSE, 1L);
  c.easySetopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  c.easySetopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // A call that ends while its name is still being looked up (its connect
  // timeout, a slow name server) leaves the lookup thread to finish alone;
  // otherwise curl waits for that thread, on the one thread every call
  // runs on, for as long as the system's resolver takes.
  c.easySetopt(e, CURLOPT_QUICK_EXIT, 1L);
  // curl's connect timeout also covers the TLS handshake.
  c.easySetopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(request.connectTimeout));
  c.easySetopt(e, CURLOPT_TIMEOUT_MS, ms(request.totalTimeout));
  c.easySetopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, ms(request.expectContinueTimeout));
  c.easySetopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  c.easySetopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(request.keepAlivePeriod.count()));
  c.easySetopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(request.keepAlivePeriod.count()));
  c.easySetopt(e, CURLOPT_MAXCONNECTS, request.maxIdleConnections);
  c.easySetopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(request.idleConnectionTimeout.count()));
  c.easySetopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  c.easySetopt(e, CURLOPT_OPENSOCKETDATA, &t);
  c.easySetopt(e, CURLOPT_CLOSESOCKETFUNCTION, &deferClose);
  c.easySetopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  c.easySetopt(e, CURLOPT_HEADERDATA, &t);
  // Larger reads mean fewer system calls and callbacks for bodies of
  // megabytes; the buffer is only touched as far as data arrives.
  c.easySetopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  c.easySetopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  c.easySetopt(e, CURLOPT_WRITEDATA, &t);
  // The bytes as the target sent them: gzip, the one encoding we undo, is
  // undone by onBody.
  c.easySetopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  c.easySetopt(e, CURLOPT_HTTPHEADER, t.headerLines.get());

  const std::string &method = request.method;
  // The body option would turn the method into POST, so any method that
  // carries a body names itself, GET included.
  static const std::string empty;
  const std::string *body = request.body ? &*request.body : nullptr;
  if (body == nullptr && (method == "POST" || method == "PUT" || method == "PATCH"))
    body = &empty; // methods that carry a body announce an empty one rather than none
  // A HEAD with a body cannot be told to curl, which either drops the body
  // or waits for an answer body: onHeader ends it with the headers.
  if (method == "HEAD" && body == nullptr)
    c.easySetopt(e, CURLOPT_NOBODY, 1L);
  if (body != nullptr) {
    c.easySetopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    c.easySetopt(e, CURLOPT_POSTFIELDS, body->data());
    c.easySetopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET" && method != "HEAD") {
    c.easySetopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void complete(Transfer &t, CURLcode rc) {
  HttpClientResponse &response = t.response;
  if (!response.answered) {
    // The send time then runs until the failure.
    response.headerTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.start);
    response.headers.clear();
    response.body.clear();
    response.bodyBytes = 0;
    if (!t.refusal.empty())
      response.error = t.refusal;
    else if (t.errorText[0] != '\0')
      response.error = t.errorText;
    else if (rc == CURLE_OK)
      // curl ends a transfer cleanly when the target closes in the middle
      // of its head, though no answer came.
      response.error = "connection closed before the end of the answer's headers";
    else
      response.error = api().easyStrerror(rc);
  } else {
    response.decoded = decodesGzip(t) && answerCanHaveBody(t);
    response.bodyFailed = rc != CURLE_OK && !response.limitReached && !t.endedByHeaders;
  }
  // Out of memory while the caller's reply is made must not end the
  // thread every call runs on; the reply, dropped unfinished, says 500.
  try {
    t.done(std::move(response));
  } catch (...) {
  }
}

// The one thread that runs every call: curl's multi interface waits on all
// their sockets and timers at once, so a call costs no thread of its own
// however long its target takes. It starts with the first call and stays.
class ClientLoop {
public:
  // Null when the loop cannot be made now (no descriptors for the multi
  // handle's wake-up pair, no thread); the next call tries again.
  static ClientLoop *instance() {
    static std::atomic<ClientLoop *> made{nullptr};
    static std::mutex making;
    if (ClientLoop *loop = made.load(std::memory_order_acquire))
      return loop;
    std::lock_guard lock(making);
    if (ClientLoop *loop = made.load(std::memory_order_relaxed))
      return loop;
    CURLM *multi = api().multiInit();
    if (multi == nullptr)
      return nullptr;
    auto *loop = new ClientLoop(multi);
    try {
      std::thread([loop] { loop->run(); }).detach();
    } catch (const std::system_error &) {
      delete loop;
      api().multiCleanup(multi);
      return nullptr;
    }
    made.store(loop, std::memory_order_release);
    return loop;
  }

  void add(std::unique_ptr<Transfer> t) {
    bool asleep = false;
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
      asleep = waiting_;
    }
    // A loop that is not waiting looks at the queue before it waits again,
    // so only a waiting one needs the wake-up (a write to curl's socket
    // pair here, a poll's return and two reads there).
    if (asleep)
      api().multiWakeup(multi_);
  }

private:
  // The room for the kept handles is made here, so keeping one never
  // allocates.
  explicit ClientLoop(CURLM *multi) : multi_(multi) { spare_.reserve(maxSpareHandles); }

  void run() {
    const CurlAPI &c = api();
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
        waiting_ = false; // a wake-up until here is merely one too many
      }
      for (auto &t : fresh) {
        t->easy.reset(takeHandle());
        if (!t->easy) {
          std::snprintf(t->errorText, sizeof t->errorText, "cannot create HTTP client");
          complete(*t, CURLE_FAILED_INIT);
          continue;
        }
        try {
          configure(*t);
        } catch (...) {
          // Out of memory for a header line fails this call alone.
          std::snprintf(t->errorText, sizeof t->errorText, "cannot create HTTP request");
          complete(*t, CURLE_OUT_OF_MEMORY);
          continue;
        }
        t->start = Clock::now();
        if (const CURLMcode rc = c.multiAddHandle(multi_, t->easy.get()); rc != CURLM_OK) {
          std::snprintf(t->errorText, sizeof t->errorText, "%s", c.multiStrerror(rc));
          complete(*t, CURLE_FAILED_INIT);
          continue;
        }
        t.release(); // owned by the multi handle until it is done
      }
      int running = 0;
      c.multiPerform(multi_, &running);
      int left = 0;
      while (CURLMsg *m = c.multiInfoRead(multi_, &left)) {
        if (m->msg != CURLMSG_DONE)
          continue;
        Transfer *raw = nullptr;
        c.easyGetinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode rc = m->data.result;
        c.multiRemoveHandle(multi_, m->easy_handle);
        std::unique_ptr<Transfer> t(raw);
        complete(*t, rc);
        if (rc == CURLE_OK)
          keepHandle(*t);
      }
      closeDeferredSockets();
      {
        // Decided under the lock that add takes: a call queued before this
        // is seen here, and one queued after it finds the loop waiting.
        std::lock_guard lock(mutex_);
        if (!incoming_.empty())
          continue;
        waiting_ = true;
      }
      c.multiPoll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // A handle from an earlier call when one is kept, else a new one; null
  // when none can be made.
  CURL *takeHandle() {
    if (spare_.empty())
      return api().easyInit();
    CURL *e = spare_.back();
    spare_.pop_back();
    return e;
  }

  // A new handle for each call (zeroed kilobytes, a read buffer, freed
  // again at the end, partly across threads) was a twelfth of the
  // instructions of a small call. A cleanly ended call leaves its handle
  // for the next one, reset to curl's defaults at once so that none of this call's
  // options (method, headers, body, callbacks into the transfer about to
  // be freed) can reach another call, which sets every option anew. A
  // failed call's handle is dropped: it may still be tied to an abandoned
  // name lookup. Connections are never kept (the multi handle's pool,
  // forbidden to reuse them), and the handle keeps no cookies, alt-svc or
  // HSTS entries, none of which a call switches on.
  void keepHandle(Transfer &t) {
    if (spare_.size() >= maxSpareHandles)
      return;
    api().easyReset(t.easy.get());
    spare_.push_back(t.easy.release());
  }

  // Each may keep its read buffer (256 KiB, touched as far as a body
  // came), so only a few are kept: enough for calls that overlap now and then.
  static constexpr std::size_t maxSpareHandles = 4;

  CURLM *multi_;
  std::vector<CURL *> spare_; // client thread only
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_; // under mutex_
  bool waiting_ = false;                           // under mutex_: in multiPoll, or about to be
};

} // namespace

Result<void> loadHttpClient() {
  if (loadedOK.load(std::memory_order_acquire))
    return {};
  std::lock_guard lock(loadMutex);
  if (loadedOK.load(std::memory_order_relaxed))
    return {};
  library.error.clear();
  tryLoad();
  if (!library.error.empty())
    return makeError(library.error);
  loadedOK.store(true, std::memory_order_release);
  return {};
}

bool isHttpClientLoaded() { return loadedOK.load(std::memory_order_acquire); }

Result<ParsedURL> ParsedURL::parse(const std::string &text) {
  if (auto r = loadHttpClient(); !r.ok())
    return makeError(r.error());
  if (text.find('\0') != std::string::npos)
    return makeError("URL holds a NUL byte");
  CURLU *h = api().urlNew();
  if (h == nullptr)
    return makeError("out of memory");
  ParsedURL url(h);
  // Unknown schemes parse so that the transfer refuses them as protocols;
  // the path is sent as written, as the caller described it.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (const CURLUcode rc = api().urlSet(h, CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return makeError(api().urlStrerror(rc));
  return url;
}

ParsedURL::ParsedURL(ParsedURL &&other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

ParsedURL &ParsedURL::operator=(ParsedURL &&other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

ParsedURL::~ParsedURL() {
  if (handle_ != nullptr)
    api().urlCleanup(static_cast<CURLU *>(handle_));
}

std::string ParsedURL::scheme() const {
  char *p = nullptr;
  if (api().urlGet(static_cast<CURLU *>(handle_), CURLUPART_SCHEME, &p, 0) != CURLUE_OK)
    return {};
  return toLowerASCII(takeCurlString(p));
}

std::string ParsedURL::host() const {
  char *p = nullptr;
  if (api().urlGet(static_cast<CURLU *>(handle_), CURLUPART_HOST, &p, CURLU_URLDECODE) != CURLUE_OK)
    return {};
  return takeCurlString(p);
}

void startHttpRequest(HttpClientRequest request, HttpClientDone done) {
  HttpClientResponse failed;
  if (auto r = loadHttpClient(); !r.ok()) {
    failed.error = r.error();
    done(std::move(failed));
    return;
  }
  ClientLoop *loop = ClientLoop::instance();
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  if (loop == nullptr) {
    failed.error = "cannot create HTTP client";
    t->done(std::move(failed));
    return;
  }
  t->head.mayBeHTTP2 = t->request.url->scheme() == "https";
  // The handle is taken and set on the client thread, where a cleanly
  // ended call's handle waits for the next one.
  loop->add(std::move(t));
}

} // namespace platform
