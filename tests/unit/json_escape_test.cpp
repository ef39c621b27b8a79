#include "json_escape.hpp"
#include "json_escape_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Escapes text through escapeInto as the proxy drives it: slices of at most
// `slice` bytes of what has arrived, `arrive` more bytes arriving each
// time, a slice final only when the whole has come and it holds the end.
// Checks each call's promises: nothing written past 6 bytes a byte and the
// slack, everything consumed when final, else all but a non-ASCII byte
// among the last three and what follows it. Through the block paths of
// level, or those the processor picks for escapeInto at its best level.
std::string escapeInPieces(std::string_view text, std::size_t slice, std::size_t arrive,
                           int level) {
  constexpr char untouched = '\x5A';
  constexpr std::size_t guard = 64;
  std::string out;
  std::vector<char> buffer;
  std::size_t done = 0, arrived = 0;
  for (;;) {
    arrived = std::min(text.size(), arrived + arrive);
    const bool whole = arrived == text.size();
    while (done < arrived) {
      const std::string_view piece = text.substr(done, std::min(slice, arrived - done));
      const bool final = whole && done + piece.size() == text.size();
      const std::size_t room = 6 * piece.size() + message::escapeSlack;
      buffer.assign(room + guard, untouched);
      char *o = buffer.data();
      // A copy of its own, so that a read past the slice is caught by the
      // sanitizers instead of reading the text beyond it.
      const std::vector<char> own(piece.begin(), piece.end());
      const std::string_view ownText(own.data(), own.size());
      const std::size_t used = level == message::detail::bestEscapeLevel()
                                   ? message::escapeInto(o, ownText, final)
                                   : message::detail::escapeIntoAtLevel(level, o, ownText, final);
      const auto written = static_cast<std::size_t>(o - buffer.data());
      EXPECT_LE(written, 6 * used);
      EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end(),
                              [](char c) { return c == untouched; }))
          << "wrote past its room at " << done;
      if (final) {
        EXPECT_EQ(used, piece.size());
      } else if (used < piece.size()) {
        EXPECT_GE(used + 3, piece.size());
        EXPECT_GE(static_cast<unsigned char>(piece[used]), 0x80) << "stopped at ASCII";
      }
      out.append(buffer.data(), written);
      done += used;
      // What is left of a slice cut short waits for more bytes, unless
      // more have come already.
      if (used < piece.size() && done + (piece.size() - used) == arrived)
        break;
      if (used == 0 && piece.size() == slice)
        return out + "<no progress>";
    }
    if (whole)
      return out;
  }
}

std::string randomText(std::mt19937 &random, const std::vector<std::string> &alphabet,
                       std::size_t size) {
  std::string text;
  while (text.size() < size)
    text += alphabet[random() % alphabet.size()];
  return text;
}

std::vector<std::string> bytesFrom(unsigned first, unsigned last) {
  std::vector<std::string> out;
  for (unsigned c = first; c <= last; ++c)
    out.emplace_back(1, static_cast<char>(c));
  return out;
}

