// Reading JSON request bodies into records: the message unit's decoder.

#include "message.hpp"

#include "platform/ascii.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace message {

namespace {

// Ends the top-level member names that SurrogateRepair marks.
constexpr char memberMark = '\0';

std::string_view kindName(const boost::json::value &v) {
  switch (v.kind()) {
  case boost::json::kind::null:
    return "null";
  case boost::json::kind::bool_:
    return "bool";
  case boost::json::kind::int64:
  case boost::json::kind::uint64:
  case boost::json::kind::double_:
    return "number";
  case boost::json::kind::string:
    return "string";
  case boost::json::kind::array:
    return "array";
  case boost::json::kind::object:
    return "object";
  }
  return "value";
}

std::string mismatch(const boost::json::value &v, std::string_view key, std::string_view type) {
  return "cannot decode " + std::string(kindName(v)) + " into field \"" + std::string(key) +
         "\" of type " + std::string(type);
}

std::string stringOf(const boost::json::value &v) {
  const auto &s = v.get_string();
  return toValidUTF8(std::string_view(s.data(), s.size()));
}

// Fills one field; returns the mismatch message, empty when it fit.
std::string fillField(const JsonField &field, const boost::json::value &v) {
  if (v.is_null())
    return {};
  return std::visit(
      [&](auto *target) -> std::string {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string())
            return mismatch(v, field.key, "string");
          *target = stringOf(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_bool())
            return mismatch(v, field.key, "bool");
          *target = v.get_bool();
        } else if constexpr (std::is_same_v<T, TextMap>) {
          if (!v.is_object())
            return mismatch(v, field.key, "object");
          std::string first;
          for (const auto &member : v.get_object()) {
            const std::string name =
                toValidUTF8(std::string_view(member.key().data(), member.key().size()));
            if (member.value().is_null()) {
              (*target)[name];
              continue;
            }
            if (!member.value().is_string()) {
              if (first.empty())
                first = mismatch(member.value(), std::string(field.key) + "." + name, "string");
              continue;
            }
            (*target)[name] = stringOf(member.value());
          }
          return first;
        } else {
          JsonAny any;
          if (v.is_bool()) {
            any.kind = JsonAny::Kind::Bool;
          } else if (v.is_number()) {
            any.kind = JsonAny::Kind::Number;
            any.number = v.to_number<double>();
          } else if (v.is_string()) {
            any.kind = JsonAny::Kind::Text;
            any.text = stringOf(v);
          } else if (v.is_array()) {
            any.kind = JsonAny::Kind::List;
          } else {
            any.kind = JsonAny::Kind::Object;
          }
          *target = std::move(any);
        }
        return {};
      },
      field.target);
}

platform::Result<void> fillFields(const boost::json::value &v,
                                  std::initializer_list<JsonField> fields) {
  if (v.is_null())
    return {};
  if (!v.is_object())
    return platform::makeError("cannot decode " + std::string(kindName(v)) + " into an object");
  std::string first;
  for (const auto &member : v.get_object()) {
    std::string_view name(member.key().data(), member.key().size());
    name = name.substr(0, name.rfind(memberMark));
    // An exact key match wins over a case-insensitive one.
    const JsonField *match = nullptr;
    for (const auto &f : fields) {
      if (f.key == name) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto &f : fields) {
        if (platform::equalsIgnoreCase(f.key, name)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr)
      continue;
    if (auto m = fillField(*match, member.value()); !m.empty() && first.empty())
      first = std::move(m);
  }
  if (!first.empty())
    return platform::makeError(first);
  return {};
}

// Deep nesting is legal JSON, even in members a handler ignores. The
// parser recurses once per level, about a hundred bytes of native stack
// each, so the workers' stacks are sized for this limit.
constexpr std::size_t maxJSONDepth = 100000;

boost::json::parse_options readOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true; // invalid bytes become U+FFFD on decode
  options.max_depth = maxJSONDepth;
  return options;
}

// Rewrites \u escapes of lone UTF-16 surrogates to \ufffd, as standard
// decoders read them; Boost.JSON 1.81 refuses them. Fed the text in pieces;
// only escapes inside strings are touched, and anything else passes
// unchanged for the parser to judge.
//
// It also ends every member name of a top-level object with a NUL and the
// member's position, which fillFields cuts off again: the parser keeps one
// member of equal names (the last value in the first one's place), while
// each member must fill its field in the order written.
class SurrogateRepair {
public:
  // Appends the repaired form of piece to out; an escape cut by the end of
  // the piece is held back until the next one.
  void feed(std::string_view piece, std::string &out) {
    for (const char c : piece)
      step(c, out);
  }
  // Flushes what is held back at the end of the input.
  void finish(std::string &out) {
    flushHigh(out);
    out += escape_;
    escape_.clear();
  }

private:
  enum class State { Outside, InString, Escape, Hex };

  void flushHigh(std::string &out) {
    if (!high_.empty())
      out += "\\ufffd";
    high_.clear();
  }

