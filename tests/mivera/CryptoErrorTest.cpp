/*
 * Checks how CryptoError turns OpenSSL's error queue into its message and code. An empty queue
 * gives a fixed text and code 0. Queued errors are taken over with the last one's code, and the
 * queue is emptied. A PEM read that finds no start line gets its own prefix, and clone and raise
 * keep both the class and the code. Most tests clear the queue first, so that errors left over
 * from another test cannot reach the exception under test.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "mivera/Exception.h"
#include "support/OpenSslTest.h"

namespace qel::mivera {
namespace {

using CryptoErrorTest = test::OpenSslTest;

// Leaves a PEM parse failure on the error queue for the next CryptoError to take up. The length of
// -1 makes the memory BIO read the text up to its terminating zero.
void failPemRead() {
  BIO* bio = BIO_new_mem_buf("not a certificate", -1);
  EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
  BIO_free(bio);
}

TEST_F(CryptoErrorTest, EmptyQueue) {
  ERR_clear_error();
  const CryptoError named("Digest::update");
  EXPECT_STREQ(named.what(), "Digest::update: OpenSSL returned no error.\n");
  EXPECT_EQ(named.errorCode(), 0u);
  const CryptoError unnamed;
  EXPECT_STREQ(unnamed.what(), "OpenSSL returned no error.\n");
}

TEST_F(CryptoErrorTest, QueuedErrorsAreTakenOverWithTheirCode) {
  ERR_clear_error();
  EXPECT_EQ(EVP_MD_fetch(nullptr, "NO-SUCH-DIGEST", nullptr), nullptr);
  const unsigned long last = ERR_peek_last_error();
  ASSERT_NE(last, 0u);
  // Built right after the failed fetch, so the code it takes must equal the last queued error
  // peeked above.
  const CryptoError e("Digest");
  EXPECT_EQ(e.errorCode(), last);
  EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is cleared";
  const std::string text = e.what();
  EXPECT_EQ(text.rfind("Digest: OpenSSL error:\n", 0), 0u) << text;
  EXPECT_NE(text.find("NO-SUCH-DIGEST"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(CryptoErrorTest, PemWithoutStartLineSaysInvalidPemFile) {
  ERR_clear_error();
  failPemRead();
  const CryptoError e("X509Cert::load");
  EXPECT_EQ(ERR_GET_REASON(e.errorCode()), PEM_R_NO_START_LINE);
  const std::string text = e.what();
  // The expected prefix includes the double space after the colon, so any change to the text
  // breaks this check.
  EXPECT_EQ(text.rfind("X509Cert::load:  invalid PEM file:OpenSSL error:\n", 0), 0u) << text;
  EXPECT_NE(text.find("no start line"), std::string::npos) << text;
}

TEST_F(CryptoErrorTest, CopiesKeepTheirClassAndCode) {
  failPemRead();
  const CryptoError original("op");
  std::unique_ptr<qel::Exception> copy = original.clone();
  try {
    // raise on the clone must throw the dynamic type CryptoError; if it threw the plain Exception,
    // the exception would escape this catch.
    copy->raise();
    FAIL() << "raise did not throw";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.errorCode(), original.errorCode());
    EXPECT_STREQ(e.what(), original.what());
  }
  const Exception plain("Digest: invalid hash algorithm");
  EXPECT_THROW(plain.raise(), Exception);
  EXPECT_STREQ(plain.clone()->what(), "Digest: invalid hash algorithm");
}

}  // namespace
}  // namespace qel::mivera
