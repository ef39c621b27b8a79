#include "platform/http/reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace {

TEST(HTTPDate, KnownInstants) {
  struct Case {
    std::int64_t seconds;
    const char *text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, // the example of RFC 9110
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, // leap day of a 400th year
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"}, // 2100 has no 29 February
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(platform::formatHTTPDate(c.seconds), c.text);
  }
}

// Nearly every day of four centuries from 1970 (leap days, month ends,
// century years), at an hour that walks through the day, against the C
// library's own conversion.
TEST(HTTPDate, AgreesWithTheCLibraryOverFourCenturies) {
  constexpr std::int64_t end = std::int64_t{146097} * 86400;
  for (std::int64_t t = 0; t < end; t += 86400 + 3599) {
    const std::time_t asTime = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&asTime, &tm);
    char expected[40];
    const std::size_t n =
        std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(platform::formatHTTPDate(t), std::string(expected, n)) << t;
  }
}

// A body still being made: no length yet.
class Unfinished : public platform::BodySource {
public:
  std::uint64_t size() const override { return unknownSize; }
  std::string_view next() override { return {}; }
};

// The head as the client gets it, with the Date value (which changes every
// second) as "D".
std::string headOf(const platform::ResponseWriter &w, const platform::Request *r, unsigned version,
                   bool keepAlive) {
  std::string head = platform::serializeHead(w, r, version, keepAlive);
  const auto date = head.find("\r\nDate: ");
  EXPECT_NE(date, std::string::npos);
  if (date != std::string::npos) {
    head.erase(date + 8, 29);
    head.insert(head.begin() + static_cast<std::ptrdiff_t>(date + 8), 'D');
  }
  return head;
}

// The exact bytes of heads: the handler's fields in order, those the server
// writes itself dropped whatever their case, then Date, the framing and
// Connection as the reply and the request ask.
TEST(SerializeHead, ExactBytes) {
  platform::ResponseWriter w;
  w.header().set("Content-Type", "application/json");
  w.header().add("content-length", "99");
  w.header().add("X-Empty", "");
  w.header().add("DATE", "yesterday");
  w.header().add("Transfer-Encoding", "gzip");
  w.header().add("Vary", "Origin");
  w.header().add("Connection", "close");
  w.write("hello");
  platform::Request get;
  get.method = "GET";
  platform::Request head;
  head.method = "HEAD";
  // The status line, the handler's fields kept, then the rest.
  const auto with = [](std::string_view line, std::string_view rest) {
    std::string out(line);
    out.append("Content-Type: application/json\r\nX-Empty: \r\nVary: Origin\r\n").append(rest);
    return out;
  };
  EXPECT_EQ(headOf(w, &get, 11, true),
            with("HTTP/1.1 200 OK\r\n", "Date: D\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(headOf(w, &head, 11, true),
            with("HTTP/1.1 200 OK\r\n", "Date: D\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(headOf(w, &get, 11, false),
            with("HTTP/1.1 200 OK\r\n", "Date: D\r\nContent-Length: 5\r\nConnection: "
                                        "close\r\n\r\nhello"));
  EXPECT_EQ(headOf(w, &get, 10, true),
            with("HTTP/1.0 200 OK\r\n", "Date: D\r\nContent-Length: 5\r\nConnection: "
                                        "keep-alive\r\n\r\nhello"));
  EXPECT_EQ(headOf(w, &get, 10, false),
            with("HTTP/1.0 200 OK\r\n", "Date: D\r\nContent-Length: 5\r\n\r\nhello"));

  // No fields of the handler's, a status without a phrase, no request line.
  platform::ResponseWriter bare;
  bare.writeHeader(299);
  EXPECT_EQ(headOf(bare, nullptr, 11, false),
            "HTTP/1.1 299 status code\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  platform::ResponseWriter empty;
  empty.header().add("Allow", "POST");
  empty.writeHeader(204);
  EXPECT_EQ(headOf(empty, &get, 11, true),
            "HTTP/1.1 204 No Content\r\nAllow: POST\r\nDate: D\r\n\r\n");

  // A body of unknown length is chunked for HTTP/1.1 and ends by the close
  // for HTTP/1.0; a large one goes after the head, not in it.
  platform::ResponseWriter streamed;
  streamed.write(std::make_unique<Unfinished>());
  EXPECT_EQ(headOf(streamed, &get, 11, true),
            "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(headOf(streamed, &get, 10, false), "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n");
  platform::ResponseWriter large;
  large.write(std::string(20000, 'x'));
  EXPECT_EQ(headOf(large, &get, 11, true),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 20000\r\n\r\n");
  platform::ResponseWriter small;
  small.write(std::string(16384, 'y'));
  std::string inlined = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 16384\r\n\r\n";
  inlined.append(16384, 'y');
  EXPECT_EQ(headOf(small, &get, 11, true), inlined);
}

} // namespace
