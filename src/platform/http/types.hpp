#pragma once

// What handlers see of HTTP: header fields, the request with its body read
// on demand, the reply being collected, the plain-text error reply, and the
// ASCII and percent-decoding helpers the HTTP layer shares.

#include "platform/ascii.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Header fields in the order they were added; names compare without regard
// to ASCII case, as HTTP requires. Names and values are kept in one text, so
// a request's or a reply's fields cost two allocations however many there
// are, and none once a thread has served a few: the storage of a destroyed
// set is cleared and kept for the next one on the same thread. A view taken
// from get() or entries() holds until the next change.
class Headers {
public:
  using Entry = std::pair<std::string_view, std::string_view>;

  Headers() = default;
  Headers(const Headers &) = default;
  Headers(Headers &&) noexcept = default;
  Headers &operator=(const Headers &) = default;
  Headers &operator=(Headers &&) noexcept = default;
  ~Headers();

  // The fields in order, as (name, value) views.
  class Entries {
  public:
    class Iterator {
    public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Entry;
      Iterator() = default;
      Iterator(const Headers *headers, std::size_t index) : headers_(headers), index_(index) {}
      Entry operator*() const { return headers_->entry(index_); }
      Iterator &operator++() {
        ++index_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++index_;
        return before;
      }
      bool operator==(const Iterator &other) const { return index_ == other.index_; }

    private:
      const Headers *headers_ = nullptr;
      std::size_t index_ = 0;
    };
    explicit Entries(const Headers &headers) : headers_(headers) {}
    Iterator begin() const { return Iterator(&headers_, 0); }
    Iterator end() const { return Iterator(&headers_, headers_.fields_.size()); }
    std::size_t size() const { return headers_.fields_.size(); }

  private:
    const Headers &headers_;
  };

  // The first value under the name, or the empty text when there is none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Replaces every value under the name with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  Entries entries() const { return Entries(*this); }

private:
  // The bytes of every name and value, one after another. Appending
  // assumes the room was made first, once for a whole field: a string's
  // append would test for room, and more, for each piece.
  class Text {
  public:
    Text() = default;
    Text(const Text &other) { *this = other; }
    Text(Text &&other) noexcept
        : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Text &operator=(const Text &other);
    Text &operator=(Text &&other) noexcept {
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      return *this;
    }
    const char *data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void reserve(std::size_t capacity);
    void append(std::string_view piece) {
      if (!piece.empty())
        std::memcpy(bytes_.get() + size_, piece.data(), piece.size());
      size_ += piece.size();
    }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  // Offsets into text_: a view would not survive the text growing.
  struct Field {
    std::size_t name, nameSize, value, valueSize;
  };
  // The offsets are the set's own, always inside the text: no bounds check.
  Entry entry(std::size_t index) const {
    const Field &f = fields_[index];
    return {{text_.data() + f.name, f.nameSize}, {text_.data() + f.value, f.valueSize}};
  }
  std::size_t findName(std::string_view name, std::size_t from) const;
  // Makes room for bytes more of text and one more field, taking spare
  // blocks for a set that has none yet.
  void makeRoom(std::size_t bytes);
  // Appends to the text; the piece is never a view into it.
  std::size_t store(std::string_view piece);
  // Whether the piece is a view into the text, which growing it would move.
  bool inText(std::string_view piece) const;

  Text text_;
  std::vector<Field> fields_;
};

// The request body, read on demand. A handler may read part of it and leave
// the rest; the server then discards a small rest or closes the connection,
// so unread bytes are never taken for the next request.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  // Reads up to size bytes; 0 means the body has ended. Fails when the
  // client goes away or the request's read deadline passes, and on the I/O
  // thread when the bytes are not buffered yet (that thread cannot wait).
  virtual Result<std::size_t> readSome(char *data, std::size_t size) = 0;
};

