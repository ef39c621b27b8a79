#include "platform/http/types.hpp"

#include <algorithm>
#include <functional>

namespace platform {

namespace {

// Storage of destroyed field sets, kept per thread for the next request or
// reply: every keep-alive request would otherwise allocate and free the
// same two blocks twice (its fields and its reply's). A few are enough (a
// thread works on one request at a time, with its reply and perhaps an
// outgoing call), and a block grown by an unusually large set is not kept.
constexpr std::size_t sparesKept = 4;
constexpr std::size_t largestSpareText = 4096;
constexpr std::size_t largestSpareFields = 64;

// Set once the thread's spares are destroyed (at its exit), so a field set
// destroyed later on that thread, by a static destructor say, keeps nothing.
thread_local bool sparesGone = false;

template <typename Storage> struct Spares {
  std::vector<Storage> kept;
  ~Spares() { sparesGone = true; }
};

template <typename Storage> std::vector<Storage> *spares() {
  if (sparesGone)
    return nullptr;
  thread_local Spares<Storage> store;
  return &store.kept;
}

template <typename Storage> void reuseSpare(Storage &storage) {
  auto *kept = spares<Storage>();
  if (kept != nullptr && !kept->empty()) {
    storage = std::move(kept->back());
    kept->pop_back();
  }
}

template <typename Storage> void keepSpare(Storage &storage, std::size_t largest) {
  // A text short enough to live inside its own object has no block to keep.
  if (storage.capacity() <= Storage().capacity() || storage.capacity() > largest)
    return;
  auto *kept = spares<Storage>();
  if (kept == nullptr || kept->size() >= sparesKept)
    return;
  storage.clear();
  if (kept->capacity() == 0)
    kept->reserve(sparesKept);
  kept->push_back(std::move(storage));
}

} // namespace

Headers::Text &Headers::Text::operator=(const Text &other) {
  if (this == &other)
    return *this;
  if (capacity_ < other.size_) {
    bytes_.reset(new char[other.size_]);
    capacity_ = other.size_;
  }
  size_ = 0;
  append({other.data(), other.size_});
  return *this;
}

void Headers::Text::reserve(std::size_t capacity) {
  if (capacity <= capacity_)
    return;
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (size_ > 0)
    std::memcpy(grown.get(), bytes_.get(), size_);
  bytes_ = std::move(grown);
  capacity_ = capacity;
}

Headers::~Headers() {
  // The two blocks of a set are kept together, one entry on the shelf for
  // both; a block grown by an unusually large set is not kept.
  const bool keepText = text_.capacity() > 0 && text_.capacity() <= largestSpareText;
  const bool keepFields = fields_.capacity() > 0 && fields_.capacity() <= largestSpareFields;
  if (!keepText && !keepFields)
    return;
  using Storage = std::pair<Text, std::vector<Field>>;
  auto *kept = spares<Storage>();
  if (kept == nullptr || kept->size() >= sparesKept)
    return;
  if (kept->capacity() == 0)
    kept->reserve(sparesKept);
  text_.clear();
  fields_.clear();
  kept->emplace_back(keepText ? std::move(text_) : Text(),
                     keepFields ? std::move(fields_) : std::vector<Field>());
}

std::size_t Headers::findName(std::string_view name, std::size_t from) const {
  // Most fields differ from the name in length, which ends their test
  // before any byte is compared.
  const char *text = text_.data();
  for (std::size_t i = from; i < fields_.size(); ++i) {
    const Field &f = fields_[i];
    if (f.nameSize == name.size() && equalsIgnoreCase({text + f.name, f.nameSize}, name))
      return i;
  }
  return fields_.size();
}

std::string_view Headers::get(std::string_view name) const {
  const std::size_t i = findName(name, 0);
  return i == fields_.size() ? std::string_view() : entry(i).second;
}

bool Headers::has(std::string_view name) const { return findName(name, 0) < fields_.size(); }

std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  for (std::size_t i = findName(name, 0); i < fields_.size(); i = findName(name, i + 1))
    ++n;
  return n;
}

