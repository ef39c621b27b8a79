#include "platform/http.hpp"

#include <algorithm>

namespace platform {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

} // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string &out, bool plusAsBlank) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (plusAsBlank && in[i] == '+') {
      out += ' ';
      continue;
    }
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size())
      return false;
    const int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0)
      return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    c = lowerASCII(c);
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i]))
      return false;
  }
  return true;
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto &[key, value] : entries_) {
    if (equalsIgnoreCase(key, name))
      return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const { return count(name) > 0; }

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [&](const Entry &e) { return equalsIgnoreCase(e.first, name); }));
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry &e) { return equalsIgnoreCase(e.first, name); });
  if (it == entries_.end()) {
    add(name, value);
    return;
  }
  it->second.assign(value);
  // Later duplicates go; the common case has none and costs one scan.
  entries_.erase(std::remove_if(std::next(it), entries_.end(),
                                [&](const Entry &e) { return equalsIgnoreCase(e.first, name); }),
                 entries_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Requests and replies carry a handful of fields; growing one by one
  // would copy them several times.
  if (entries_.capacity() == 0)
    entries_.reserve(8);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry &e) { return equalsIgnoreCase(e.first, name); });
}

std::string Request::queryValue(std::string_view key) const {
  std::string_view rest = rawQuery;
  std::string decodedKey, decodedValue;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A ";" in a key makes the pair unreadable rather than a separator.
    if (pair.empty() || pair.find(';') != std::string_view::npos)
      continue;
    const auto eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!percentDecode(rawKey, decodedKey, true) || decodedKey != key)
      continue;
    if (!percentDecode(rawValue, decodedValue, true))
      continue;
    return decodedValue;
  }
  return {};
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0)
    status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  body_.append(data);
}

void ResponseWriter::write(std::string &&data) {
  writeHeader(200);
  if (body_.empty())
    body_ = std::move(data);
  else
    body_.append(data);
}

void writeTextError(ResponseWriter &w, std::string_view message, int status) {
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

namespace {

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
  routes_.push_back(Route{std::move(path), std::move(handler), blocking});
}

Router::Match Router::route(ResponseWriter &w, const Request &r) const {
  if (r.target == "*") {
    if (r.version >= 11)
      w.header().set("Connection", "close");
    w.writeHeader(400);
    return {nullptr, false};
  }
  if (!isCleanPath(r.path)) {
    std::string url = escapePath(cleanPath(r.path));
    if (!r.rawQuery.empty())
      url += "?" + r.rawQuery;
    writeRedirect(w, r, std::move(url), 301);
    return {nullptr, false};
  }
  for (const auto &route : routes_) {
    if (route.path == r.path)
      return {&route.handler, route.blocking};
  }
  writeTextError(w, "404 page not found", 404);
  return {nullptr, false};
}

std::string_view statusText(int status) {
  struct Phrase {
    int code;
    std::string_view text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto &p : phrases) {
    if (p.code == status)
      return p.text;
  }
  return {};
}

} // namespace platform