// A reply body made while it is written, for a body whose text would be
// much larger than what it is made from, or whose bytes are still arriving
// from elsewhere. A known size goes into Content-Length before the first
// byte is made; an unknown one makes the reply chunked.
class BodySource {
public:
  static constexpr std::uint64_t unknownSize = ~std::uint64_t{0};

  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // The next bytes, valid until the next call; empty when none are ready.
  // A source of known size has then ended, after exactly size() bytes.
  virtual std::string_view next() = 0;
  // Asked after next() gave nothing: false when the body has ended; true
  // when more is still to come, and then wake is called once, from any
  // thread, as soon as next() has something new to give.
  virtual bool waitForMore(std::function<void()> wake) {
    (void)wake;
    return false;
  }
  // Asked once the body has ended: true when it broke off short of what it
  // was to be. The connection then closes without the body's end, so the
  // client sees a cut transfer, never a whole-looking reply.
  virtual bool failed() const { return false; }
};

class ResponseWriter;

// A reply that a handler finishes after it has returned, from any thread,
// so that waiting for it holds no worker. Until finish() the server does
// nothing with the connection; dropping the handle unfinished answers 500,
// as its owner failed.
class DeferredReply {
public:
  virtual ~DeferredReply() = default;
  // Valid until finish().
  virtual ResponseWriter &writer() = 0;
  // Hands the reply back to the server; only the first call counts.
  virtual void finish() = 0;
  // Runs start once the handler that deferred the reply has returned and
  // the server has let go of the request, on the thread where that
  // happens (at once when it has already). Work that will finish the reply
  // on another thread starts here: started from inside the handler, it
  // may end before the server has let go, and its reply must then wait for
  // the server's thread instead of going out from the thread that made it.
  virtual void afterHandler(std::function<void()> start) = 0;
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
  // For a handler on a worker, or a quick stage, that has read all of the
  // body it wants: it takes its reply along and returns. Null where a reply
  // cannot wait (a plain handler on the I/O thread).
  std::function<std::unique_ptr<DeferredReply>()> deferReply;

  // The first value of a query parameter, decoded; empty when absent.
  std::string queryValue(std::string_view key) const;
};

// Collects the reply of a handler. The server frames it (Date,
// Content-Length) and writes it once the handler has returned.
class ResponseWriter {
public:
  ResponseWriter() = default;
  ResponseWriter(ResponseWriter &&) noexcept = default;
  ResponseWriter &operator=(ResponseWriter &&) noexcept = default;
  // A small body's block is kept for the next reply on the thread.
  ~ResponseWriter();

  Headers &header() { return headers_; }
  // The first status written wins, as once sent a status cannot change.
  void writeHeader(int status);
  void write(std::string_view data);
  // Takes the text over instead of copying it when nothing was written yet,
  // so a large reply is not held twice.
  void write(std::string &&data);
  void write(const char *data) { write(std::string_view(data)); }
  // The whole body comes from source, in place of anything written.
  void write(std::unique_ptr<BodySource> source);

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers &headers() const { return headers_; }
  const std::string &body() const { return body_; }
  BodySource *source() const { return source_.get(); }
  std::uint64_t bodySize() const { return source_ ? source_->size() : body_.size(); }

private:
  Headers headers_;
  std::string body_;
  std::unique_ptr<BodySource> source_;
  int status_ = 0;
};

using Handler = std::function<void(ResponseWriter &, Request &)>;

// The block of a reply's text (a body, a serialized head) is kept per
// thread for the next reply: each keep-alive request would otherwise
// allocate and free the same blocks anew. takeSpareText gives an empty
// text, with a kept block when there is one; keepSpareText keeps the
// block of a small text and leaves the text empty.
std::string takeSpareText();
void keepSpareText(std::string &text);

// The standard plain-text error reply: drops Content-Length, sets the text
// content type and nosniff, writes the status and the message with a line
// feed. Headers set earlier stay.
void writeTextError(ResponseWriter &w, std::string_view message, int status);

// The reason phrase of a status code, empty for unknown codes.
std::string_view statusText(int status);

} // namespace platform
