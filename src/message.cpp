#include "message.hpp"

#include "platform/ascii.hpp"
#include "platform/system.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif
#include <array>
#include <charconv>
#include <cmath>

namespace message {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF are
// invalid too).
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80)
    return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0)
      lo = 0xA0;
    if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0)
      lo = 0x90;
    if (c == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size())
    return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi)
    return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
      return 0;
  }
  return len;
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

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

// ---- reading -------------------------------------------------------------

char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldASCII(a[i]) != foldASCII(b[i]))
      return false;
  }
  return true;
}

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
    const std::string_view name(member.key().data(), member.key().size());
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
        if (equalFold(f.key, name)) {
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
// parser keeps its own stack, so depth costs memory, not native stack,
// and the body's size bounds it long before this limit does.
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

  void step(char c, std::string &out) {
    switch (state_) {
    case State::Outside:
      out += c;
      if (c == '"')
        state_ = State::InString;
      return;
    case State::InString:
      if (c == '\\') {
        escape_.assign(1, c);
        state_ = State::Escape;
        return;
      }
      flushHigh(out);
      out += c;
      if (c == '"')
        state_ = State::Outside;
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
      state_ = c == '"' ? State::Outside : State::InString;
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
};

std::string parseErrorText(const boost::system::error_code &ec) {
  if (ec == boost::json::error::incomplete)
    return "unexpected EOF";
  return ec.message();
}

// How each ASCII byte is written: itself, or its escape. Entries are eight
// bytes so that one fixed-size copy writes any of them.
struct Escape {
  char text[7];
  unsigned char length;
};

constexpr auto asciiEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 128; ++c) {
    Escape &e = t[static_cast<std::size_t>(c)];
    const auto two = [&](char second) {
      e.text[0] = '\\';
      e.text[1] = second;
      e.length = 2;
    };
    switch (c) {
    case '"':
      two('"');
      break;
    case '\\':
      two('\\');
      break;
    case '\b':
      two('b');
      break;
    case '\t':
      two('t');
      break;
    case '\n':
      two('n');
      break;
    case '\f':
      two('f');
      break;
    case '\r':
      two('r');
      break;
    default:
      // Other controls, and "<", ">", "&" for HTML-safe output.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        for (int k = 0; k < 6; ++k)
          e.text[k] = u[k];
        e.length = 6;
      } else {
        e.text[0] = static_cast<char>(c);
        e.length = 1;
      }
    }
  }
  return t;
}();

// Room the escaping needs beyond six bytes per input byte: the last
// fixed-size copy may write past what it keeps.
constexpr std::size_t escapeSlack = 16;

constexpr std::size_t stopHere = static_cast<std::size_t>(-1);

// Writes the byte at s[i] and returns where the text goes on; stopHere
// when, not being final, a non-ASCII byte has fewer than four bytes after
// it, since the rest of its sequence may still be coming.
inline std::size_t escapeOne(char *&out, std::string_view s, std::size_t i, bool final) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const Escape &e = asciiEscapes[c];
    std::memcpy(out, e.text, 8);
    out += e.length;
    return i + 1;
  }
  if (!final && s.size() - i < 4)
    return stopHere;
  const std::size_t len = validSequenceLength(s, i);
  if (len == 0) {
    std::memcpy(out, replacementChar.data(), 3);
    out += 3;
    return i + 1;
  }
  // Line and paragraph separators break JavaScript string literals.
  if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    std::memcpy(out, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
    out += 6;
  } else {
    std::memcpy(out, s.data() + i, len);
    out += len;
  }
  return i + len;
}

// The bytes escapeOne adds to s[i] and where the text goes on.
inline std::size_t countOne(std::string_view s, std::size_t i, std::size_t &extra) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    extra += asciiEscapes[c].length - 1u;
    return i + 1;
  }
  const std::size_t len = validSequenceLength(s, i);
  if (len == 0) {
    extra += 2;
    return i + 1;
  }
  if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8)
    extra += 3;
  return i + len;
}