  void outside(char c) {
    switch (c) {
    case '"':
      inName_ = depth_ == 1 && topObject_ && nameNext_;
      nameNext_ = false;
      state_ = State::InString;
      return;
    case '{':
    case '[':
      if (depth_ == 0)
        topObject_ = c == '{';
      ++depth_;
      nameNext_ = depth_ == 1 && topObject_;
      return;
    case '}':
    case ']':
      if (depth_ > 0)
        --depth_;
      return;
    case ',':
      nameNext_ = depth_ == 1 && topObject_;
      return;
    default:
      return;
    }
  }

  void step(char c, std::string &out) {
    switch (state_) {
    case State::Outside:
      out += c;
      outside(c);
      return;
    case State::InString:
      if (c == '\\') {
        escape_.assign(1, c);
        state_ = State::Escape;
        return;
      }
      flushHigh(out);
      if (c == '"') {
        if (inName_)
          out += "\\u0000" + std::to_string(names_++);
        inName_ = false;
        state_ = State::Outside;
      }
      out += c;
      return;
    case State::Escape:
      escape_ += c;
      if (c == 'u') {
        state_ = State::Hex;
        code_ = 0;
        return;
      }
      flushHigh(out);
      out += escape_;
      escape_.clear();
      state_ = State::InString;
      return;
    case State::Hex:
      escape_ += c;
      if (const int d = platform::hexDigitValue(c); d >= 0) {
        code_ = code_ * 16 + static_cast<unsigned>(d);
        if (escape_.size() == 6)
          endEscape(out);
        return;
      }
      flushHigh(out);
      out += escape_;
      escape_.clear();
      if (c == '"') {
        inName_ = false;
        state_ = State::Outside;
      } else {
        state_ = State::InString;
      }
      return;
    }
  }

  void endEscape(std::string &out) {
    state_ = State::InString;
    const bool isHigh = code_ >= 0xD800 && code_ <= 0xDBFF;
    const bool isLow = code_ >= 0xDC00 && code_ <= 0xDFFF;
    if (isLow && !high_.empty()) {
      out += high_;
      out += escape_;
      high_.clear();
    } else {
      flushHigh(out);
      if (isHigh)
        high_ = escape_;
      else if (isLow)
        out += "\\ufffd";
      else
        out += escape_;
    }
    escape_.clear();
  }

  State state_ = State::Outside;
  std::string escape_; // a backslash escape being read
  std::string high_;   // a high surrogate escape waiting for its low half
  unsigned code_ = 0;
  std::size_t depth_ = 0;  // open objects and arrays
  bool topObject_ = false; // the outermost value is an object
  bool nameNext_ = false;  // the next string there is a member name
  bool inName_ = false;    // the string being read is such a name
  std::size_t names_ = 0;  // member names marked so far
};

std::string parseErrorText(const boost::system::error_code &ec) {
  if (ec == boost::json::error::incomplete)
    return "unexpected EOF";
  return ec.message();
}

} // namespace

platform::Result<void> decodeJSONBody(platform::BodyReader &body,
                                      std::initializer_list<JsonField> fields,
                                      std::size_t maxBytes) {
  // Values in a monotonic resource are freed at once, not member by member,
  // so a deeply nested body costs no recursion when it is destroyed.
  boost::json::monotonic_resource memory;
  boost::json::stream_parser parser({}, readOptions());
  parser.reset(&memory);
  SurrogateRepair repair;
  std::string repaired;
  std::array<char, 4096> chunk{};
  bool sawAnything = false;
  std::size_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    auto got = body.readSome(chunk.data(), chunk.size());
    if (!got.ok())
      return platform::makeError(got.error());
    total += *got;
    if (total > maxBytes)
      return platform::makeError(std::string(bodyTooLargeMessage));
    repaired.clear();
    if (*got == 0) {
      if (!sawAnything)
        return platform::makeError("EOF");
      repair.finish(repaired);
      parser.write_some(repaired.data(), repaired.size(), ec);
      if (!ec)
        parser.finish(ec);
      if (ec)
        return platform::makeError(parseErrorText(ec));
      break;
    }
    std::string_view data(chunk.data(), *got);
    // Leading white space alone is not yet a value.
    if (!sawAnything)
      sawAnything = data.find_first_not_of(" \t\r\n") != std::string_view::npos;
    repair.feed(data, repaired);
    parser.write_some(repaired.data(), repaired.size(), ec);
    if (ec)
      return platform::makeError(parseErrorText(ec));
    if (parser.done())
      break;
  }
  const boost::json::value value = parser.release();
  return fillFields(value, fields);
}

platform::Result<void> decodeJSONText(std::string_view text,
                                      std::initializer_list<JsonField> fields) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return platform::makeError("unexpected end of JSON input");
  boost::json::monotonic_resource memory;
  boost::json::stream_parser parser({}, readOptions());
  parser.reset(&memory);
  SurrogateRepair repair;
  std::string repaired;
  repair.feed(text, repaired);
  repair.finish(repaired);
  boost::system::error_code ec;
  parser.write(repaired.data(), repaired.size(), ec);
  if (!ec)
    parser.finish(ec);
  if (ec)
    return platform::makeError(parseErrorText(ec));
  const boost::json::value value = parser.release();
  return fillFields(value, fields);
}

} // namespace message
