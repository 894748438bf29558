// OpenSSL that allocated before init keeps its own allocator; the process-wide allocator
// choice needs a process of its own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "mivera/Mivera.h"
#include "mivera/SecureAlloc.h"

namespace qel::mivera {
namespace {

TEST(MiveraLateAllocator, InitAfterOpenSslWasUsedWarnsAndStillSetsUp) {
  OPENSSL_free(OPENSSL_malloc(8));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(init());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mivera::init(): OpenSSL was used before mivera::init(); freed memory is not wiped\n");
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_get_mem_functions(&m, nullptr, nullptr);
  EXPECT_NE(m, &secureMalloc);
  cleanup();
}

}  // namespace
}  // namespace qel::mivera