#if defined(__SSE2__)
inline __m128i bytesEqual(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// The bytes of v that are not written as they are: controls, every byte
// from 0x80 up (a signed compare puts them below 0x20), the quote, the
// backslash and the three HTML-sensitive characters.
inline __m128i specialBytes(__m128i v) {
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  // 0x22 '"' and 0x26 '&' are the bytes that read 0x26 with bit 2 set;
  // 0x3C '<' and 0x3E '>' those that read 0x3E with bit 1 set.
  special = _mm_or_si128(special, bytesEqual(_mm_or_si128(v, _mm_set1_epi8(0x04)), 0x26));
  special = _mm_or_si128(special, bytesEqual(_mm_or_si128(v, _mm_set1_epi8(0x02)), 0x3E));
  return _mm_or_si128(special, bytesEqual(v, '\\'));
}
#endif

// Writes n ASCII bytes through the table, without a branch per byte.
inline char *escapeASCII(const char *p, std::size_t n, char *o) {
  for (std::size_t k = 0; k < n; ++k) {
    const Escape &e = asciiEscapes[static_cast<unsigned char>(p[k])];
    std::memcpy(o, e.text, 8);
    o += e.length;
  }
  return o;
}

#if defined(__SSE2__)
// For each set of bytes among eight that take a two-byte escape: the
// shuffle that puts a backslash (index 8) before each of them.
struct BackslashShuffles {
  std::array<std::array<unsigned char, 16>, 256> control{};
  std::array<unsigned char, 256> length{};
};

constexpr BackslashShuffles backslashShuffles = [] {
  BackslashShuffles t;
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned char at = 0;
    for (unsigned char j = 0; j < 8; ++j) {
      if ((mask >> j) & 1)
        t.control[mask][at++] = 8;
      t.control[mask][at++] = j;
    }
    t.length[mask] = at;
    for (unsigned k = at; k < 16; ++k)
      t.control[mask][k] = 0x80;
  }
  return t;
}();

// Sixteen ASCII bytes v (at p) of which some need escapes. Eight bytes
// whose escapes are all two bytes long (quotes, backslashes, \n and its
// kind: most of what JSON and HTML hold) are written with one shuffle that
// puts a backslash before each; eight holding a six-byte escape go through
// the table.
__attribute__((target("ssse3"))) char *escapeASCIIShuffled(__m128i v, const char *p, char *o) {
  // The five controls with a letter of their own (\b \t \n \f \r) become
  // that letter; every other byte stays, so they are the bytes it changed.
  const __m128i letterTable =
      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 'b', 't', 'n', 11, 'f', 'r', 14, 15);
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(16));
  const __m128i letters =
      _mm_or_si128(_mm_and_si128(low, _mm_shuffle_epi8(letterTable, v)), _mm_andnot_si128(low, v));
  const __m128i changed = _mm_xor_si128(_mm_cmpeq_epi8(letters, v), _mm_set1_epi8(-1));
  // 0x22 '"' and 0x26 '&' read 0x26 with bit 2 set; '<' and '>' read 0x3E
  // with bit 1 set.
  const __m128i two = _mm_or_si128(changed, _mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\')));
  const __m128i six = _mm_andnot_si128(
      changed, _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                            _mm_or_si128(bytesEqual(v, '&'),
                                         bytesEqual(_mm_or_si128(v, _mm_set1_epi8(0x02)), 0x3E))));
  const unsigned twoMask = static_cast<unsigned>(_mm_movemask_epi8(two));
  const unsigned sixMask = static_cast<unsigned>(_mm_movemask_epi8(six));
  const __m128i backslashes = _mm_set1_epi8('\\');
  for (unsigned half = 0; half < 2; ++half) {
    if (((sixMask >> (8 * half)) & 0xFF) != 0) {
      o = escapeASCII(p + 8 * half, 8, o);
      continue;
    }
    const unsigned mask = (twoMask >> (8 * half)) & 0xFF;
    const __m128i eight = half == 0 ? letters : _mm_srli_si128(letters, 8);
    const __m128i source = _mm_unpacklo_epi64(eight, backslashes);
    const __m128i control =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(backslashShuffles.control[mask].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(source, control));
    o += backslashShuffles.length[mask];
  }
  return o;
}
#endif

// Escapes s without quotes into out, which has room for 6 * s.size() +
// escapeSlack bytes, and moves out past what it wrote. Blocks of 16 plain
// bytes are stored whole; blocks of ASCII with escapes in them (every few
// bytes in JSON and HTML: quotes, ampersands) go through the table without
// a branch per byte; only blocks holding non-ASCII bytes are judged byte by
// byte. Unless final, stops before a non-ASCII byte near the end (see
// escapeOne); returns how much it consumed.
std::size_t escapeInto(char *&out, std::string_view s, bool final) {
  const char *d = s.data();
  const std::size_t n = s.size();
  char *o = out;
  std::size_t i = 0;
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + i));
    if (_mm_movemask_epi8(specialBytes(v)) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
      o += 16;
      i += 16;
      continue;
    }
    if (_mm_movemask_epi8(v) == 0) {
      static const bool shuffles = __builtin_cpu_supports("ssse3");
      o = shuffles ? escapeASCIIShuffled(v, d + i, o) : escapeASCII(d + i, 16, o);
      i += 16;
      continue;
    }
    // A sequence may run past the block's end; the next block starts there.
    for (const std::size_t end = i + 16; i < end;) {
      const std::size_t next = escapeOne(o, s, i, final);
      if (next == stopHere) {
        out = o;
        return i;
      }
      i = next;
    }
  }
