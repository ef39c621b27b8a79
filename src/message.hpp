#pragma once

// The conventions of every message: the JSON value model and its exact
// text form, the JSON and plain-text replies, and the reading of JSON
// request bodies into records.

#include "platform/http/types.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace message {

class JsonValue;
using JsonMembers = std::vector<std::pair<std::string, JsonValue>>;
using JsonList = std::vector<JsonValue>;

struct JsonObject {
  JsonMembers members;
  // Map-shaped replies are written with their keys in byte order; records
  // keep their declared field order.
  bool sortKeys = false;
};

class JsonValue {
public:
  JsonValue() : value_(nullptr) {}
  JsonValue(std::nullptr_t) : value_(nullptr) {}
  JsonValue(bool b) : value_(b) {}
  JsonValue(int i) : value_(static_cast<std::int64_t>(i)) {}
  JsonValue(long i) : value_(static_cast<std::int64_t>(i)) {}
  JsonValue(long long i) : value_(static_cast<std::int64_t>(i)) {}
  JsonValue(double d) : value_(d) {}
  JsonValue(std::string s) : value_(std::move(s)) {}
  JsonValue(std::string_view s) : value_(std::string(s)) {}
  JsonValue(const char *s) : value_(std::string(s)) {}
  JsonValue(JsonList list) : value_(std::move(list)) {}
  JsonValue(JsonObject object) : value_(std::move(object)) {}

  // An object written with sorted keys (a map-shaped reply).
  static JsonValue map(JsonMembers members);
  // An object written in the order its members are added (a record).
  static JsonValue record();
  // A list with no elements, written as [] (a default JsonValue is null).
  static JsonValue emptyList() { return JsonValue(JsonList{}); }

  // Appends a member to an object; ignored on other values.
  JsonValue &add(std::string key, JsonValue value);
  // Appends unless the value is empty: "", false, 0, null, [] or {}.
  JsonValue &addOmitEmpty(std::string key, JsonValue value);
  // Appends an element to a list; ignored on other values.
  JsonValue &push(JsonValue value);

  bool isEmpty() const;

  using Variant =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, JsonList, JsonObject>;
  const Variant &variant() const { return value_; }

private:
  Variant value_;
};

// The compact JSON text of a value followed by one line feed.
std::string writeJSON(const JsonValue &value);

// Appends s as a JSON string literal: the escapes of our wire format, and
// one U+FFFD for every byte that is not part of valid UTF-8.
void appendJSONString(std::string &out, std::string_view s);

// Writes one JSON string literal into out from a text that arrives in
// pieces (a proxied body), with the same result as appendJSONString on the
// whole text: a UTF-8 sequence split between pieces is judged whole.
class JsonStringStream {
public:
  // Writes the opening quote.
  explicit JsonStringStream(std::string &out);
  void append(std::string_view piece);
  // Judges what is held back and writes the closing quote.
  void finish();

private:
  std::string &out_;
  std::string pending_; // at most the first bytes of one UTF-8 sequence
};

// The length of s written by appendJSONString, quotes included, found
// without writing it.
std::size_t jsonStringLength(std::string_view s);

// The JSON string literal of a text, quotes included, made piece by piece
// while it is sent: a text whose literal would be several times its size
// (a proxied body of "<") is then held once, raw. The text may still be
// arriving: each call is given all of it that has come so far (the bytes
// given before and perhaps more) and whether that is the whole. The pieces
// together equal appendJSONString's output for the whole and number
// jsonStringLength(whole) bytes; a multi-byte character cut by the end of
// what has come waits for its other bytes.
class JsonStringPieces {
public:
  // The next piece, valid until the next call; empty when nothing more can
  // be written: all is given, or the rest has not come yet.
  std::string_view next(std::string_view text, bool whole);
  bool finished() const { return closed_; }

private:
  // Room for a piece of this much raw input is kept with the object, for
  // when the usual room cannot be had: the writer runs where running out
  // of memory cannot be answered any more, and smaller pieces still end
  // the reply.
  static constexpr std::size_t spareInputBytes = 512;

  std::size_t done_ = 0;
  std::size_t inputBytes_ = 0; // raw bytes per slice; 0 until the first
  std::size_t roomBytes_ = 0;
  bool opened_ = false;
  bool closed_ = false;
  std::unique_ptr<char[]> buffer_;
  char spare_[6 * spareInputBytes + 2 + 16];
};

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Sets Content-Type to application/json, the status unless it is 200, and
// writes the value. A client that has gone away is not our concern.
void writeJSONReply(platform::ResponseWriter &w, int status, const JsonValue &value);

// A field that takes any JSON value: numbers arrive as doubles, strings as
// text; kind tells which, and Absent covers a missing member or null.
struct JsonAny {
  enum class Kind { Absent, Bool, Number, Text, List, Object };
  Kind kind = Kind::Absent;
  double number = 0;
  std::string text;
};

using TextMap = std::map<std::string, std::string>;
using FieldTarget = std::variant<std::string *, bool *, TextMap *, JsonAny *>;

// One record field: its JSON key and where its value goes.
struct JsonField {
  std::string_view key;
  FieldTarget target;
};

// Reads one JSON value from the start of the body and leaves the rest
// unread, then fills the fields: member names match keys without regard to
// case, absent or null members leave a field as it was, unknown members are
// ignored. Fields whose JSON type does not fit stay as they were and the
// others are still filled; the first such mismatch is then reported. A body
// without a value, or with a syntax error, fails before any field is set.
// A value still unfinished after maxBytes of body fails with
// bodyTooLargeMessage before any field is set.
inline constexpr std::string_view bodyTooLargeMessage = "request body too large";
platform::Result<void> decodeJSONBody(platform::BodyReader &body,
                                      std::initializer_list<JsonField> fields,
                                      std::size_t maxBytes = SIZE_MAX);

// The same rules for a whole text, which must hold exactly one value.
platform::Result<void> decodeJSONText(std::string_view text,
                                      std::initializer_list<JsonField> fields);

} // namespace message
