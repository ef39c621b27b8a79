#include "json_escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif

namespace message {

namespace {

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

// See validSequenceLength; inline here, where it is called once per
// character of text that is not ASCII.
inline std::size_t sequenceLength(std::string_view s, std::size_t i) {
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
  const std::size_t len = sequenceLength(s, i);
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
    // Four bytes at once where the text has them (the room allows it): a
    // copy of a fixed size is a move, not a call.
    if (s.size() - i >= 4)
      std::memcpy(out, s.data() + i, 4);
    else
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
  const std::size_t len = sequenceLength(s, i);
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

// For each way four bytes can be written (each as itself, as a two-byte
// escape or as a six-byte one): the shuffle that writes them from a source
// holding their first bytes out (0-3: the byte, its escape letter or the
// high hex digit), their low hex digits (4-7), a backslash (8), "u" (9) and
// "0" (10). Indexed by four bits of two-byte escapes, then four of six-byte
// ones; a byte is never both. Up to 24 bytes come out, so two shuffles.
struct QuadShuffles {
  std::array<std::array<unsigned char, 32>, 256> control{};
  std::array<unsigned char, 256> length{};
};

constexpr QuadShuffles quadShuffles = [] {
  QuadShuffles t;
  for (unsigned index = 0; index < 256; ++index) {
    auto &c = t.control[index];
    unsigned char at = 0;
    for (unsigned char k = 0; k < 4; ++k) {
      const bool two = ((index >> k) & 1) != 0;
      const bool six = ((index >> (4 + k)) & 1) != 0;
      if (two || six)
        c[at++] = 8;
      if (six) {
        c[at++] = 9;
        c[at++] = 10;
        c[at++] = 10;
      }
      c[at++] = k;
      if (six)
        c[at++] = static_cast<unsigned char>(4 + k);
    }
    t.length[index] = at;
    for (unsigned k = at; k < 32; ++k)
      c[k] = 0x80;
  }
  return t;
}();

// Asked of the processor itself, once, by the first text long enough to
// use it: __builtin_cpu_supports would link the compiler runtime's
// processor probe, which runs a series of cpuid instructions (each a trap
// to the hypervisor on a virtual machine) in every start of the agent.
bool hasSSSE3() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

// Writes the 16 bytes at s[i], some of them not ASCII, one at a time; a
// sequence may run past the block's end, and the next block starts there.
// False when it stopped (see escapeOne), i then at the byte it stopped at.
inline bool escapeMixedBlock(char *&o, std::string_view s, std::size_t &i, bool final) {
  for (const std::size_t end = i + 16; i < end;) {
    const std::size_t next = escapeOne(o, s, i, final);
    if (next == stopHere)
      return false;
    i = next;
  }
  return true;
}

// Eight bytes (the low half of letters) whose escapes are all two bytes
// long, mask telling which: one shuffle puts a backslash before each.
__attribute__((target("ssse3"), always_inline)) inline char *
writeTwoByteHalf(__m128i letters, unsigned mask, char *o) {
  const __m128i source = _mm_unpacklo_epi64(letters, _mm_set1_epi8('\\'));
  const auto *control = reinterpret_cast<const __m128i *>(backslashShuffles.control[mask].data());
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                   _mm_shuffle_epi8(source, _mm_loadu_si128(control)));
  return o + backslashShuffles.length[mask];
}

// Writes four bytes from source (see QuadShuffles) as index says.
__attribute__((target("ssse3"), always_inline)) inline char *writeQuad(__m128i source,
                                                                       unsigned index, char *o) {
  const auto *control = reinterpret_cast<const __m128i *>(quadShuffles.control[index].data());
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                   _mm_shuffle_epi8(source, _mm_loadu_si128(control)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16),
                   _mm_shuffle_epi8(source, _mm_loadu_si128(control + 1)));
  return o + quadShuffles.length[index];
}

// Sixteen ASCII bytes v with escapes among them, given as letters (each
// byte, or the letter of its two-byte escape), the bytes that take a
// two-byte escape and those that take a six-byte one, as vectors and as
// masks. Eight bytes whose escapes are all two bytes long (quotes,
// backslashes, \n and its kind: most of what JSON holds) are written with
// one shuffle; eight holding a six-byte escape ("<", ">", "&": most of what
// HTML holds) four at a time, with two shuffles each.
__attribute__((target("ssse3"), always_inline)) inline char *
writeASCIIBlock(__m128i v, __m128i letters, __m128i two, __m128i six, unsigned twoMask,
                unsigned sixMask, char *o) {
  if (sixMask == 0) {
    o = writeTwoByteHalf(letters, twoMask & 0xFF, o);
    return writeTwoByteHalf(_mm_srli_si128(letters, 8), twoMask >> 8, o);
  }
  // A six-byte escape is \u00 and the byte's two hex digits; the high one
  // is 0 to 3 for the bytes that take one.
  const __m128i high =
      _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)), _mm_set1_epi8('0'));
  const __m128i firsts = _mm_or_si128(_mm_and_si128(six, high), _mm_andnot_si128(six, letters));
  const __m128i lows = _mm_shuffle_epi8(
      _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'),
      _mm_and_si128(v, _mm_set1_epi8(0x0F)));
  const __m128i constants =
      _mm_setr_epi8('\\', 'u', '0', 0, 0, 0, 0, 0, '\\', 'u', '0', 0, 0, 0, 0, 0);
  // A quad's index (see QuadShuffles) is its four two-byte bits, then its
  // four six-byte bits: the two masks interleaved four bytes at a time.
  if ((sixMask & 0xFF) == 0) {
    o = writeTwoByteHalf(letters, twoMask & 0xFF, o);
  } else {
    const __m128i digits = _mm_unpacklo_epi32(firsts, lows);
    const auto indices = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpacklo_epi32(two, six)));
    o = writeQuad(_mm_unpacklo_epi64(digits, constants), indices & 0xFF, o);
    o = writeQuad(_mm_unpackhi_epi64(digits, constants), indices >> 8, o);
  }
  if ((sixMask >> 8) == 0)
    return writeTwoByteHalf(_mm_srli_si128(letters, 8), twoMask >> 8, o);
  const __m128i digits = _mm_unpackhi_epi32(firsts, lows);
  const auto indices = static_cast<unsigned>(_mm_movemask_epi8(_mm_unpackhi_epi32(two, six)));
  o = writeQuad(_mm_unpacklo_epi64(digits, constants), indices & 0xFF, o);
  return writeQuad(_mm_unpackhi_epi64(digits, constants), indices >> 8, o);
}

