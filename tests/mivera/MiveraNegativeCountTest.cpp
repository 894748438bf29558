// A cleanup without init leaves the hold count below zero for the rest of the process, so
// this test has its own.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "mivera/Mivera.h"

namespace qel::mivera {
namespace {

bool hasSha256() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_free(md);
  ERR_clear_error();
  return md != nullptr;
}

TEST(MiveraNegativeCount, CleanupWithoutInitTearsNothingDownAndTheNextInitStillSetsUp) {
  cleanup();  // count -1, nothing to tear down
  ASSERT_TRUE(init()) << "count 0, set up all the same";
  EXPECT_TRUE(hasSha256());
  cleanup();  // count -1 again: the library is initialised, so it goes down
  EXPECT_FALSE(hasSha256());
}

}  // namespace
}  // namespace qel::mivera
