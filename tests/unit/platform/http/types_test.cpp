#include "platform/http/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Request;
using platform::ResponseWriter;

Request withQuery(std::string query) {
  Request r;
  r.rawQuery = std::move(query);
  return r;
}

// The fields as "name: value" lines, in order.
std::string fieldsOf(const platform::Headers &h) {
  std::string out;
  for (const auto &[name, value] : h.entries())
    out.append(name).append(": ").append(value).append("\n");
  return out;
}

// Each set starts empty although, after the first round, it is built in
// the storage that an earlier set on this thread left behind.
TEST(Headers, AFreshSetHoldsNothingOfAnEarlierOne) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    platform::Headers h;
    EXPECT_EQ(fieldsOf(h), "");
    EXPECT_FALSE(h.has("Host"));
    const std::string host(static_cast<std::size_t>(round) + 1, 'a');
    const std::string big(round % 2 == 1 ? 5000 : 0, 'x'); // beyond what is kept
    h.add("Host", host);
    h.set("Vary", "Origin");
    std::string expected = "Host: ";
    expected.append(host).append("\nVary: Origin\n");
    if (!big.empty()) {
      h.add("Big", big);
      expected.append("Big: ").append(big).append("\n");
    }
    EXPECT_EQ(fieldsOf(h), expected);
    const platform::Headers copy = h;
    platform::Headers moved = std::move(h);
    EXPECT_EQ(fieldsOf(copy), expected);
    EXPECT_EQ(fieldsOf(moved), expected);
  }
}

TEST(Headers, KeepOrderCaseAndValuesThroughChanges) {
  platform::Headers h;
  EXPECT_EQ(h.get("Host"), "");
  EXPECT_FALSE(h.has("Host"));
  h.add("Host", "a");
  h.add("Vary", "Origin");
  h.add("host", "b");
  EXPECT_EQ(h.get("HOST"), "a");
  EXPECT_EQ(h.count("Host"), 2u);
  // set replaces the first and drops later duplicates, keeping its place.
  h.set("HOST", "c");
  EXPECT_EQ(fieldsOf(h), "Host: c\nVary: Origin\n");
  h.set("X-New", "");
  EXPECT_TRUE(h.has("x-new"));
  h.remove("vary");
  EXPECT_EQ(fieldsOf(h), "Host: c\nX-New: \n");

  // Far more text than the first block holds, and values copied from the
  // fields themselves while the text grows.
  const std::string big(3000, 'v');
  for (int i = 0; i < 40; ++i)
    h.add("Field-" + std::to_string(i), big.substr(0, 100 + i));
  h.add(h.get("Field-39"), h.get("Field-0"));
  h.set("Host", h.get("Field-1"));
  EXPECT_EQ(h.get("Host"), big.substr(0, 101));
  EXPECT_EQ(h.get(big.substr(0, 139)), big.substr(0, 100));
  EXPECT_EQ(h.get("field-25"), big.substr(0, 125));
  EXPECT_EQ(h.count("Field-7"), 1u);
  EXPECT_EQ(h.entries().size(), 43u);
}

// An answer or a request may carry tens of thousands of fields, empty
// names and values among them; every lookup still finds the first of its
// name and every change keeps the others in place.
TEST(Headers, ManyFieldsEmptyNamesAndValues) {
  platform::Headers h;
  constexpr int fields = 30000;
  for (int i = 0; i < fields; ++i) {
    std::string name = "Dup";
    if (i % 3 != 0)
      name.assign(1, 'F').append(std::to_string(i));
    h.add(name, i % 5 == 0 ? "" : std::to_string(i));
  }
  h.add("", "nameless");
  h.add("Empty", "");
  EXPECT_EQ(h.entries().size(), static_cast<std::size_t>(fields) + 2);
  EXPECT_EQ(h.count("dUP"), static_cast<std::size_t>(fields / 3));
  EXPECT_EQ(h.get("Dup"), ""); // the first, field 0, is empty
  EXPECT_EQ(h.get("f29999"), "29999");
  EXPECT_EQ(h.get("F29998"), "29998");
  EXPECT_EQ(h.get(""), "nameless");
  EXPECT_TRUE(h.has("EMPTY"));
  EXPECT_EQ(h.get("Empty"), "");
  EXPECT_FALSE(h.has("F3")); // a "Dup"
  EXPECT_FALSE(h.has("F"));
  EXPECT_FALSE(h.has("F299999"));

  // set keeps the first duplicate's place and drops the rest.
  h.set("dup", "one");
  EXPECT_EQ(h.count("Dup"), 1u);
  EXPECT_EQ(h.entries().size(), static_cast<std::size_t>(fields - fields / 3 + 1 + 2));
  const auto first = *h.entries().begin();
  EXPECT_EQ(first.first, "Dup");
  EXPECT_EQ(first.second, "one");
  h.remove("F1");
  h.remove("");
  EXPECT_FALSE(h.has("F1"));
  EXPECT_FALSE(h.has(""));
  EXPECT_EQ(h.get("F2"), "2");
  // A name that differs only in a byte that is not a letter is another name.
  h.add("X-A", "1");
  EXPECT_FALSE(h.has("X_A"));
  EXPECT_FALSE(h.has("X\rA"));
  EXPECT_EQ(h.get("x-a"), "1");
}