// The five controls with a letter of their own (\b \t \n \f \r) become
// that letter in a shuffle of this table by the byte; other bytes below 16
// stay, so the changed bytes are those controls.
#define QV_LETTER_TABLE 0, 1, 2, 3, 4, 5, 6, 7, 'b', 't', 'n', 11, 'f', 'r', 14, 15

// Sixteen ASCII bytes v of which special (specialBytes) need escapes.
__attribute__((target("ssse3"), always_inline)) inline char *
escapeASCIIBlock(__m128i v, __m128i special, char *o) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(16));
  const __m128i letters =
      _mm_or_si128(_mm_and_si128(low, _mm_shuffle_epi8(_mm_setr_epi8(QV_LETTER_TABLE), v)),
                   _mm_andnot_si128(low, v));
  const __m128i unchanged = _mm_cmpeq_epi8(letters, v);
  const __m128i quoted = _mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\'));
  // Two-byte escapes: the changed bytes and the quoted ones; the other
  // special bytes take six.
  const __m128i six = _mm_andnot_si128(quoted, _mm_and_si128(unchanged, special));
  const unsigned sixMask = static_cast<unsigned>(_mm_movemask_epi8(six));
  const unsigned twoMask = static_cast<unsigned>(_mm_movemask_epi8(special)) & ~sixMask;
  return writeASCIIBlock(v, letters, _mm_andnot_si128(six, special), six, twoMask, sixMask, o);
}

// The 16 bytes at s[i]: stored as they are when none needs an escape,
// through escapeASCIIBlock when all are ASCII, else one at a time. False
// when it stopped (see escapeOne).
__attribute__((target("ssse3"), always_inline)) inline bool
escapeBlock(char *&o, std::string_view s, std::size_t &i, bool final) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + i));
  const __m128i special = specialBytes(v);
  if (_mm_movemask_epi8(special) == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
    o += 16;
    i += 16;
    return true;
  }
  if (_mm_movemask_epi8(v) == 0) {
    o = escapeASCIIBlock(v, special, o);
    i += 16;
    return true;
  }
  return escapeMixedBlock(o, s, i, final);
}

