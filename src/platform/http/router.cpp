#include "platform/http/router.hpp"

namespace platform {

namespace {

// Characters that stay literal in an escaped path: the unreserved ones and
// the sub-delimiters that a path may carry as they are.
bool isPathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (isPathSafe(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

void writeRedirect(ResponseWriter &w, const Request &r, std::string url, int status) {
  w.header().set("Location", url);
  const bool hadContentType = w.header().has("Content-Type");
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD"))
    w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  // Only a GET gets the short HTML body; POST and HEAD get none.
  if (!hadContentType && r.method == "GET") {
    w.write("<a href=\"" + escapeHTML(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
  }
}

// True when cleaning would change nothing: rooted, no empty, "." or ".."
// segment (a single trailing slash is kept by cleaning).
bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/')
    return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..")
      return false;
    if (seg.empty() && !(end == p.size() && end == start))
      return false;
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  return true;
}

// Where the end of an admission chain marks the request it was passed, so
// the chain is wrapped once per route instead of once per request. Guards
// run to completion on the calling thread, which reads the mark at once.
thread_local const Request *admittedRequest = nullptr;

} // namespace

std::string cleanPath(std::string_view input) {
  if (isCleanPath(input))
    return std::string(input);
  if (input.empty())
    return "/";
  std::string p;
  if (input.front() != '/')
    p.push_back('/');
  p.append(input);

  // Lexical cleaning: collapse "//", drop ".", resolve ".." against the
  // segment before it, never above the root.
  std::vector<std::string_view> segments;
  std::string_view rest(p);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".")
      continue;
    if (seg == "..") {
      if (!segments.empty())
        segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (const auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty())
    out.push_back('/');
  if (p.back() == '/' && out != "/")
    out += '/';
  return out;
}

void Router::handle(std::string path, Handler handler, bool blocking) {
  routes_.push_back(Route{std::move(path), std::move(handler), blocking, {}, {}, SIZE_MAX});
}

void Router::handleBlocking(std::string path, Guards guards, Handler handler, QuickStage quick,
                            std::size_t bodyBytes) {
  Handler admission =
      guards ? guards([](ResponseWriter &, Request &r) { admittedRequest = &r; }) : Handler();
  routes_.push_back(Route{std::move(path), std::move(handler), true, std::move(admission),
                          std::move(quick), bodyBytes});
}

bool Router::takeAdmitted(const Request &r) {
  const bool admitted = admittedRequest == &r;
  admittedRequest = nullptr;
  return admitted;
}

Router::Match Router::route(ResponseWriter &w, const Request &r) const {
  if (r.target == "*") {
    if (r.version >= 11)
      w.header().set("Connection", "close");
    w.writeHeader(400);
    return {nullptr, false, nullptr, nullptr, 0};
  }
  if (!isCleanPath(r.path)) {
    std::string url = escapePath(cleanPath(r.path));
    if (!r.rawQuery.empty())
      url += "?" + r.rawQuery;
    writeRedirect(w, r, std::move(url), 301);
    return {nullptr, false, nullptr, nullptr, 0};
  }
  for (const auto &route : routes_) {
    if (route.path == r.path)
      return {&route.handler, route.blocking, route.admission ? &route.admission : nullptr,
              route.quick ? &route.quick : nullptr, route.bodyBytes};
  }
  writeTextError(w, "404 page not found", 404);
  return {nullptr, false, nullptr, nullptr, 0};
}

} // namespace platform
