/*
 * Tests both directions of the JSON code: writing escaped strings, values and replies, and
 * decoding bodies into bound fields. Written text is compared with literal expectations, with the
 * separate byte-by-byte reference, or with the same text written in one go. For decoding, TextBody
 * hands out a fixed text in small reads and decodeInto ties member names to the fields of a
 * Target, which the tests then inspect along with the returned error. Many cases repeat with
 * different piece sizes, because a token, escape or character may be cut between two reads.
 */
#include "json_escape_reference.hpp"
#include "message.hpp"

#include <gtest/gtest.h>

#include <random>

#include <string>

namespace {

using message::JsonValue;

// A body reader over a fixed text that hands it out in small pieces and
// remembers how far it was read.
class TextBody : public platform::BodyReader {
public:
  // The piece size caps each read and must not be zero, or the text would never be handed out.
  TextBody(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  platform::Result<std::size_t> readSome(char *data, std::size_t size) override {
    // The smallest of the caller's room, the piece size and what is left. A 15-byte text in pieces
    // of 4 is read as 4, 4, 4, 3 and then 0, which marks the end. pos_ never passes the size, so
    // the subtraction cannot wrap.
    const std::size_t n = std::min({size, piece_, text_.size() - pos_});
    text_.copy(data, n, pos_);
    pos_ += n;
    return n;
  }
  // Lets a test put a bound on how far the decoder read ahead.
  std::size_t consumed() const { return pos_; }

private:
  std::string text_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// The slash and 0x7F are written as they are. The input with a zero byte is built with an explicit
// length, since a plain literal would end at that byte.
TEST(WriteJSON, StringEscapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain / text \x7f", "\"plain / text \x7f\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"2>&1 <x>", R"("2\u003e\u00261 \u003cx\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE2\x9A\xA1 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x9A\xA1 \xF0\x9F\x98\x80\""},
      // One U+FFFD per byte that is not part of valid UTF-8.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto &c : cases) {
    // The expected text is traced, as the inputs hold control bytes and invalid UTF-8.
    SCOPED_TRACE(c.want);
    std::string out;
    message::appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriteJSON, EscapesAnywhereInLongStrings) {
  // Long texts are scanned in blocks; a special byte must be caught at every
  // offset within and across them.
  const struct {
    std::string in, escaped;
  } specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\x01", "\\u0001"},
      {"\n", "\\n"},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x80\xA8", "\\u2028"},
  };
  for (const auto &sp : specials) {
    // The filler always adds up to 40 bytes, so the special text moves from the very start to the
    // very end of the string, crossing the 16- and 32-byte marks on its way.
    for (std::size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(sp.escaped + " at " + std::to_string(at));
      const std::string before(at, 'a'), after(40 - at, 'b');
      std::string out;
      message::appendJSONString(out, before + sp.in + after);
      EXPECT_EQ(out, "\"" + before + sp.escaped + after + "\"");
    }
  }
}

TEST(JsonStringStream, PiecesGiveTheSameTextAsTheWhole) {
  // Multi-byte characters, invalid bytes and truncated sequences, split at
  // every pair of places.
  const std::string text =
      "a\xC3\xA9<\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x80\xA8z\xE2\x82\xF0\x9F\"\n";
  std::string whole;
  message::appendJSONString(whole, text);
  // The text is 22 bytes long, which makes 276 pairs of cuts with a <= b. Equal cuts give an empty
  // middle piece, and cuts at either end give empty outer ones; none of these may change the
  // output.
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); ++b) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      std::string out;
      message::JsonStringStream stream(out);
      stream.append(std::string_view(text).substr(0, a));
      stream.append(std::string_view(text).substr(a, b - a));
      stream.append(std::string_view(text).substr(b));
      // A character cut at the end of a piece cannot be judged until more bytes come, so the
      // stream has to be told when the text is over. Only then is the literal complete.
      stream.finish();
      EXPECT_EQ(out, whole);
    }
  }
}

