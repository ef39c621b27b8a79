#include "message.hpp"

#include "json_escape.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>

namespace message {

namespace {

void appendNumber(std::string &out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits; plain notation for ordinary magnitudes and
  // exponent notation at the extremes, as JavaScript readers expect.
  std::array<char, 64> buf{};
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, fmt);
  (void)ec;
  std::string text(buf.data(), end);
  if (exponent) {
    // Two-digit exponents lose their padding zero: "1e-07" becomes "1e-7".
    const auto e = text.find('e');
    if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0')
      text.erase(e + 2, 1);
  }
  out += text;
}

void appendValue(std::string &out, const JsonValue &value);

// The length of the compact text when no string needs escapes.
std::size_t estimateJSONSize(const JsonValue &value) {
  return std::visit(
      [](const auto &v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v.size() + 2;
        } else if constexpr (std::is_same_v<T, JsonList>) {
          std::size_t n = 2;
          for (const auto &e : v)
            n += estimateJSONSize(e) + 1;
          return n;
        } else if constexpr (std::is_same_v<T, JsonObject>) {
          std::size_t n = 2;
          for (const auto &[key, member] : v.members)
            n += key.size() + 4 + estimateJSONSize(member);
          return n;
        } else {
          return 24; // null, booleans and numbers
        }
      },
      value.variant());
}

void appendObject(std::string &out, const JsonObject &object) {
  std::vector<const std::pair<std::string, JsonValue> *> members;
  members.reserve(object.members.size());
  for (const auto &m : object.members)
    members.push_back(&m);
  const auto byKey = [](const auto *a, const auto *b) { return a->first < b->first; };
  // Replies are mostly built in key order already; check before sorting.
  if (object.sortKeys && !std::is_sorted(members.begin(), members.end(), byKey))
    std::stable_sort(members.begin(), members.end(), byKey);
  out += '{';
  bool first = true;
  for (const auto *m : members) {
    if (!first)
      out += ',';
    first = false;
    appendJSONString(out, m->first);
    out += ':';
    appendValue(out, m->second);
  }
  out += '}';
}

void appendValue(std::string &out, const JsonValue &value) {
  std::visit(
      [&](const auto &v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, JsonList>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out += ',';
            appendValue(out, v[i]);
          }
          out += ']';
        } else {
          appendObject(out, v);
        }
      },
      value.variant());
}

} // namespace

JsonValue JsonValue::map(JsonMembers members) {
  return JsonValue(JsonObject{std::move(members), true});
}

JsonValue JsonValue::record() { return JsonValue(JsonObject{{}, false}); }

JsonValue &JsonValue::add(std::string key, JsonValue value) {
  if (auto *object = std::get_if<JsonObject>(&value_))
    object->members.emplace_back(std::move(key), std::move(value));
  return *this;
}

JsonValue &JsonValue::addOmitEmpty(std::string key, JsonValue value) {
  if (!value.isEmpty())
    add(std::move(key), std::move(value));
  return *this;
}

JsonValue &JsonValue::push(JsonValue value) {
  if (auto *list = std::get_if<JsonList>(&value_))
    list->push_back(std::move(value));
  return *this;
}

bool JsonValue::isEmpty() const {
  return std::visit(
      [](const auto &v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return true;
        else if constexpr (std::is_same_v<T, bool>)
          return !v;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
          return v == 0;
        else if constexpr (std::is_same_v<T, JsonObject>)
          return v.members.empty();
        else
          return v.empty();
      },
      value_);
}

void appendJSONString(std::string &out, std::string_view s) {
  if (out.capacity() - out.size() < s.size() + 2)
    out.reserve(std::max(out.size() + s.size() + s.size() / 16 + 64, 2 * out.capacity()));
  out += '"';
  escapeJSONText(out, s, true);
  out += '"';
}

JsonStringStream::JsonStringStream(std::string &out) : out_(out) { out_ += '"'; }

void JsonStringStream::append(std::string_view chunk) {
  if (pending_.empty()) {
    pending_.assign(chunk.substr(escapeJSONText(out_, chunk, false)));
    return;
  }
  pending_.append(chunk);
  pending_.erase(0, escapeJSONText(out_, pending_, false));
}

void JsonStringStream::finish() {
  escapeJSONText(out_, pending_, true);
  pending_.clear();
  out_ += '"';
}

std::size_t jsonStringLength(std::string_view s) { return escapedLength(s) + 2; }

namespace {
// Raw bytes escaped per piece; a byte becomes at most six.
constexpr std::size_t pieceInputBytes = 64 * 1024;
} // namespace

std::string_view JsonStringPieces::next(std::string_view text, bool whole) {
  if (closed_)
    return {};
  static_assert(sizeof spare_ >= 6 * spareInputBytes + 2 + escapeSlack);
  if (inputBytes_ == 0) {
    const std::size_t input = whole ? std::min(pieceInputBytes, text.size()) : pieceInputBytes;
    buffer_.reset(new (std::nothrow) char[6 * input + 2 + escapeSlack]);
    inputBytes_ = buffer_ ? pieceInputBytes : spareInputBytes;
    roomBytes_ = buffer_ ? 6 * input + 2 + escapeSlack : sizeof spare_;
  }
  char *const room = buffer_ ? buffer_.get() : spare_;
  char *const roomEnd = room + roomBytes_;
  char *o = room;
  if (!opened_) {
    opened_ = true;
    *o++ = '"';
  }
  // The room holds a slice that escapes whole to six bytes a byte; text
  // that grows less (JSON about a third) leaves room for more slices, and
  // fewer, larger pieces cost the socket fewer sends and its reader fewer
  // wake-ups, for no more memory.
  for (;;) {
    const std::string_view slice = text.substr(done_, inputBytes_);
    const bool final = whole && done_ + slice.size() == text.size();
    // Not final, a full slice is longer than any sequence, so it moves on;
    // a short one may stop before a sequence whose bytes are still coming.
    const std::size_t used = escapeInto(o, slice, final);
    done_ += used;
    if (final) {
      *o++ = '"';
      closed_ = true;
      break;
    }
    const std::size_t next = std::min(inputBytes_, text.size() - done_);
    if (used < slice.size() || next == 0 ||
        static_cast<std::size_t>(roomEnd - o) < 6 * next + 2 + escapeSlack)
      break;
  }
  return {room, static_cast<std::size_t>(o - room)};
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = validSequenceLength(s, i);
    if (len == 0) {
      out += replacementChar;
      ++i;
    } else {
      out += s.substr(i, len);
      i += len;
    }
  }
  return out;
}

std::string writeJSON(const JsonValue &value) {
  // One allocation of about the final size: growing a text of megabytes
  // (a proxied body) by doubling would copy it again into fresh memory.
  const std::size_t estimate = estimateJSONSize(value);
  std::string out;
  out.reserve(estimate + estimate / 16 + 64);
  platform::adviseHugePages(out.data(), out.capacity());
  appendValue(out, value);
  out += '\n';
  return out;
}

void writeJSONReply(platform::ResponseWriter &w, int status, const JsonValue &value) {
  w.header().set("Content-Type", "application/json");
  if (status != 200)
    w.writeHeader(status);
  w.write(writeJSON(value));
}

} // namespace message
