#include "util/OsSessionUser.h"

#include <gtest/gtest.h>

namespace {

TEST(OsSessionUser, NoUserWithoutASession) {
  std::uint32_t error = 1;
  EXPECT_FALSE(GetSessionUserToken(-1, &error).has_value());
  EXPECT_EQ(error, 87u);
  // A session nobody is logged on to (here: one that does not exist) is no failure.
  error = 1;
  EXPECT_FALSE(GetSessionUserToken(987654, &error).has_value());
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(GetSessionUserToken(987654, nullptr).has_value());
}

}  // namespace