// The whole blocks of s from i on, ASCII ones with escapes written by
// shuffles; false when it stopped (see escapeOne).
__attribute__((target("ssse3"))) bool escapeBlocksShuffled(char *&out, std::string_view s,
                                                           std::size_t &at, bool final) {
  const char *d = s.data();
  const std::size_t n = s.size();
  char *o = out;
  std::size_t i = at;
  bool going = true;
  while (going && i + 16 <= n) {
    // Plain and ASCII blocks in a loop of their own that calls nothing, so
    // that its constants stay in registers.
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + i));
      const __m128i special = specialBytes(v);
      if (_mm_movemask_epi8(special) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
        o += 16;
      } else if (_mm_movemask_epi8(v) == 0) {
        o = escapeASCIIBlock(v, special, o);
      } else {
        break;
      }
    }
    if (i + 16 <= n)
      going = escapeMixedBlock(o, s, i, final);
  }
  out = o;
  at = i;
  return going;
}

// Processors with AVX2 that the system saves the state of: cpuid leaf 7
// tells the first, xgetbv the second.
bool hasAVX2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 ||
      (ecx & bit_AVX) == 0 || (ecx & bit_SSSE3) == 0)
    return false;
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6) // the XMM and YMM registers
    return false;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX2) != 0;
}

// How many of the 32 bytes v, which start at a character's first byte,
// are whole characters that the escaper may write byte for byte or, for
// ASCII, through its table: all but a sequence cut by their end (up to
// three bytes), when every sequence before it is valid UTF-8 and none is
// U+2028 or U+2029; else 0. Each byte is checked against the three before
// it, with lookups by their halves of the errors that each pair of bytes
// may show (the method of Keiser and Lemire's "Validating UTF-8 in less
// than one instruction per byte").
__attribute__((target("avx2"), always_inline)) inline unsigned wholeUTF8(__m256i v) {
  constexpr char tooShort = 1, tooLong = 2, overlong3 = 4, tooLarge = 8, surrogate = 16,
                 overlong2 = 32, twoConts = char(128), tooLarge1000 = 64, overlong4 = 64;
  constexpr char carry = tooShort | tooLong | twoConts;
  // The bytes before each byte, zero (ASCII) before the first.
  const __m256i before = _mm256_permute2x128_si256(v, v, 0x08);
  const __m256i prev1 = _mm256_alignr_epi8(v, before, 15);
  const __m256i prev2 = _mm256_alignr_epi8(v, before, 14);
  const __m256i prev3 = _mm256_alignr_epi8(v, before, 13);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i firstHigh = _mm256_shuffle_epi8(
      _mm256_setr_epi8(tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong,
                       twoConts, twoConts, twoConts, twoConts, tooShort | overlong2, tooShort,
                       tooShort | overlong3 | surrogate,
                       tooShort | tooLarge | tooLarge1000 | overlong4, tooLong, tooLong, tooLong,
                       tooLong, tooLong, tooLong, tooLong, tooLong, twoConts, twoConts, twoConts,
                       twoConts, tooShort | overlong2, tooShort, tooShort | overlong3 | surrogate,
                       tooShort | tooLarge | tooLarge1000 | overlong4),
      _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  constexpr char large = carry | tooLarge | tooLarge1000;
  const __m256i firstLow = _mm256_shuffle_epi8(
      _mm256_setr_epi8(carry | overlong3 | overlong2 | overlong4, carry | overlong2, carry, carry,
                       carry | tooLarge, large, large, large, large, large, large, large, large,
                       large | surrogate, large, large, carry | overlong3 | overlong2 | overlong4,
                       carry | overlong2, carry, carry, carry | tooLarge, large, large, large,
                       large, large, large, large, large, large | surrogate, large, large),
      _mm256_and_si256(prev1, nibble));
  constexpr char c80 = tooLong | overlong2 | twoConts | overlong3 | tooLarge1000 | overlong4;
  constexpr char c90 = tooLong | overlong2 | twoConts | overlong3 | tooLarge;
  constexpr char cA0 = tooLong | overlong2 | twoConts | surrogate | tooLarge;
  const __m256i secondHigh = _mm256_shuffle_epi8(
      _mm256_setr_epi8(tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,
                       tooShort, c80, c90, cA0, cA0, tooShort, tooShort, tooShort, tooShort,
                       tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,
                       tooShort, c80, c90, cA0, cA0, tooShort, tooShort, tooShort, tooShort),
      _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  const __m256i pairErrors = _mm256_and_si256(_mm256_and_si256(firstHigh, firstLow), secondHigh);
  // A third or fourth byte must be a continuation: the one case the pair
  // lookups mark (two continuations) that is no error.
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i mustContinue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  const __m256i errors = _mm256_xor_si256(pairErrors, mustContinue);
  // E2 80 A8 and E2 80 A9, seen at their last byte.
  const __m256i separators = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(prev2, _mm256_set1_epi8(char(0xE2))),
                       _mm256_cmpeq_epi8(prev1, _mm256_set1_epi8(char(0x80)))),
      _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(1)), _mm256_set1_epi8(char(0xA9))));
  const __m256i bad = _mm256_or_si256(errors, separators);
  if (_mm256_testz_si256(bad, bad) == 0)
    return 0;
  // A sequence cut by the end: a lead byte among the last three with more
  // bytes to come than are left.
  const auto leads2 = static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(char(0xC0))), v)));
  const auto leads3 = static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(char(0xE0))), v)));
  const auto leads4 = static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(char(0xF0))), v)));
  if ((leads4 >> 29) & 1)
    return 29;
  if ((leads3 >> 30) & 1)
    return 30;
  if ((leads2 >> 31) & 1)
    return 31;
  return 32;
}

