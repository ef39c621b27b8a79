#include "platform/http_client.hpp"
#include "platform/ascii.hpp"
#include "platform/system.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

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
  const char *(*easyStrerror)(CURLcode);
  curl_slist *(*slistAppend)(curl_slist *, const char *);
  void (*slistFreeAll)(curl_slist *);
  CURLU *(*urlNew)();
  void (*urlCleanup)(CURLU *);
  CURLUcode (*urlSet)(CURLU *, CURLUPart, const char *, unsigned int);
  CURLUcode (*urlGet)(const CURLU *, CURLUPart, char **, unsigned int);
  const char *(*urlStrerror)(CURLUcode);
  void (*free)(void *);
};

struct Loaded {
  CurlAPI api{};
  std::string error; // empty once loaded
};

const Loaded &loaded() {
  static Loaded state;
  static std::once_flag once;
  std::call_once(once, [] {
    // Never closed: OpenSSL and curl keep process-wide state that outlives
    // any one transfer.
    void *lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char *why = ::dlerror();
      state.error = std::string("HTTP client library unavailable: ") +
                    (why != nullptr ? why : "libcurl.so.4 not found");
      return;
    }
    bool missing = false;
    const auto resolve = [&](auto &slot, const char *name) {
      void *symbol = ::dlsym(lib, name);
      if (symbol == nullptr) {
        missing = true;
        if (state.error.empty())
          state.error = std::string("HTTP client library lacks ") + name;
      }
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    CurlAPI &a = state.api;
    resolve(a.globalInit, "curl_global_init");
    resolve(a.easyInit, "curl_easy_init");
    resolve(a.easySetopt, "curl_easy_setopt");
    resolve(a.easyPerform, "curl_easy_perform");
    resolve(a.easyGetinfo, "curl_easy_getinfo");
    resolve(a.easyCleanup, "curl_easy_cleanup");
    resolve(a.easyStrerror, "curl_easy_strerror");
    resolve(a.slistAppend, "curl_slist_append");
    resolve(a.slistFreeAll, "curl_slist_free_all");
    resolve(a.urlNew, "curl_url");
    resolve(a.urlCleanup, "curl_url_cleanup");
    resolve(a.urlSet, "curl_url_set");
    resolve(a.urlGet, "curl_url_get");
    resolve(a.urlStrerror, "curl_url_strerror");
    resolve(a.free, "curl_free");
    if (missing)
      return;
    if (const CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      state.error = std::string("HTTP client initialisation failed: ") + a.easyStrerror(rc);
  });
  return state;
}

const CurlAPI &api() { return loaded().api; }

std::string takeCurlString(char *p) {
  if (p == nullptr)
    return {};
  std::string s(p);
  api().free(p);
  return s;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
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

// The state one transfer's callbacks share.
struct Transfer {
  const HttpClientRequest *request = nullptr;
  HttpClientResponse *response = nullptr;
  Clock::time_point start;
  bool inFinalHeaders = false;
  bool bodyStarted = false;
  bool limitReached = false;
  std::string refusal; // the connect-time hook's first refusal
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

curl_socket_t openSocket(void *clientp, curlsocktype, curl_sockaddr *address) {
  auto *t = static_cast<Transfer *>(clientp);
  const std::string text = socketAddressText(address);
  const std::string network = address->family == AF_INET6 ? "tcp6" : "tcp4";
  Result<void> verdict;
  if (text.empty())
    verdict = makeError("connection blocked: unsupported address family");
  else if (t->request->connectCheck)
    verdict = t->request->connectCheck(network, text);
  if (!verdict.ok()) {
    if (t->refusal.empty())
      t->refusal =
          "connect to " + (text.empty() ? std::string("socket") : text) + ": " + verdict.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *userp) {
  auto *t = static_cast<Transfer *>(userp);
  const std::size_t n = size * count;
  if (t->bodyStarted)
    return n; // trailers are not part of the answer's headers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  HttpClientResponse &r = *t->response;
  if (startsWithIgnoreCase(line, "http/")) {
    // Each status line starts a new answer: interim 1xx answers are dropped.
    r.headers.clear();
    const auto blank = line.find(' ');
    const std::string_view version = line.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    r.statusLine = std::string(rest);
    r.statusCode = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      r.statusCode = r.statusCode * 10 + (rest[i] - '0');
    r.http2 = version.substr(0, 6) == "HTTP/2";
    t->inFinalHeaders = r.statusCode >= 200 || r.statusCode == 0;
    return n;
  }
  if (line.empty()) {
    if (t->inFinalHeaders && !r.answered) {
      r.answered = true;
      r.headerTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // An obsolete folded continuation belongs to the value above it.
    const auto start = line.find_first_not_of(" \t");
    r.headers.back().second.append(" ").append(line.substr(start));
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// The body length the answer announces, when its bytes arrive as sent; 0
// when unknown. Capped by the caller, so a false announcement costs no more
// than the limit.
std::uint64_t announcedLength(const Transfer &t) {
  std::uint64_t announced = 0;
  for (const auto &[name, value] : t.response->headers) {
    const std::string lower = toLowerASCII(name);
    if (lower == "content-encoding" && t.request->requestCompression)
      return 0; // decoded bytes outnumber the announced ones
    if (lower != "content-length" || value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      continue;
    announced = std::stoull(value);
  }
  return announced;
}

std::size_t onBody(char *data, std::size_t size, std::size_t count, void *userp) {
  auto *t = static_cast<Transfer *>(userp);
  const std::size_t n = size * count;
  HttpClientResponse &response = *t->response;
  const HttpClientRequest &request = *t->request;
  const std::uint64_t limit = request.maxBodyBytes;
  if (!t->bodyStarted) {
    const std::uint64_t expected = std::min(announcedLength(*t), limit);
    if (request.bodySink) {
      if (request.bodyStart)
        request.bodyStart(expected);
    } else {
      // One allocation of the announced size rather than a doubling
      // series, which would briefly hold twice the body.
      response.body.reserve(static_cast<std::size_t>(expected));
      adviseHugePages(response.body.data(), response.body.capacity());
    }
    t->bodyStarted = true;
  }
  const std::uint64_t room = limit - std::min<std::uint64_t>(limit, response.bodySize);
  const std::size_t taken = n > room ? static_cast<std::size_t>(room) : n;
  if (request.bodySink)
    request.bodySink(std::string_view(data, taken));
  else
    response.body.append(data, taken);
  response.bodySize += taken;
  if (taken < n) {
    t->limitReached = true;
    return 0; // stops the transfer: nothing beyond the limit is read
  }
  return n;
}

} // namespace

Result<void> loadHttpClient() {
  if (const auto &l = loaded(); !l.error.empty())
    return makeError(l.error);
  return {};
}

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

HttpClientResponse performHttpRequest(const HttpClientRequest &request) {
  HttpClientResponse response;
  if (auto r = loadHttpClient(); !r.ok()) {
    response.error = r.error();
    return response;
  }
  const CurlAPI &c = api();
  std::unique_ptr<CURL, EasyDeleter> easy(c.easyInit());
  if (!easy) {
    response.error = "cannot create HTTP client";
    return response;
  }
  CURL *e = easy.get();
  Transfer t;
  t.request = &request;
  t.response = &response;

  // Only the headers we are given, plus Host and framing: curl's own
  // additions are switched off unless the caller set them.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto addLine = [&](const std::string &line) {
    headers.reset(c.slistAppend(headers.release(), line.c_str()));
  };
  for (const auto &[name, value] : request.headers)
    addLine(value.empty() ? name + ";" : name + ": " + value);
  for (const char *own : {"accept", "expect", "content-type"})
    if (!hasHeader(request, own))
      addLine(std::string(own) + ":");

  char errorText[CURL_ERROR_SIZE] = {};
  const auto ms = [](auto d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  c.easySetopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easySetopt(e, CURLOPT_ERRORBUFFER, errorText);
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
  c.easySetopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  c.easySetopt(e, CURLOPT_HEADERDATA, &t);
  // Larger reads mean fewer system calls and callbacks for bodies of
  // megabytes; the buffer is only touched as far as data arrives.
  c.easySetopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  c.easySetopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  c.easySetopt(e, CURLOPT_WRITEDATA, &t);
  if (request.requestCompression)
    c.easySetopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  c.easySetopt(e, CURLOPT_HTTPHEADER, headers.get());

  const std::string &method = request.method;
  if (method == "HEAD") {
    c.easySetopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "GET")
      c.easySetopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Methods that carry a body announce an empty one rather than none.
    static const std::string empty;
    const std::string *body = request.body ? &*request.body : nullptr;
    if (body == nullptr && (method == "POST" || method == "PUT" || method == "PATCH"))
      body = &empty;
    if (body != nullptr) {
      c.easySetopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      c.easySetopt(e, CURLOPT_POSTFIELDS, body->data());
    }
  }

  t.start = Clock::now();
  const CURLcode rc = c.easyPerform(e);
  if (!response.answered) {
    // The send time then runs until the failure.
    response.headerTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.start);
    response.headers.clear();
    response.body.clear();
    response.bodySize = 0;
    if (!t.refusal.empty())
      response.error = t.refusal;
    else
      response.error = errorText[0] != '\0' ? errorText : c.easyStrerror(rc);
    return response;
  }
  if (request.requestCompression) {
    for (const auto &[name, value] : response.headers)
      if (equalsIgnoreCase(name, "content-encoding") && !value.empty() &&
          !equalsIgnoreCase(value, "identity"))
        response.decoded = true;
  }
  response.bodyComplete = rc == CURLE_OK;
  response.bodyFailed = rc != CURLE_OK && !t.limitReached;
  return response;
}

} // namespace platform
