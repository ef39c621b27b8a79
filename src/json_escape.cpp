#include "json_escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <cpuid.h>
#include <emmintrin.h>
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

// Asked of the processor itself, once, at the first block that needs it:
// __builtin_cpu_supports would link the compiler runtime's processor
// probe, which runs a series of cpuid instructions (each a trap to the
// hypervisor on a virtual machine) in every start of the agent.
bool hasSSSE3() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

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

#if defined(__SSE2__)
// The sum of the 16 byte counters in v.
inline std::size_t sumBytes(__m128i v) {
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

} // namespace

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
      static const bool shuffles = hasSSSE3();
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

} // namespace message
