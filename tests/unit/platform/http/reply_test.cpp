#include "platform/http/reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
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

} // namespace
