/*
 * Checks that NewAgentServer makes a fresh 32-digit hex token when given an empty one, and takes
 * its second argument as DevMode.
 */
#include "agent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NewAgentServer, GeneratesHexTokenWhenEmptyAndKeepsGivenOnes) {
  const auto a = NewAgentServer("", false);
  const auto b = NewAgentServer("", true);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->Token.size(), 32u);
  EXPECT_EQ(a->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->Token, b->Token);
  EXPECT_FALSE(a->DevMode);
  EXPECT_TRUE(b->DevMode);
  EXPECT_EQ(a->MaxProxyBytes, 0);

  // Blanks at both ends must survive; a trimmed token would fail here.
  const auto given = NewAgentServer("  spaced token ", false);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->Token, "  spaced token ");
}

} // namespace