// The bytes of v that are not written as they are (see specialBytes),
// found by looking up each byte's two halves: a byte is special when the
// classes of its halves meet. Classes: controls and bytes from 0x80 up (1),
// 0x22 and 0x26 (2), 0x3C and 0x3E (4), 0x5C (8). Zero for a plain byte.
__attribute__((target("avx2"), always_inline)) inline __m256i classesOf(__m256i v) {
  const __m256i lowClasses = _mm256_setr_epi8(1, 1, 3, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1, 1, 1,
                                              3, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1);
  const __m256i highClasses = _mm256_setr_epi8(1, 1, 2, 4, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                               2, 4, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(
      _mm256_shuffle_epi8(lowClasses, _mm256_and_si256(v, nibble)),
      _mm256_shuffle_epi8(highClasses, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// Classes as a mask, all ones for each special byte.
__attribute__((target("avx2"), always_inline)) inline __m256i specialOf(__m256i classes) {
  return _mm256_xor_si256(_mm256_cmpeq_epi8(classes, _mm256_setzero_si256()), _mm256_set1_epi8(-1));
}

// How the 32 bytes v are written, given escapes (all ones for each ASCII
// byte that takes an escape) and low (those for each byte below 16): the
// letters (each byte, or the letter of its two-byte escape) and which bytes
// take a two-byte and which a six-byte escape; the other bytes, ASCII or
// not, are written as they are.
struct WideEscapes {
  __m256i letters, two, six;
};

__attribute__((target("avx2"), always_inline)) inline WideEscapes
wideEscapes(__m256i v, __m256i escapes, __m256i low) {
  const __m256i letters = _mm256_blendv_epi8(
      v, _mm256_shuffle_epi8(_mm256_setr_epi8(QV_LETTER_TABLE, QV_LETTER_TABLE), v), low);
  const __m256i quoted = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  const __m256i six =
      _mm256_andnot_si256(quoted, _mm256_and_si256(_mm256_cmpeq_epi8(letters, v), escapes));
  return {letters, _mm256_andnot_si256(six, escapes), six};
}

// Writes the 32 bytes v as wideEscapes tells, through the shuffles of
// escapeASCIIBlock.
__attribute__((target("avx2"), always_inline)) inline char *writeBlock(__m256i v, __m256i escapes,
                                                                       __m256i low, char *o) {
  const WideEscapes e = wideEscapes(v, escapes, low);
  const auto sixMask = static_cast<unsigned>(_mm256_movemask_epi8(e.six));
  const auto twoMask = static_cast<unsigned>(_mm256_movemask_epi8(e.two));
  o = writeASCIIBlock(_mm256_castsi256_si128(v), _mm256_castsi256_si128(e.letters),
                      _mm256_castsi256_si128(e.two), _mm256_castsi256_si128(e.six),
                      twoMask & 0xFFFF, sixMask & 0xFFFF, o);
  return writeASCIIBlock(_mm256_extracti128_si256(v, 1), _mm256_extracti128_si256(e.letters, 1),
                         _mm256_extracti128_si256(e.two, 1), _mm256_extracti128_si256(e.six, 1),
                         twoMask >> 16, sixMask >> 16, o);
}

// As escapeBlocksShuffled, 32 bytes at a time: half the work for plain
// text, the same shuffles for ASCII with escapes, without the register
// copies of the older instruction forms, and text that is not ASCII copied
// as it is while it is valid UTF-8 with nothing to escape.
__attribute__((target("avx2"))) bool escapeBlocksWide(char *&out, std::string_view s,
                                                      std::size_t &at, bool final) {
  const char *d = s.data();
  char *o = out;
  std::size_t i = at;
  bool going = true;
  const std::size_t n = s.size();
  while (going && i + 32 <= n) {
    // ASCII, as in escapeBlocksShuffled in a loop that calls nothing.
    for (; i + 32 <= n; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
      const __m256i classes = classesOf(v);
      if (_mm256_testz_si256(classes, classes) != 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
        o += 32;
        continue;
      }
      if (_mm256_movemask_epi8(v) != 0)
        break;
      o = writeBlock(v, specialOf(classes), _mm256_cmpgt_epi8(_mm256_set1_epi8(16), v), o);
    }
    // Text that is not ASCII, in a loop of its own (so that its constants
    // do not crowd the loop above): while it is valid, copied as it is, or
    // with its ASCII escapes written by the shuffles when it has some (JSON
    // in any language other than English: quotes beside letters that are
    // not ASCII); else 16 bytes judged as escapeBlock does; until the text
    // is ASCII again.
    while (going && i + 32 <= n) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
      if (_mm256_movemask_epi8(v) == 0)
        break;
      const unsigned whole = wholeUTF8(v);
      if (whole == 0) {
        going = escapeBlock(o, s, i, final);
        continue;
      }
      // Special bytes that are ASCII: those not below zero as signed bytes.
      const __m256i escapes = _mm256_andnot_si256(_mm256_cmpgt_epi8(_mm256_setzero_si256(), v),
                                                  specialOf(classesOf(v)));
      if (_mm256_testz_si256(escapes, escapes) != 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
        o += whole;
      } else {
        // The bytes from whole on, a sequence cut by the block's end, are
        // not ASCII: each came out as itself, last, and the next block
        // writes them again.
        const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(15)), v);
        o = writeBlock(v, escapes, low, o) - (32 - whole);
      }
      i += whole;
    }
  }
  while (going && i + 16 <= s.size())
    going = escapeBlock(o, s, i, final);
  out = o;
  at = i;
  return going;
}

// The bytes escapeBlocksWide adds to the 32-byte blocks of s from i on,
// counted as it writes them: plain blocks add nothing, blocks of valid
// UTF-8 (ASCII or not) add one or five for each ASCII byte that takes a
// two- or six-byte escape; others are counted byte by byte. Moves i past
// what it counted.
__attribute__((target("avx2"))) std::size_t countBlocksWide(std::string_view s, std::size_t &at) {
  const char *d = s.data();
  const std::size_t n = s.size();
  std::size_t i = at;
  std::size_t extra = 0;
  while (i + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
    const __m256i classes = classesOf(v);
    if (_mm256_testz_si256(classes, classes) != 0) {
      i += 32;
      continue;
    }
    unsigned whole = 32;
    if (_mm256_movemask_epi8(v) != 0) {
      whole = wholeUTF8(v);
      if (whole == 0) {
        for (const std::size_t end = i + 16; i < end;)
          i = countOne(s, i, extra);
        continue;
      }
    }
    // Only ASCII bytes take escapes; the bytes of a sequence cut by the
    // block's end are not ASCII, so counting all 32 counts none of them.
    const __m256i escapes =
        _mm256_andnot_si256(_mm256_cmpgt_epi8(_mm256_setzero_si256(), v), specialOf(classes));
    const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(15)), v);
    const auto sixMask =
        static_cast<unsigned>(_mm256_movemask_epi8(wideEscapes(v, escapes, low).six));
    const auto escapeMask = static_cast<unsigned>(_mm256_movemask_epi8(escapes));
    extra += static_cast<std::size_t>(__builtin_popcount(escapeMask)) +
             4 * static_cast<std::size_t>(__builtin_popcount(sixMask));
    i += whole;
  }
  at = i;
  return extra;
}

