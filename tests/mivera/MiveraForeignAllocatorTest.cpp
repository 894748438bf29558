// An allocator that other code installed in OpenSSL before init stays OpenSSL's: blocks it
// made must never reach the wiping allocator, which would read a header they lack. The
// allocator choice is process-wide, so this is a test program of its own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "mivera/Mivera.h"
#include "support/ForeignOpenSslAllocator.h"

namespace qel::mivera {
namespace {

namespace foreign = test::foreignAllocator;

void* const madeBeforeInit = foreign::install();

TEST(MiveraForeignAllocator, InitKeepsItSaysSoAndItsBlocksGoBackToIt) {
  ASSERT_NE(madeBeforeInit, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(init());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mivera::init(): another allocator was installed in OpenSSL before mivera::init(); freed memory is "
            "not wiped\n");
  EXPECT_FALSE(allocationsCounted());

  const int reallocs = foreign::reallocs;
  void* grown = OPENSSL_realloc(madeBeforeInit, 4096);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(foreign::reallocs, reallocs + 1);
  const int frees = foreign::frees;
  OPENSSL_free(grown);
  EXPECT_EQ(foreign::frees, frees + 1);
  cleanup();
}

}  // namespace
}  // namespace qel::mivera