// Texts of every kind of byte the writer knows, at every offset of a
// 16-byte block, with sequences split across blocks and across the pieces
// of a long text.
TEST(JsonStringPieces, EqualTheWholeLiteralAndItsCountedLength) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing text comes
  // back on the next run.
  std::mt19937 random(7);
  const std::vector<std::string> alphabet = {"a",
                                             "bcdefgh",
                                             "\"",
                                             "\\",
                                             "<",
                                             ">",
                                             "&",
                                             "/",
                                             "\n",
                                             "\x01",
                                             "\x7f",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\xA9",
                                             "\xFF",
                                             "\xC3",
                                             "\xE2\x82",
                                             "\xED\xA0\x80",
                                             "0123456789012345678901234567890"};
  // Sizes are lower bounds: the longest entry of the alphabet has 31 bytes, so a text can run up
  // to 30 bytes over. Size 0 checks the empty literal.
  for (const std::size_t size : {0, 1, 15, 16, 17, 100, 70000, 200000}) {
    std::string text;
    while (text.size() < size)
      text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(size);
    std::string whole;
    message::appendJSONString(whole, text);
    // The literal is the escaped text between quotes.
    ASSERT_GE(whole.size(), 2u);
    EXPECT_EQ(whole.front(), '"');
    EXPECT_EQ(whole.back(), '"');
    // Compared inside EXPECT_TRUE so that a failure does not print texts of up to 200000 bytes.
    EXPECT_TRUE(std::string_view(whole).substr(1, whole.size() - 2) ==
                escape_reference::escaped(text));
    // The counted length includes both quotes.
    EXPECT_EQ(message::jsonStringLength(text), whole.size());
    // The object keeps its own position: each call gets the whole text again and returns the next
    // stretch of output, and an empty piece means there is nothing more.
    message::JsonStringPieces pieces;
    std::string joined;
    for (std::string_view p = pieces.next(text, true); !p.empty(); p = pieces.next(text, true))
      joined += p;
    EXPECT_TRUE(joined == whole);
    // The same text arriving in pieces cut anywhere, multi-byte characters
    // included: nothing is written twice or early, and the end is the same.
    message::JsonStringPieces arriving;
    std::string streamed;
    std::size_t arrived = 0;
    // Here an empty piece may only mean that more text is needed, so the end is taken from
    // finished() instead. An empty text still gets one round, with all true at once, which writes
    // its quotes.
    while (!arriving.finished()) {
      // Adds 1 to 5000 bytes each round, so the loop always advances, and stops at the full size.
      arrived = std::min(text.size(), arrived + 1 + random() % 5000);
      const bool all = arrived == text.size();
      for (std::string_view p = arriving.next(text.substr(0, arrived), all); !p.empty();
           p = arriving.next(text.substr(0, arrived), all))
        streamed += p;
    }
    EXPECT_TRUE(streamed == whole);
  }
  // A body of "<", six bytes each once written.
  const std::string angles(300000, '<');
  EXPECT_EQ(message::jsonStringLength(angles), 6 * angles.size() + 2);
}

TEST(WriteJSON, MapsSortRecordsKeepOrderAndOmitEmpty) {
  JsonValue record = JsonValue::record();
  // addOmitEmpty drops an empty string, zero, false and an empty list, while plain add keeps the
  // empty string, as the last member shows.
  record.add("zeta", "z").addOmitEmpty("skipped", "").addOmitEmpty("zero", 0);
  record.addOmitEmpty("off", false).addOmitEmpty("none", JsonValue::emptyList());
  record.add("alpha", true).add("empty", "");

  JsonValue list = JsonValue::emptyList();
  list.push(1).push(-2).push(nullptr);
  const JsonValue reply = JsonValue::map({
      {"status", "ok"},
      {"items", list},
      {"record", record},
      {"nothing", JsonValue()},
      {"none", JsonValue::emptyList()},
      {"Upper", 1},
  });
  // Map keys are sorted by byte value, so "Upper" comes before the lower-case names. The record
  // keeps "zeta" ahead of "alpha" as added. An empty list directly in a map is still written, as
  // [].
  EXPECT_EQ(message::writeJSON(reply),
            R"({"Upper":1,"items":[1,-2,null],"none":[],"nothing":null,)"
            R"("record":{"zeta":"z","alpha":true,"empty":""},"status":"ok"})"
            "\n");
}

