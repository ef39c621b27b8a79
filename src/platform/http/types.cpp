#include "platform/http/types.hpp"

#include <algorithm>

namespace platform {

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

void ResponseWriter::write(std::unique_ptr<BodySource> source) {
  writeHeader(200);
  body_.clear();
  source_ = std::move(source);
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
