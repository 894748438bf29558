// A fixture whose tests run with OpenSSL started the system's way (mivera::init) and
// stopped again after each test.
#pragma once

#include <gtest/gtest.h>

#include "mivera/Mivera.h"

namespace qel::test {

class OpenSslTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mivera::init()); }
  void TearDown() override { mivera::cleanup(); }
};

}  // namespace qel::test