// A copied set holds its text in a block of just its size, so a value set
// from one of its own fields makes the text grow while that value is still
// to be read from it: it must be read before the old block goes.
TEST(Headers, SetFromItsOwnFieldInACopiedSet) {
  platform::Headers original;
  original.add("O", "http://localhost:5173");
  original.add("V", "Origin");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    platform::Headers copy = original;
    if (round == 1)
      copy = platform::Headers(original);
    copy.set("v", copy.get("o"));
    EXPECT_EQ(fieldsOf(copy), "O: http://localhost:5173\nV: http://localhost:5173\n");
  }
}

TEST(Request, QueryValue) {
  const struct {
    std::string query, key, want;
  } cases[] = {
      {"pid=42&signal=SIGKILL", "signal", "SIGKILL"},
      {"pid=1&pid=2", "pid", "1"},
      {"id=line_%33", "id", "line_3"},
      {"id=a+b", "id", "a b"},
      {"i%64=x", "id", "x"},
      {"id=%zz&id=ok", "id", "ok"},
      {"id;x=1&id=2", "id", "2"},
      {"other=1", "id", ""},
      {"id", "id", ""},
      {"", "id", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(withQuery(c.query).queryValue(c.key), c.want);
  }
}

TEST(EqualsIgnoreCase, Table) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Host", "host", true},
      {"CONTENT-LENGTH", "Content-Length", true},
      {"Access-Control-Allow-Headers", "access-control-allow-headers", true},
      {"Access-Control-Allow-Headers", "Access-Control-Allow-Methods", false},
      {"Xccept", "Accept", false},
      {"Accept", "Acceph", false},
      {"Host", "Hos", false},
      {"", "a", false},
      // Bytes that are equal once bit 5 is set but are not letters.
      {"X-A", "X\rA", false},
      {"a@", "a`", false},
      {"[x", "{x", false},
      {"\xc1", "\xe1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(platform::equalsIgnoreCase(c.a, c.b), c.want);
    EXPECT_EQ(platform::equalsIgnoreCase(c.b, c.a), c.want);
  }
}

TEST(PercentDecode, Table) {
  const struct {
    std::string in;
    bool plusAsBlank;
    bool ok;
    std::string out;
  } cases[] = {
      {"", false, true, ""},
      {"/api/health", false, true, "/api/health"},
      {"/a+b", false, true, "/a+b"},
      {"a+b", true, true, "a b"},
      {"/a%20b%2fc", false, true, "/a b/c"},
      {"%41%62", true, true, "Ab"},
      {"%2B+", true, true, "+ "},
      {std::string("%00x", 4), false, true, std::string("\0x", 2)},
      {"%", false, false, ""},
      {"a%4", false, false, ""},
      {"a%zz", true, false, ""},
      {"%%41", false, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "left over";
    EXPECT_EQ(platform::percentDecode(c.in, out, c.plusAsBlank), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(WriteTextError, KeepsEarlierHeadersButDropsLength) {
  ResponseWriter w;
  w.header().set("Access-Control-Allow-Origin", "http://localhost");
  w.header().set("Content-Length", "99");
  platform::writeTextError(w, "Method Not Allowed", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "Method Not Allowed\n");
  EXPECT_FALSE(w.headers().has("Content-Length"));
  EXPECT_EQ(w.headers().get("access-control-allow-origin"), "http://localhost");
}

} // namespace