// The smallest 64-bit value is spelled as a subtraction because its positive digits do not fit in
// a long long. A whole double loses its fraction, and exponents carry no padding zero: 1e-7, not
// 1e-07.
TEST(WriteJSON, Numbers) {
  const struct {
    JsonValue v;
    std::string want;
  } cases[] = {
      {JsonValue(0), "0\n"},
      {JsonValue(1797391516LL), "1797391516\n"},
      {JsonValue(-9223372036854775807LL - 1), "-9223372036854775808\n"},
      {JsonValue(1.5), "1.5\n"},
      {JsonValue(100.0), "100\n"},
      {JsonValue(1e21), "1e+21\n"},
      {JsonValue(1e-7), "1e-7\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(message::writeJSON(c.v), c.want);
  }
}

// Has a field for each kind of destination the decoder fills here: strings, a flag, a map of
// texts, and a value of any kind.
struct Target {
  std::string url, method, signal;
  bool enabled = false;
  message::TextMap headers;
  message::JsonAny pid;
};

// The fields are bound by pointer and t is not cleared first, so members absent from the text keep
// what they held. The default piece of 3 bytes cuts most names and values across reads.
platform::Result<void> decodeInto(Target &t, std::string text, std::size_t piece = 3) {
  TextBody body(std::move(text), piece);
  return message::decodeJSONBody(body, {{"url", &t.url},
                                        {"method", &t.method},
                                        {"headers", &t.headers},
                                        {"enabled", &t.enabled},
                                        {"pid", &t.pid}});
}

// Member names match in any case, but header names are kept as written. A null header stays in the
// map as an empty text, unknown members are skipped, and text after the closing brace is not an
// error.
TEST(DecodeJSONBody, FillsFieldsByCaseInsensitiveKey) {
  Target t;
  ASSERT_TRUE(decodeInto(t, R"( {"URL":"http://x/","Method":"post","HEADERS":{"A":"1","b":null},)"
                            R"("enabled":true,"pid":"42","unknown":[1,2]} trailing garbage)")
                  .ok());
  EXPECT_EQ(t.url, "http://x/");
  EXPECT_EQ(t.method, "post");
  EXPECT_EQ(t.headers.at("A"), "1");
  EXPECT_EQ(t.headers.at("b"), "");
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.pid.kind, message::JsonAny::Kind::Text);
  EXPECT_EQ(t.pid.text, "42");
}

TEST(DecodeJSONBody, BoundedBodiesStopAtTheirLimit) {
  std::string id;
  TextBody fits(R"({"id":"line_1"})", 4);
  // The body is exactly 15 bytes, so the limit is inclusive.
  EXPECT_TRUE(message::decodeJSONBody(fits, {{"id", &id}}, 15).ok());
  EXPECT_EQ(id, "line_1");
  id.clear();
  TextBody large(R"({"id":")" + std::string(100000, 'a') + R"("})", 4096);
  const auto r = message::decodeJSONBody(large, {{"id", &id}}, 8192);
  EXPECT_EQ(r.ok() ? "" : r.error(), "request body too large");
  // A value cut off by the limit leaves nothing behind in its field.
  EXPECT_EQ(id, "");
  // The limit may be overrun by one read at most: 8192 + 4096 = 12288 bytes of a body above
  // 100000.
  EXPECT_LE(large.consumed(), 8192u + 4096u);
}

TEST(DecodeJSONBody, ReadsOnlyTheFirstValue) {
  // The piece is larger than the whole text, so how much is read depends only on the room the
  // decoder offers.
  TextBody body(std::string(R"({"url":"a"})") + std::string(100000, 'x'), 1 << 20);
  std::string url;
  ASSERT_TRUE(message::decodeJSONBody(body, {{"url", &url}}).ok());
  EXPECT_EQ(url, "a");
  EXPECT_LE(body.consumed(), 4096u); // one read, not the whole body
}

TEST(DecodeJSONBody, NullAndAbsentLeaveFieldsEmpty) {
  for (const std::string text : {"null", "{}", R"({"url":null,"pid":null,"enabled":null})"}) {
    SCOPED_TRACE(text);
    Target t;
    ASSERT_TRUE(decodeInto(t, text).ok());
    EXPECT_EQ(t.url, "");
    EXPECT_FALSE(t.enabled);
    // A null is treated like a missing member, not as a kind of its own.
    EXPECT_EQ(t.pid.kind, message::JsonAny::Kind::Absent);
  }
}

TEST(DecodeJSONBody, NumbersIntoAnyFieldArriveAsDoubles) {
  Target t;
  ASSERT_TRUE(decodeInto(t, R"({"pid":1234.9})").ok());
  EXPECT_EQ(t.pid.kind, message::JsonAny::Kind::Number);
  EXPECT_DOUBLE_EQ(t.pid.number, 1234.9);
  // The same Target is used again, so this also shows that a new number replaces the old one.
  ASSERT_TRUE(decodeInto(t, "{\"pid\":7}").ok());
  EXPECT_DOUBLE_EQ(t.pid.number, 7);
}