#endif
  while (i < n) {
    const std::size_t next = escapeOne(o, s, i, final);
    if (next == stopHere)
      break;
    i = next;
  }
  out = o;
  return i;
}

#if defined(__SSE2__)
// The sum of the 16 byte counters in v.
inline std::size_t sumBytes(__m128i v) {
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

// The length escapeInto writes for the whole of s. ASCII blocks are
// counted 16 bytes at a time in byte-wide counters (a compare gives -1 per
// hit), added up before they can overflow.
std::size_t escapedLength(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t extra = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i twos = _mm_setzero_si128();
  __m128i sixes = _mm_setzero_si128();
  unsigned pending = 0;
  const auto flush = [&] {
    extra += sumBytes(twos) + 5 * sumBytes(sixes);
    twos = sixes = _mm_setzero_si128();
    pending = 0;
  };
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + i));
    if (_mm_movemask_epi8(v) != 0) {
      for (const std::size_t end = i + 16; i < end;)
        i = countOne(s, i, extra);
      continue;
    }
    const __m128i shortControls = _mm_or_si128(
        _mm_or_si128(bytesEqual(v, '\b'), bytesEqual(v, '\t')),
        _mm_or_si128(_mm_or_si128(bytesEqual(v, '\n'), bytesEqual(v, '\f')), bytesEqual(v, '\r')));
    const __m128i twoBytes =
        _mm_or_si128(shortControls, _mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\')));
    const __m128i sixBytes = _mm_or_si128(
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
        _mm_or_si128(bytesEqual(v, '&'), _mm_or_si128(bytesEqual(v, '<'), bytesEqual(v, '>'))));
    // Each hit is -1: subtracting counts it, and a byte never passes 255.
    twos = _mm_sub_epi8(twos, twoBytes);
    sixes = _mm_sub_epi8(sixes, _mm_andnot_si128(twoBytes, sixBytes));
    if (++pending == 255)
      flush();
    i += 16;
  }
  flush();
#endif
  while (i < n)
    i = countOne(s, i, extra);
  return n + extra;
}

// Escapes s into out without quotes, a slice at a time through a buffer
// on the stack sized for the worst case (six bytes out per byte in);
// returns how much it consumed (all of s when final).
std::size_t escapeJSONText(std::string &out, std::string_view s, bool final) {
  constexpr std::size_t sliceBytes = 4096;
  char buffer[6 * sliceBytes + escapeSlack];
  std::size_t i = 0;
  while (i < s.size()) {
    const std::string_view slice = s.substr(i, sliceBytes);
    const bool last = i + slice.size() == s.size();
    char *o = buffer;
    // A slice that is not the last is never final: a sequence cut by its
    // end is judged in the next one.
    const std::size_t used = escapeInto(o, slice, last && final);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    i += used;
    if (last && used < slice.size())
      break;
  }
  return i;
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

JsonStringPieces::JsonStringPieces(std::string_view text) : text_(text) {}

std::string_view JsonStringPieces::next() {
  if (closed_)
    return {};
  if (!buffer_)
    buffer_ =
        std::make_unique<char[]>(6 * std::min(pieceInputBytes, text_.size()) + 2 + escapeSlack);
  char *o = buffer_.get();
  if (!opened_) {
    opened_ = true;
    *o++ = '"';
  }
  const std::string_view slice = text_.substr(done_, pieceInputBytes);
  const bool final = done_ + slice.size() == text_.size();
  // Not final, a slice is longer than any sequence, so it always moves on.
  done_ += escapeInto(o, slice, final);
  if (final) {
    *o++ = '"';
    closed_ = true;
  }
  return {buffer_.get(), static_cast<std::size_t>(o - buffer_.get())};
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

platform::Result<void> decodeJSONBody(platform::BodyReader &body,
                                      std::initializer_list<JsonField> fields) {
  // Values in a monotonic resource are freed at once, not member by member,
  // so a deeply nested body costs no recursion when it is destroyed.
  boost::json::monotonic_resource memory;
  boost::json::stream_parser parser({}, readOptions());
  parser.reset(&memory);
  SurrogateRepair repair;
  std::string repaired;
  std::array<char, 4096> chunk{};
  bool sawAnything = false;
  boost::system::error_code ec;
  for (;;) {
    auto got = body.readSome(chunk.data(), chunk.size());
    if (!got.ok())
      return platform::makeError(got.error());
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