void Headers::makeRoom(std::size_t bytes) {
  // Requests and replies carry a handful of fields of some dozens of bytes:
  // one block for all of them, where growing bit by bit would copy them
  // several times.
  if (text_.capacity() == 0 && fields_.capacity() == 0) {
    using Storage = std::pair<Text, std::vector<Field>>;
    auto *kept = spares<Storage>();
    if (kept != nullptr && !kept->empty()) {
      text_ = std::move(kept->back().first);
      fields_ = std::move(kept->back().second);
      kept->pop_back();
    }
  }
  // Doubling, so that many fields cost few copies of the text.
  if (text_.capacity() - text_.size() < bytes)
    text_.reserve(std::max({std::size_t{512}, text_.size() + bytes, 2 * text_.capacity()}));
  if (fields_.size() == fields_.capacity())
    fields_.reserve(std::max<std::size_t>(8, 2 * fields_.capacity()));
}

std::size_t Headers::store(std::string_view piece) {
  // The piece is never a view into the text here (set copies such a one
  // aside), so making room cannot move it.
  if (text_.capacity() - text_.size() < piece.size())
    makeRoom(piece.size());
  const std::size_t at = text_.size();
  text_.append(piece);
  return at;
}

bool Headers::inText(std::string_view piece) const {
  const std::less<const char *> before;
  return !piece.empty() && !before(piece.data(), text_.data()) &&
         before(piece.data(), text_.data() + text_.size());
}

void Headers::set(std::string_view name, std::string_view value) {
  const std::size_t i = findName(name, 0);
  if (i == fields_.size()) {
    add(name, value);
    return;
  }
  if (text_.capacity() - text_.size() < value.size() && (inText(name) || inText(value))) {
    // Storing the value moves the text (a copied set's block has no room to
    // spare), and with it a name or value that is a view of a field: copy
    // them aside first. With room, the text stays where it is.
    const std::string copy = std::string(name) + std::string(value);
    const std::string_view pair(copy);
    set(pair.substr(0, name.size()), pair.substr(name.size()));
    return;
  }
  // The old value's bytes stay in the text unused: replacing is rare and
  // the text lives only as long as one request or reply.
  fields_[i].value = store(value);
  fields_[i].valueSize = value.size();
  // Later duplicates go; the common case has none and costs one scan.
  std::size_t kept = findName(name, i + 1);
  if (kept == fields_.size())
    return;
  const char *text = text_.data();
  for (std::size_t j = kept + 1; j < fields_.size(); ++j) {
    const Field &f = fields_[j];
    if (f.nameSize != name.size() || !equalsIgnoreCase({text + f.name, f.nameSize}, name))
      fields_[kept++] = f;
  }
  fields_.resize(kept);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Name and value go into the text side by side, after one test for room.
  const std::size_t bytes = name.size() + value.size();
  if (text_.capacity() - text_.size() < bytes || fields_.size() == fields_.capacity()) {
    // Making room may move the text, and with it a name or value that is a
    // view of a field: copy such a pair aside first. With room, the text
    // stays where it is and the pair is copied from it as it stands.
    if (inText(name) || inText(value)) {
      const std::string copy = std::string(name) + std::string(value);
      const std::string_view pair(copy);
      add(pair.substr(0, name.size()), pair.substr(name.size()));
      return;
    }
    makeRoom(bytes);
  }
  const std::size_t at = text_.size();
  text_.append(name);
  text_.append(value);
  fields_.push_back({at, name.size(), at + name.size(), value.size()});
}

void Headers::remove(std::string_view name) {
  const char *text = text_.data();
  std::erase_if(fields_, [&](const Field &f) {
    return f.nameSize == name.size() && equalsIgnoreCase({text + f.name, f.nameSize}, name);
  });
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

std::string takeSpareText() {
  std::string text;
  reuseSpare(text);
  return text;
}

void keepSpareText(std::string &text) { keepSpare(text, largestSpareText); }

ResponseWriter::~ResponseWriter() { keepSpareText(body_); }

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0)
    status_ = status;
}

void ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  if (body_.empty() && body_.capacity() < data.size())
    reuseSpare(body_);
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
