#include "platform/answer_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A body whose length was not announced (chunked, or gunzipped) that grows
// to megabytes keeps its bytes where they are once it is large: doubling
// would copy it again at every step and hold the old and new copies at
// once. It never takes more room than the limit, and keeps every byte in
// order up to it.
TEST(AnswerBody, ALargeBodyOfUnknownLengthIsNotMovedAsItGrows) {
  constexpr std::size_t limit = 10 * 1024 * 1024 + 1;
  constexpr std::size_t settled = 2 * 1024 * 1024;
  for (const std::size_t pieceBytes :
       {std::size_t{1000}, std::size_t{65536}, std::size_t{262144}}) {
    SCOPED_TRACE(pieceBytes);
    platform::HttpClientResponse response;
    std::string piece(pieceBytes, '\0');
    std::string sent;
    const char *storage = nullptr;
    std::size_t moves = 0;
    std::size_t room = 0;
    bool more = true;
    for (std::size_t i = 0; more; ++i) {
      for (std::size_t j = 0; j < piece.size(); ++j)
        piece[j] = static_cast<char>('a' + (i * 7 + j) % 26);
      sent += piece;
      more = platform::keepAnswerBody(response, limit, piece.data(), piece.size());
      if (response.body.size() >= settled) {
        if (storage != nullptr && storage != response.body.data())
          ++moves;
        storage = response.body.data();
      }
      room = std::max(room, response.body.capacity());
    }
    EXPECT_EQ(moves, 0u);
    EXPECT_LE(room, limit);
    EXPECT_TRUE(response.limitReached);
    EXPECT_EQ(response.bodyBytes, limit);
    ASSERT_EQ(response.body.size(), limit);
    EXPECT_TRUE(response.body == sent.substr(0, limit));
  }
}

// A small body still takes only the room it needs.
TEST(AnswerBody, ASmallBodyOfUnknownLengthTakesLittleRoom) {
  platform::HttpClientResponse response;
  const std::string piece(4096, 'x');
  EXPECT_TRUE(platform::keepAnswerBody(response, 10 * 1024 * 1024 + 1, piece.data(), piece.size()));
  EXPECT_EQ(response.body, piece);
  EXPECT_LT(response.body.capacity(), 64u * 1024);
}

} // namespace
