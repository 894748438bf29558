// A FIPS request is fixed by the first init of the process, so this test has its own.
#include <gtest/gtest.h>

#include "mivera/Mivera.h"

namespace qel::mivera {
namespace {

TEST(MiveraFips, RequestBeforeTheFirstInitIsKeptAndReportedWhenNoFipsProviderLoads) {
  requestFipsMode(true);
  requestFipsMode(false);  // a second request is ignored
  ASSERT_TRUE(init());
  // This platform's OpenSSL ships no "fips" provider.
  EXPECT_FALSE(isFipsMode());
  EXPECT_TRUE(isFipsModeFailed());
  cleanup();

  ASSERT_TRUE(init()) << "the library comes up again without FIPS mode";
  EXPECT_TRUE(isFipsModeFailed());
  cleanup();
}

}  // namespace
}  // namespace qel::mivera
