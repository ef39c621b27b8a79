/*
 * Checks how the head of an HTTP answer is read one line at a time. A helper cuts a literal head
 * at its line feeds and hands each piece to platform::readAnswerHeadLine with the same state and
 * response, so what earlier lines left behind can decide how a later one is read. It returns the
 * last step, the response and the headers flattened into one string. A table test compares these
 * with expected values, and a second test looks only at the http2 mark.
 */
#include "platform/answer_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using platform::AnswerHeadStep;

struct Read {
  AnswerHeadStep step = AnswerHeadStep::more;
  platform::HttpClientResponse response;
  std::string headers; // "name=value;" each
};

// Feeds the lines as the client does, each with its CR LF, until the head
// says the answer has come.
Read readHead(std::string_view head, std::string_view method = "GET", bool overTLS = true) {
  Read out;
  platform::AnswerHeadState state;
  state.mayBeHTTP2 = overTLS;
  // Lines after the answer has come stay unread. A head that runs out first leaves the step at
  // more, which the row with a lone interim head expects.
  while (!head.empty() && out.step == AnswerHeadStep::more) {
    const std::size_t end = head.find('\n');
    // The piece keeps its line feed, so "A: b\r\n" goes in as six characters. Text without a line
    // feed is taken whole, so each pass shortens the head and the loop ends.
    const std::string_view line = head.substr(0, end == head.npos ? head.size() : end + 1);
    head.remove_prefix(line.size());
    out.step = platform::readAnswerHeadLine(line, state, out.response, method);
  }
  // Flattening keeps order, repeats and empty names visible: a header without a name and with the
  // value v shows as "=v;".
  for (const auto &[name, value] : out.response.headers)
    out.headers += name + "=" + value + ";";
  return out;
}

TEST(AnswerHead, Lines) {
  using S = AnswerHeadStep;
  // The first two rows belong together: an interim head's status and headers are still in the
  // response after its empty line, and are gone once the next head has been read.
  const struct {
    std::string_view label, head, method;
    S step;
    int status;
    std::string_view statusLine, headers;
  } cases[] = {
      {"an interim answer and its headers are dropped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n", "GET",
       S::answered, 200, "200 OK", "A=b;"},
      {"an interim head alone is no answer", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       "GET", S::more, 103, "103 Early Hints", "Link=</a>;"},
      {"folded lines join the value above, one of blanks adds nothing",
       "HTTP/1.1 200 OK\r\nA: one \t\r\n \t two\t \r\n   \r\nB:\r\n\r\n", "GET", S::answered, 200,
       "200 OK", "A=one two;B=;"},
      {"a folded line with nothing above is skipped",
       "HTTP/1.1 200 OK\r\n folded first\r\nA: b\r\n\r\n", "GET", S::answered, 200, "200 OK",
       "A=b;"},
      {"an http/ line inside a head is a header, or nothing",
       "HTTP/1.1 200 OK\r\nA: b\r\nhttp/2 500: x\r\nHTTP/1.1 404 No\r\n\r\n", "GET", S::answered,
       200, "200 OK", "A=b;http/2 500=x;"},
      {"a 101 is the final answer", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "GET",
       S::answered, 101, "101 Switching Protocols", "Upgrade=x;"},
      {"a bare colon is a header without a name; a line without one is skipped",
       "HTTP/1.1 204 No Content\r\n:\r\nno colon\r\n: v\r\n\r\n", "GET", S::answered, 204,
       "204 No Content", "=;=v;"},
      {"a HEAD answer ends with its headers", "HTTP/2 200\r\nContent-Length: 9\r\n\r\n", "HEAD",
       S::endedByHeader, 200, "200", "Content-Length=9;"},
      {"the code is at most three digits", "HTTP/1.1 20000 Big\r\n\r\n", "GET", S::answered, 200,
       "20000 Big", ""},
      {"a status line without a code ends at the empty line", "HTTP/1.1\r\n\r\n", "GET",
       S::answered, 0, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Read r = readHead(c.head, c.method);
    EXPECT_EQ(r.step, c.step);
    // Both answered and endedByHeader count as an answer here; only more leaves the flag unset.
    EXPECT_EQ(r.response.answered, c.step != S::more);
    EXPECT_EQ(r.response.statusCode, c.status);
    EXPECT_EQ(r.response.statusLine, c.statusLine);
    EXPECT_EQ(r.headers, c.headers);
  }
}

TEST(AnswerHead, HTTP2OnlyWithoutAPhrase) {
  EXPECT_TRUE(readHead("HTTP/2 200\r\n\r\n").response.http2);
  EXPECT_FALSE(readHead("HTTP/2 200 OK\r\n\r\n").response.http2);
  EXPECT_FALSE(readHead("HTTP/1.1 200\r\n\r\n").response.http2);
  // The client names its own HTTP/2 heads "HTTP/2"; "HTTP/2.0" is what an
  // HTTP/1 target wrote, and its empty phrase is as received.
  EXPECT_FALSE(readHead("HTTP/2.0 200\r\n\r\n").response.http2);
  EXPECT_FALSE(readHead("HTTP/2.0 404 \r\n\r\n").response.http2);
  // A plain connection speaks HTTP/1 only.
  EXPECT_FALSE(readHead("HTTP/2 200\r\n\r\n", "GET", false).response.http2);
}

} // namespace
