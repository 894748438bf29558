// Start-up and shut-down of OpenSSL. Every test leaves the library down again.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "mivera/Mivera.h"
#include "mivera/SecureAlloc.h"
#include "support/OpenSslCli.h"
#include "support/TempDir.h"

namespace qel::mivera {
namespace {

// Whether the providers are loaded: without them OpenSSL has no algorithms at all.
bool hasAlgorithm(const char* name) {
  // With a null library context the fetch searches whatever providers are loaded, so a null result
  // means no provider offers the name; only the pointer value is compared after the free, and the
  // error the failed fetch queued is cleared so it cannot leak into a later check.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_free(md);
  ERR_clear_error();
  return md != nullptr;
}

TEST(Mivera, HoldersShareTheLibraryAndTheLastCleanupTearsItDown) {
  ASSERT_TRUE(init());
  // A second holder gets true without a second set-up, so the single cleanup that follows only
  // drops the count and leaves the algorithms fetchable.
  EXPECT_TRUE(init());
  cleanup();
  EXPECT_TRUE(hasAlgorithm("SHA256"));
  // MD4 comes only from OpenSSL's legacy provider, so finding it shows init loaded that provider
  // next to the default one.
  EXPECT_TRUE(hasAlgorithm("MD4")) << "legacy provider";
  // The last holder's cleanup tears the library down, after which no provider answers a fetch.
  cleanup();
  EXPECT_FALSE(hasAlgorithm("SHA256"));

  ASSERT_TRUE(init()) << "a later init sets the library up again";
  EXPECT_TRUE(hasAlgorithm("SHA256"));
  unsigned char buf[16];
  // RAND_bytes returns 1 on success, so the random source works again after a second set-up.
  EXPECT_EQ(RAND_bytes(buf, sizeof buf), 1);
  cleanup();
  EXPECT_FALSE(hasAlgorithm("SHA256"));
}

TEST(Mivera, OpenSslAllocatesThroughTheWipingAllocator) {
  ASSERT_TRUE(init());
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
  CRYPTO_get_mem_functions(&m, &r, &f);
  // All three hooks must be swapped together: a block made by one allocator and freed by another
  // would break the header the wiping allocator reads.
  EXPECT_EQ(m, &secureMalloc);
  EXPECT_EQ(r, &secureRealloc);
  EXPECT_EQ(f, &secureFree);

  auto* block = static_cast<unsigned char*>(OPENSSL_malloc(37));
  ASSERT_NE(block, nullptr);
  // The size recorded in the block is the one asked for, 37, not a rounded-up figure.
  EXPECT_EQ(secureBlockSize(block), 37u);
  // The block stays 16-byte aligned even though it carries a size header.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
  OPENSSL_free(block);
  cleanup();
}

TEST(Mivera, LegacyEncryptedPkcs12IsReadable) {
  test::TempDir dir;
  const std::string key = dir.file("key.pem");
  const std::string cert = dir.file("cert.pem");
  const std::string p12 = dir.file("legacy.p12");
  ASSERT_TRUE(test::runOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-subj", "/CN=legacy", "-days", "1", "-keyout", key, "-out", cert})
                  .ok());
  // RC2-40 for the certificates and 3DES for the key, as older exporters wrote them; made by
  // the command line so that this process loads no provider of its own before init.
  ASSERT_TRUE(test::runOpenSsl({"pkcs12", "-export", "-legacy", "-in", cert, "-inkey", key, "-passout",
                                "pass:secret", "-out", p12})
                  .ok());

  ASSERT_TRUE(init());
  std::FILE* file = std::fopen(p12.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  PKCS12* pkcs12 = d2i_PKCS12_fp(file, nullptr);
  std::fclose(file);
  ASSERT_NE(pkcs12, nullptr);
  EVP_PKEY* pkey = nullptr;
  X509* x509 = nullptr;
  // Decrypting the RC2-40 and 3DES bags needs the legacy algorithms; the null CA stack means no
  // extra certificates are asked for.
  EXPECT_EQ(PKCS12_parse(pkcs12, "secret", &pkey, &x509, nullptr), 1);
  EXPECT_NE(pkey, nullptr);
  EXPECT_NE(x509, nullptr);
  EVP_PKEY_free(pkey);
  X509_free(x509);
  PKCS12_free(pkcs12);
  cleanup();
}

TEST(Mivera, ModulePathNamesTheLoadedLibcrypto) {
  // No init is needed: the path is that of the libcrypto already mapped into the process.
  EXPECT_NE(openSslModulePath().find("libcrypto"), std::string::npos);
}

TEST(Mivera, FipsModeIsOffWithoutARequest) {
  ASSERT_TRUE(init());
  EXPECT_FALSE(isFipsMode());
  EXPECT_FALSE(isFipsModeFailed());
  EXPECT_EQ(allowNonFipsDh(nullptr), 0);  // nothing to allow
  cleanup();
}

TEST(Mivera, IdCallbackTellsThreadsApart) {
  const unsigned long mine = idCallback();
  // Within one thread the identifier is stable from call to call.
  EXPECT_EQ(mine, idCallback());
  unsigned long other = mine;
  // The join finishes before `other` is read, so the lambda's write is seen.
  std::thread([&] { other = idCallback(); }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace qel::mivera