// A body with no value at all gives "EOF", while one that stops inside a value gives "unexpected
// EOF". A mismatch names the full path to the field, as in "headers.A".
TEST(DecodeJSONBody, Failures) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF"},
      {"   \n", "EOF"},
      {R"({"url":)", "unexpected EOF"},
      {R"({"url":5})", "cannot decode number into field \"url\" of type string"},
      {R"({"enabled":"yes"})", "cannot decode string into field \"enabled\" of type bool"},
      {R"({"headers":{"A":1}})", "cannot decode number into field \"headers.A\" of type string"},
      {R"({"headers":"x"})", "cannot decode string into field \"headers\" of type object"},
      {"[1]", "cannot decode array into an object"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Target t;
    const auto r = decodeInto(t, c.text);
    // Must stop here on success, since the next line reads the error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  Target t;
  EXPECT_FALSE(decodeInto(t, "{x}").ok());
}

TEST(DecodeJSONBody, MismatchedFieldsStayEmptyWhileOthersAreTaken) {
  // The lenient reading of the kill endpoint ignores the error and keeps
  // what did decode.
  Target t;
  // The mismatch comes first, so the later members show that decoding goes on after it and the
  // error is still returned at the end.
  const auto r = decodeInto(t, R"({"url":9,"pid":"15","method":"x"})");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(t.url, "");
  EXPECT_EQ(t.pid.text, "15");
  EXPECT_EQ(t.method, "x");
}

TEST(DecodeJSONBody, RepeatedMembersFillTheirFieldInTheOrderWritten) {
  // Each member fills its field in turn, so the last one written wins and
  // a later one of the wrong type does not undo an earlier one that fitted.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    Target t;
    // All four names match the same field. The final null changes nothing, so "3" remains.
    ASSERT_TRUE(decodeInto(t, R"({"pid":"1","PID":"2","pid":"3","Pid":null})", piece).ok());
    EXPECT_EQ(t.pid.text, "3");
    Target mixed;
    // The "url" inside "x" belongs to another object and must not reach the field, and the
    // mismatched false leaves "a" in place.
    const auto r =
        decodeInto(mixed, R"({"url":"a","x":{"url":1},"url":false,"method":"m"})", piece);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(mixed.url, "a");
    EXPECT_EQ(mixed.method, "m");
  }
  message::JsonAny pid;
  (void)message::decodeJSONText(R"({"pid":"7","PID":"8","pid":true})", {{"pid", &pid}});
  // A field of any kind accepts a bool, so this is no mismatch and the last member replaces the
  // text "8".
  EXPECT_EQ(pid.kind, message::JsonAny::Kind::Bool);
}

// Member names are marked while the body streams in; the mark must follow
// the text's own structure (escapes, nesting, strings holding braces and
// commas) wherever the pieces are cut, and never show in a field or an error.
TEST(DecodeJSONBody, MemberNamesDecodeAlikeWhereverTheBodyIsCut) {
  const struct {
    std::string json;
    std::string want; // the error, or the url, method and headers filled
  } cases[] = {
      {R"({"url\"":"x","url":"y"})", "url=y method= headers="},
      {R"({"url\\":"x","\u0075rl":"a","URL":"b"})", "url=b method= headers="},
      {R"({"url\u0000":"x","method\ud800":"m","method":"\ud83d\ude00"})",
       "url= method=\xF0\x9F\x98\x80 headers="},
      {R"({"headers":{"url":"in","url":"again"},"url":"out"})",
       "url=out method= headers=url:again;"},
      {R"({"url":"},{\"url\":1,","x":[{"url":2},"]"],"method":"m"})",
       R"(url=},{"url":1, method=m headers=)"},
      {R"({ "url" : "a" , "x" : { "url" : [ "b" ] } , "method" : "c" })",
       "url=a method=c headers="},
      {R"([{"url":"x"},"url"])", "cannot decode array into an object"},
      {R"("{\"url\":\"x\"}")", "cannot decode string into an object"},
      {R"({"url":"a","method":1})", R"(cannot decode number into field "method" of type string)"},
      {R"({"url" "a"})", "syntax error"},
      {R"({"url":"a",})", "syntax error"},
      {R"({"url\x":"a"})", "syntax error"},
      {R"({"url\u00":"a"})", "expected hex digit"},
      {R"({"url":"a","method)", "unexpected EOF"},
  };
  // Folds the result into one string, either the error or the filled fields, so that one
  // comparison covers both outcomes.
  const auto outcome = [](const std::string &json, std::size_t piece) {
    Target t;
    const auto r = decodeInto(t, json, piece);
    if (!r.ok())
      return r.error();
    std::string s = "url=" + t.url + " method=" + t.method + " headers=";
    for (const auto &[name, value] : t.headers)
      s += name + ":" + value + ";";
    return s;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    // Runs from single bytes up to the whole text as one piece, so each position is the end of a
    // read at least once.
    for (std::size_t piece = 1; piece <= c.json.size(); ++piece) {
      SCOPED_TRACE(piece);
      const std::string got = outcome(c.json, piece);
      ASSERT_EQ(got, c.want);
      EXPECT_EQ(got.find('\0'), std::string::npos);
    }
  }
}

