// A failed set-up holds its count until cleanup brings it back to zero. The failure comes
// from a provider directory without the legacy provider, a process-wide setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "mivera/Mivera.h"
#include "support/TempDir.h"

namespace qel::mivera {
namespace {

TEST(MiveraInitFailure, FailedSetUpIsReportedAndHeldUntilTheLastCleanup) {
  {
    test::TempDir emptyModules;
    ASSERT_EQ(setenv("OPENSSL_MODULES", emptyModules.path().c_str(), 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(init());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("mivera::init(): caught exception: mivera::init: loading the legacy provider: OpenSSL error:\n",
                        0),
              0u)
        << err;
    EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 1) << "OpenSSL's queue follows";
    ASSERT_EQ(unsetenv("OPENSSL_MODULES"), 0);
  }
  EXPECT_FALSE(init()) << "later holders get the first holder's result";
  cleanup();
  cleanup();

  ASSERT_TRUE(init()) << "back at zero, set-up runs again";
  cleanup();
}

}  // namespace
}  // namespace qel::mivera