#undef QV_LETTER_TABLE

// The same without shuffles, for processors that lack them: ASCII blocks
// with escapes go through the table.
bool escapeBlocks(char *&out, std::string_view s, std::size_t &at, bool final) {
  const char *d = s.data();
  char *o = out;
  std::size_t i = at;
  bool going = true;
  while (going && i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + i));
    if (_mm_movemask_epi8(specialBytes(v)) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
      o += 16;
      i += 16;
    } else if (_mm_movemask_epi8(v) == 0) {
      o = escapeASCII(d + i, 16, o);
      i += 16;
    } else {
      going = escapeMixedBlock(o, s, i, final);
    }
  }
  out = o;
  at = i;
  return going;
}
#endif

#if defined(__SSE2__)
// The sum of the 16 byte counters in v.
inline std::size_t sumBytes(__m128i v) {
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

} // namespace

std::size_t validSequenceLength(std::string_view s, std::size_t i) { return sequenceLength(s, i); }

namespace {

// escapeInto with the block paths of the given level (see
// detail::escapeIntoAtLevel).
__attribute__((always_inline)) inline std::size_t escapeAtLevel(int blocks, char *&out,
                                                                std::string_view s, bool final) {
  char *o = out;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (s.size() >= 16) {
    const bool going = blocks >= 2   ? escapeBlocksWide(o, s, i, final)
                       : blocks == 1 ? escapeBlocksShuffled(o, s, i, final)
                                     : escapeBlocks(o, s, i, final);
    if (!going) {
      out = o;
      return i;
    }
  }
#else
  (void)blocks;
#endif
  while (i < s.size()) {
    const std::size_t next = escapeOne(o, s, i, final);
    if (next == stopHere)
      break;
    i = next;
  }
  out = o;
  return i;
}

} // namespace

