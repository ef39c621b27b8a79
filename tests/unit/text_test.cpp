// Unicode white space trimming and splitting, shared by every text parser.

#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UnicodeSpace, TrimAndSplit) {
  const struct {
    std::string text, trimmed;
    std::vector<std::string> fields;
  } cases[] = {
      {"", "", {}},
      {" \t\v\f\r\n", "", {}},
      {"a", "a", {"a"}},
      {" a  b\tc ", "a  b\tc", {"a", "b", "c"}},
      {"\xC2\x85x\xE2\x80\x80y\xE2\x80\xA9", "x\xE2\x80\x80y", {"x", "y"}},
      // The forms that begin with the other lead bytes (U+1680, U+3000).
      {"\xE1\x9A\x80p\xE3\x80\x80q\xE3\x80\x80", "p\xE3\x80\x80q", {"p", "q"}},
      // Bytes that are not UTF-8 are kept as they are and split nothing.
      {"\xE2\x80 \xA0", "\xE2\x80 \xA0", {"\xE2\x80", "\xA0"}},
      // A character whose encoding resembles a space's is not one.
      {"\xE2\x80\x8B", "\xE2\x80\x8B", {"\xE2\x80\x8B"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimUnicodeSpace(c.text), c.trimmed);
    std::vector<std::string> fields;
    for (const auto f : splitUnicodeFields(c.text))
      fields.emplace_back(f);
    EXPECT_EQ(fields, c.fields);
  }
}

} // namespace