// Every fast path against the reference: random bytes, random mixes of the
// bytes that take escapes (as dense as JSON and HTML hold them and denser),
// all of ASCII, UTF-8 with invalid and cut sequences, and each multi-byte
// sequence at every offset across the edges of 16- and 32-byte blocks and
// of slices; each escaped whole, in slices of several sizes, and arriving
// a few bytes at a time. Every level of block paths the processor has, so
// that the older paths are checked on a processor with newer ones too.
TEST(EscapeInto, EqualsTheReferenceInEveryCutOfEveryText) {
  std::mt19937 random(11);
  const std::vector<std::string> specials = {
      "\"", "\\",   "<",    ">",    "&",    "\b", "\t", "\n", "\f",
      "\r", "\x01", "\x0b", "\x1f", "\x7f", "a",  "/",  " ",  std::string(1, '\0')};
  const std::vector<std::string> ascii = bytesFrom(0, 127);
  const std::vector<std::string> anyByte = bytesFrom(0, 255);
  const std::vector<std::string> utf8 = {"a",
                                         "\"",
                                         "<",
                                         "\n",
                                         "plain text",
                                         "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80",
                                         "\xE6\x97\xA5\xE6\x9C\xAC",
                                         "\xE2\x80\xA8",
                                         "\xE2\x80\xA9",
                                         "\xFF",
                                         "\xC3",
                                         "\xE2\x82",
                                         "\xF0\x9F\x98",
                                         "\xC0\xAF",
                                         "\xED\xA0\x80",
                                         "\xF4\x90\x80\x80",
                                         "\x80"};
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases;
  // Valid UTF-8 with no byte to escape, the edges of each length among it,
  // as prose in any script is, and the same with one wrong sequence of
  // each kind placed after every character of it.
  const std::vector<std::string> prose = {"a",
                                          "plain text",
                                          "\xC3\xA9",
                                          "\xC2\x80",
                                          "\xDF\xBF",
                                          "\xE0\xA0\x80",
                                          "\xE2\x82\xAC",
                                          "\xE6\x97\xA5\xE6\x9C\xAC",
                                          "\xED\x9F\xBF",
                                          "\xEE\x80\x80",
                                          "\xEF\xBF\xBF",
                                          "\xE2\x80\xA7",
                                          "\xE2\x80\xAA",
                                          "\xF0\x90\x80\x80",
                                          "\xF0\x9F\x98\x80",
                                          "\xF4\x8F\xBF\xBF"};
  const std::vector<std::string> wrong = {"\x80",
                                          "\xBF",
                                          "\xC0\x80",
                                          "\xC1\xBF",
                                          "\xC3",
                                          "\xC3\xC3\xA9",
                                          "\xE0\x9F\xBF",
                                          "\xE2\x82",
                                          "\xED\xA0\x80",
                                          "\xED\xBF\xBF",
                                          "\xF0\x8F\xBF\xBF",
                                          "\xF0\x9F\x98",
                                          "\xF4\x90\x80\x80",
                                          "\xF5\x80\x80\x80",
                                          "\xF8\x88\x80\x80\x80",
                                          "\xFE",
                                          "\xFF",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          "\n",
                                          "\"",
                                          "<",
                                          "\x01"};
  for (const std::size_t size : {32, 33, 64, 100, 1000, 70000})
    cases.push_back({"prose " + std::to_string(size), randomText(random, prose, size)});
  for (const std::string &w : wrong) {
    std::vector<std::string> chars;
    std::size_t length = 0;
    while (length < 80) {
      chars.push_back(prose[2 + random() % (prose.size() - 2)]);
      length += chars.back().size();
    }
    for (std::size_t at = 0; at <= chars.size(); ++at) {
      std::string text;
      for (std::size_t k = 0; k < chars.size(); ++k)
        text += (k == at ? w : "") + chars[k];
      if (at == chars.size())
        text += w;
      cases.push_back({"prose with a wrong sequence after " + std::to_string(at), text});
    }
  }
  // Plain, two-byte and six-byte bytes, each a third of the time: every
  // way four neighbours can be written comes up.
  const std::vector<std::string> classes = {"x", "\"", "<"};

  for (const std::size_t size :
       {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 257, 1000, 70000}) {
    cases.push_back({"random bytes " + std::to_string(size), randomText(random, anyByte, size)});
    cases.push_back({"specials " + std::to_string(size), randomText(random, specials, size)});
    cases.push_back({"ascii " + std::to_string(size), randomText(random, ascii, size)});
    cases.push_back({"utf8 " + std::to_string(size), randomText(random, utf8, size)});
    cases.push_back({"classes " + std::to_string(size), randomText(random, classes, size)});
  }
  // Mostly plain text with a special byte now and then, so that plain
  // blocks and blocks with escapes alternate.
  std::vector<std::string> sparse(40, "abcdefgh");
  sparse.insert(sparse.end(), {"\"", "&", "\xC3\xA9", "\n"});
  cases.push_back({"sparse", randomText(random, sparse, 70000)});
  for (const std::string seq : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8",
                                "\xE2\x80\xA9", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      cases.push_back({"sequence at " + std::to_string(at),
                       std::string(at, 'a') + seq + std::string(40 - at, '&')});
    }
  }

  const struct {
    std::size_t slice, arrive, largest;
  } drives[] = {
      {64 * 1024, SIZE_MAX, SIZE_MAX}, // whole, as a small body is written
      {16, SIZE_MAX, SIZE_MAX},        {17, SIZE_MAX, SIZE_MAX},
      {33, SIZE_MAX, SIZE_MAX},        {64 * 1024, 1, 300}, // arriving a byte at a time
      {64 * 1024, 37, SIZE_MAX},       {100, 5000, SIZE_MAX},
  };
  for (const auto &c : cases) {
    const std::string want = escape_reference::escaped(c.text);
    EXPECT_EQ(message::escapedLength(c.text), want.size()) << c.name;
    for (int level = 0; level <= message::detail::bestEscapeLevel(); ++level) {
      EXPECT_EQ(message::detail::escapedLengthAtLevel(level, c.text), want.size())
          << c.name << ", level " << level;
      for (const auto &d : drives) {
        if (c.text.size() > d.largest)
          continue;
        const std::string got = escapeInPieces(c.text, d.slice, d.arrive, level);
        // Not EXPECT_EQ: a failure would print texts of 70000 bytes.
        if (got != want) {
          const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
          ADD_FAILURE() << c.name << ", level " << level << ", slices of " << d.slice
                        << ", arriving " << d.arrive << ": differs at output byte "
                        << (at.first - got.begin()) << " of " << want.size();
        }
      }
    }
  }
}

} // namespace