int detail::bestEscapeLevel() {
#if defined(__SSE2__)
  static const int blocks = hasAVX2() ? 2 : hasSSSE3() ? 1 : 0;
  return blocks;
#else
  return 0;
#endif
}

std::size_t detail::escapeIntoAtLevel(int level, char *&out, std::string_view s, bool final) {
  return escapeAtLevel(level, out, s, final);
}

// Escapes s without quotes into out, which has room for 6 * s.size() +
// escapeSlack bytes, and moves out past what it wrote. Blocks of plain
// bytes (16, or 32 with AVX2) are stored whole; blocks of ASCII with
// escapes in them (every few bytes in JSON and HTML: quotes, ampersands)
// are written by shuffles, or through the table without a branch per byte
// where the processor has no shuffles; only blocks holding non-ASCII bytes
// are judged byte by byte. Unless final, stops before a non-ASCII byte near
// the end (see escapeOne); returns how much it consumed.
std::size_t escapeInto(char *&out, std::string_view s, bool final) {
  // The processor is asked at the first text with a whole block, so short
  // ones (all that a health reply holds) never ask it.
  return escapeAtLevel(s.size() >= 16 ? detail::bestEscapeLevel() : 0, out, s, final);
}

// The length escapeInto writes for the whole of s, with the block paths of
// the given level: 32-byte blocks with AVX2 (see countBlocksWide), then
// ASCII blocks 16 bytes at a time in byte-wide counters (a compare gives -1
// per hit), added up before they can overflow.
std::size_t detail::escapedLengthAtLevel(int level, std::string_view s) {
  const std::size_t n = s.size();
  std::size_t extra = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (level >= 2)
    extra += countBlocksWide(s, i);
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
#else
  (void)level;
#endif
  while (i < n)
    i = countOne(s, i, extra);
  return n + extra;
}

std::size_t escapedLength(std::string_view s) {
  // As in escapeInto, short texts never ask the processor.
  return detail::escapedLengthAtLevel(s.size() >= 32 ? detail::bestEscapeLevel() : 0, s);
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

} // namespace message