TEST(DecodeJSONBody, InvalidUTF8InStringsBecomesReplacementCharacters) {
  Target t;
  ASSERT_TRUE(decodeInto(t, "{\"url\":\"a\xFF\"}").ok());
  // The byte is replaced by U+FFFD, as the writer does with invalid input.
  EXPECT_EQ(t.url, "a\xEF\xBF\xBD");
}

TEST(DecodeJSONBody, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const struct {
    std::string json; // the text of the url member, between its quotes
    std::string want;
  } cases[] = {
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {R"(\udc00x)", "\xEF\xBF\xBDx"},
      {R"(a\ud800b)", "a\xEF\xBF\xBD"
                      "b"},
      {R"(\ud800\u0041)", "\xEF\xBF\xBD"
                          "A"},
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800\n)", "\xEF\xBF\xBD\n"},
      {R"(\\ud800)", "\\ud800"}, // an escaped backslash, then plain text
  };
  for (const auto &c : cases) {
    // An escape is six characters long, so pieces of 1 and 3 cut inside it and between the halves
    // of a pair.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(c.json + " in pieces of " + std::to_string(piece));
      Target t;
      ASSERT_TRUE(decodeInto(t, "{\"url\":\"" + c.json + "\",\"method\":\"m\"}", piece).ok());
      EXPECT_EQ(t.url, c.want);
      // The member after the string shows that its closing quote was found in the right place.
      EXPECT_EQ(t.method, "m");
    }
  }
  std::string signal;
  ASSERT_TRUE(message::decodeJSONText(R"({"signal":"\udfff"})", {{"signal", &signal}}).ok());
  EXPECT_EQ(signal, "\xEF\xBF\xBD");
}

// The nested value is skipped, yet its brackets still have to be matched to find the "url" behind
// it. Depths up to 50000 must pass.
TEST(DecodeJSONBody, DeepNestingInIgnoredMembersIsAccepted) {
  for (const std::size_t depth : {std::size_t{33}, std::size_t{10000}, std::size_t{50000}}) {
    SCOPED_TRACE(depth);
    Target t;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    ASSERT_TRUE(decodeInto(t, R"({"deep":)" + nested + R"(,"url":"u"})", 4096).ok());
    EXPECT_EQ(t.url, "u");
  }
  Target t;
  const std::size_t tooDeep = 200000;
  // A top-level array would fail anyway for not being an object, so the message checked below
  // shows that the depth limit is reported instead.
  const auto r = decodeInto(t, std::string(tooDeep, '[') + std::string(tooDeep, ']'), 4096);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "too deep");
}

// Unlike decodeJSONBody, which ignores what follows the first value, this accepts only whitespace
// around it.
TEST(DecodeJSONText, RequiresOneWholeValue) {
  std::string signal;
  EXPECT_TRUE(message::decodeJSONText(" {\"signal\":\"9\"} \n", {{"signal", &signal}}).ok());
  EXPECT_EQ(signal, "9");
  EXPECT_FALSE(message::decodeJSONText("{\"signal\":\"9\"} x", {{"signal", &signal}}).ok());
  EXPECT_FALSE(message::decodeJSONText("", {{"signal", &signal}}).ok());
}

TEST(JSONReply, SetsTypeAndStatus) {
  // One writer for each reply, since a writer holds a single status and body.
  platform::ResponseWriter ok, refused;
  message::writeJSONReply(ok, 200, JsonValue::map({{"a", 1}}));
  message::writeJSONReply(refused, 403, JsonValue::map({{"error", "x"}}));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(ok.body(), "{\"a\":1}\n");
  EXPECT_EQ(refused.status(), 403);
}

} // namespace
