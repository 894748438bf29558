/*
 * Tests the TLS helper functions. It covers counted library setup and cleanup, context creation
 * per role with its fixed options, version ceiling and default TLS 1.2 cipher order. It also
 * covers DH parameters, setting and printing cipher lists, version text parsing and atomic
 * counters. Most tests use the fixture, which pairs one TlsHelperInit with one TlsHelperCleanup;
 * the first test makes these calls itself to check the counting. Handshakes run through a local
 * client and server pair that reports version, cipher and key-exchange group.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "support/TestPki.h"
#include "support/TlsPair.h"
#include "x509/TlsHelper.h"

namespace {

using qel::test::SslCtxPtr;

// The expected default list for TLS 1.2 and below, in order; the order matters because the
// server's own preference decides the suite.
const char* const defaultCiphers[] = {
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-SHA256",
    "ECDHE-ECDSA-AES256-SHA384",     "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES128-SHA256",       "ECDHE-RSA-AES256-SHA384",       "DHE-RSA-AES128-GCM-SHA256",
    "DHE-RSA-AES256-GCM-SHA384",     "DHE-RSA-AES128-SHA256",         "DHE-RSA-AES256-SHA256",
    "ECDHE-ECDSA-AES128-SHA",        "ECDHE-ECDSA-AES256-SHA",        "ECDHE-RSA-AES128-SHA",
    "ECDHE-RSA-AES256-SHA",          "DHE-RSA-AES128-SHA",            "DHE-RSA-AES256-SHA",
    "AES128-GCM-SHA256",             "AES256-GCM-SHA384",             "AES128-SHA256",
    "AES256-SHA256",                 "AES128-SHA",                    "AES256-SHA",
};

// The context's ciphers for TLS 1.2 and below (the TLS 1.3 suites, "TLS_...", are set
// separately).
std::vector<std::string> tls12Ciphers(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = TlsGetCipherList(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    // rfind at position 0 can only match at the start, so this keeps every name that does not
    // begin with "TLS_".
    if (name.rfind("TLS_", 0) != 0) {
      names.push_back(name);
    }
  }
  return names;
}

std::string printed(SSL_CTX* ctx) {
  char* buf = nullptr;
  std::size_t size = 0;
  // open_memstream collects the output in a growing buffer. buf and size are valid only after
  // fclose flushes the stream, and the buffer is then the caller's to free.
  std::FILE* out = open_memstream(&buf, &size);
  TlsPrintCipherList(ctx, out);
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

class TlsHelperTest : public testing::Test {
 protected:
  void SetUp() override { TlsHelperInit(); }
  void TearDown() override { TlsHelperCleanup(); }
};

TEST(TlsHelper, HoldersShareOpenSslAndTheLastCleanupStopsIt) {
  // Two inits and one cleanup leave one holder, so the library must still work for the handshake
  // below.
  TlsHelperInit();
  TlsHelperInit();
  TlsHelperCleanup();
  {
    SslCtxPtr server(TlsCreateContext(TlsServer));
    SslCtxPtr client(TlsCreateContext(TlsClient));
    ASSERT_TRUE(server && client);
    ASSERT_TRUE(qel::test::useIdentity(server.get(), qel::test::CertBuilder().key(qel::test::Key::ec()).build()));
    qel::test::HandshakeInfo info;
    ASSERT_TRUE(qel::test::runHandshake(client.get(), server.get(), &info));
    EXPECT_EQ(info.version, "TLSv1.2");
    // The server prefers its own order, and its first entry is an ECDSA suite that matches the EC
    // identity.
    EXPECT_EQ(info.cipher, "ECDHE-ECDSA-AES128-GCM-SHA256") << "the server's first choice";
    EXPECT_EQ(info.group, "prime256v1");
  }
  TlsHelperCleanup();
  // The second cleanup drops the last holder, so context creation fails; its queued errors are
  // cleared so they do not reach later tests.
  EXPECT_EQ(TlsCreateContext(TlsServer), nullptr) << "OpenSSL has no algorithms after the last cleanup";
  ERR_clear_error();
}

TEST_F(TlsHelperTest, DiffieHellmanRunsOnFfdhe2048) {
  const qel::mivera::EvpPkeyPtr params(TlsCreateDhParams());
  ASSERT_NE(params.get(), nullptr);
  char group[32] = "";
  // The group name is read into a fixed 32-byte buffer, which fits "ffdhe2048".
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(params.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "ffdhe2048");
  EXPECT_EQ(EVP_PKEY_get_bits(params.get()), 2048);
  BIGNUM* g = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(params.get(), OSSL_PKEY_PARAM_FFC_G, &g), 1);
  // Owning g here frees the number that EVP_PKEY_get_bn_param allocated.
  const qel::mivera::BignumPtr generator(g);
  EXPECT_TRUE(BN_is_word(g, 2));

  TlsCreateKeyExchangeParams();  // replaces the parameters made by init
  SslCtxPtr server(TlsCreateContext(TlsServer));
  SslCtxPtr client(TlsCreateContext(TlsClient));
  ASSERT_TRUE(qel::test::useIdentity(server.get(), qel::test::CertBuilder().key(qel::test::Key::sharedRsa()).build()));
  // Limiting the client to a DHE suite forces the server to use the finite-field parameters just
  // made, so the reported group must be ffdhe2048.
  ASSERT_EQ(TlsSetCipherList(client.get(), "DHE-RSA-AES128-GCM-SHA256"), 1);
  qel::test::HandshakeInfo info;
  ASSERT_TRUE(qel::test::runHandshake(client.get(), server.get(), &info));
  EXPECT_EQ(info.cipher, "DHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(info.group, "ffdhe2048");
}

TEST_F(TlsHelperTest, ContextTypes) {
  struct Case {
    int type;
    const SSL_METHOD* method;
  } cases[] = {{TlsServer, TLS_server_method()}, {TlsClient, TLS_client_method()}, {TlsServerAndClient, TLS_method()}};
  for (const auto& c : cases) {
    SslCtxPtr ctx(TlsCreateContext(c.type));
    ASSERT_TRUE(ctx) << c.type;
    EXPECT_EQ(SSL_CTX_get_ssl_method(ctx.get()), c.method) << c.type;
    // Every context type is capped at TLS 1.2 and has SSLv3 disabled and server cipher preference
    // on; other option bits are masked out of the check.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
    const std::uint64_t wanted = SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE;
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & wanted, wanted);
    EXPECT_EQ(tls12Ciphers(ctx.get()), std::vector<std::string>(std::begin(defaultCiphers), std::end(defaultCiphers)));
  }
  // Only the three named types are accepted; 0, 4 and -1 give no context.
  for (int type : {0, 4, -1}) {
    EXPECT_EQ(TlsCreateContext(type), nullptr) << type;
  }
}

TEST_F(TlsHelperTest, CipherLists) {
  SslCtxPtr ctx(TlsCreateContext(TlsClient));
  const std::vector<std::string> defaults(std::begin(defaultCiphers), std::end(defaultCiphers));
  ASSERT_EQ(TlsSetCipherList(ctx.get(), "AES128-SHA"), 1);
  EXPECT_EQ(tls12Ciphers(ctx.get()), std::vector<std::string>{"AES128-SHA"});
  // Empty text or null restores the default list rather than clearing it. AES128-SHA is set again
  // before the null case so that the reset is visible.
  EXPECT_EQ(TlsSetCipherList(ctx.get(), ""), 1);
  EXPECT_EQ(tls12Ciphers(ctx.get()), defaults) << "empty text";
  TlsSetCipherList(ctx.get(), "AES128-SHA");
  EXPECT_EQ(TlsSetCipherList(ctx.get(), nullptr), 1);
  EXPECT_EQ(tls12Ciphers(ctx.get()), defaults) << "null";
  // An unknown name returns 0 and leaves OpenSSL errors queued, which are cleared here.
  EXPECT_EQ(TlsSetCipherList(ctx.get(), "NO-SUCH-CIPHER"), 0);
  ERR_clear_error();

  // The expected printout is every name in the context's list, TLS 1.3 suites included, one per
  // line.
  std::ostringstream expected;
  STACK_OF(SSL_CIPHER)* ciphers = TlsGetCipherList(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    expected << SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)) << "\n";
  }
  EXPECT_EQ(printed(ctx.get()), expected.str());
  EXPECT_EQ(TlsGetCipherList(nullptr), nullptr);
  EXPECT_EQ(printed(nullptr), "no cipher list.\n");
}

TEST(TlsHelper, VersionFromText) {
  struct Case {
    const char* text;
    int version;
  } cases[] = {{"1.0", 1}, {"1.1", 2}, {"1.2", 3}, {"1.3", 0}, {"", 0}, {"1.2 ", 0}, {"1", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(TlsVersionFromText(c.text), c.version) << (c.text ? c.text : "null");
  }
}

TEST(TlsHelper, AtomicCountersDoNotLoseUpdates) {
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each round adds two and removes one, a net of one. Four threads of 20000 rounds end at 80000
    // only if no update is lost.
    threads.emplace_back([&counter] {
      for (int i = 0; i < 20000; ++i) {
        AtomicIncrement(&counter);
        AtomicIncrement(&counter);
        AtomicDecrement(&counter);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, 4 * 20000);
  // AtomicDecrement returns the new value, so 80000 becomes 79999.
  EXPECT_EQ(AtomicDecrement(&counter), 4 * 20000 - 1);
}

}  // namespace
