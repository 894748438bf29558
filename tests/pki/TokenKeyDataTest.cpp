/*
 * Tests the key material a fake token generates, accepts and copies, and the protected-key
 * encoding of RSA and EC keys. The fixture wraps GetGeneratedKeyData so that each test reads the
 * generated private (64) or public (32) data as a string. GenerateKeyPair is driven by a Mif block
 * built for each table row, and its result is checked by decoding both halves with OpenSSL and
 * comparing them. The copy tests fill a second FakeTokenSession's data map and check which entries
 * reach the fixture's token. Protected keys are round-tripped through ProtectRsaKey and
 * ProtectEcKey and their decoders.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pki/PublicKeyDer.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/ProtectedKey.h"
#include "support/FakeToken.h"
#include "support/PkiTestManager.h"
#include "support/TestPki.h"

namespace {

using qel::test::CertBuilder;
using qel::test::FakeToken;
using qel::test::FakeTokenSession;
using qel::test::Key;
using qel::test::PKeyPtr;
using qel::test::PkiTestManager;

class TokenKeyData : public qel::test::FakeTokenTest {
 protected:
  // The generated key of the given data type (32 public, 64 private), or "".
  std::string generated(int type) {
    // 8192 bytes is the room offered. length goes in as that capacity and comes back as the number
    // of bytes written, which then cuts the string. A zero return gives an empty string, so a
    // failed read and empty data look the same here.
    std::vector<std::uint8_t> buffer(8192);
    int length = static_cast<int>(buffer.size());
    return token_->GetGeneratedKeyData(type, 0, buffer.data(), &length) != 0
               ? std::string(buffer.begin(), buffer.begin() + length)
               : std::string();
  }

  PkiTestManager manager_;  // catches the log
};

TEST_F(TokenKeyData, GenerateKeyPairTable) {
  // One row per GenerateKeyPair call: the type for Mif field 1, the size for field 2, the curve
  // text for field 3, the expected return, the OpenSSL key type used to parse the private DER, and
  // a log line that must appear.
  struct Case {
    const char* what;
    int type;
    int bits;
    const char* curve;
    int result;
    int keyType;
    const char* log;
  };
  // A bits value of -1 leaves field 2 out entirely, unlike 0, which is sent and makes RSA
  // generation fail with a logged message. The missing-size row and the type 3 row expect failure
  // without checking the log.
  const Case cases[] = {
      {"RSA", 1, 1024, nullptr, 1, EVP_PKEY_RSA, nullptr},
      {"EC by name", 2, 0, "prime256v1", 1, EVP_PKEY_EC, nullptr},
      {"EC by OID", 2, 0, "1.2.840.10045.3.1.7", 1, EVP_PKEY_EC, nullptr},
      {"EC by long name", 2, 0, "secp384r1", 1, EVP_PKEY_EC, nullptr},
      {"unknown curve", 2, 0, "nope", 0, 0, "1: KeyGenerate: EC group oid not found: 'nope'"},
      {"an OID that is no curve", 2, 0, "sha256", 0, 0, "1: KeyGenerate: EC curve not found: 'sha256'"},
      {"RSA of size 0", 1, 0, nullptr, 0, 0, "1: KeyGenerate: RSA key generation failed."},
      {"RSA without a size", 1, -1, nullptr, 0, 0, nullptr},
      {"unknown key type", 3, 0, nullptr, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // clearLog is static and the log is not tied to one call, so it is emptied for every row;
    // otherwise a message from an earlier row could satisfy a later row's logged() check.
    PkiTestManager::clearLog();
    Mif block;
    block.AddInt(1, c.type);
    // Only RSA rows send a size, and only when bits is not negative; EC rows rely on the curve
    // string alone.
    if (c.type == 1 && c.bits >= 0) {
      block.AddInt(2, c.bits);
    }
    if (c.curve != nullptr) {
      block.AddStr(3, c.curve);
    }
    block.AddEnd();
    // err starts at -1 so the check below proves GenerateKeyPair wrote it: 0 on success and 56 on
    // every failing row.
    int err = -1;
    EXPECT_EQ(token_->GenerateKeyPair(block.Data(), static_cast<int>(block.Length()), &err), c.result);
    EXPECT_EQ(err, c.result != 0 ? 0 : 56);
    if (c.log != nullptr) {
      EXPECT_TRUE(PkiTestManager::logged(c.log)) << c.log;
    }
    const std::string privateDer = generated(64);
    // A failed generation must leave no private data, and a successful one must leave some; the
    // two conditions are tied by comparing the booleans.
    EXPECT_EQ(privateDer.empty(), c.result == 0);
    if (c.result != 0) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(privateDer.data());
      // d2i_PrivateKey advances p and is given the row's key type; a null key means the private
      // data is not DER of that type.
      const PKeyPtr key(d2i_PrivateKey(c.keyType, nullptr, &p, static_cast<long>(privateDer.size())));
      ASSERT_NE(key, nullptr);
      // The public data is the token form of the same key.
      const std::string publicDer = generated(32);
      // The public half is in the token's own encoding, so it goes through decodeTokenPublicKey;
      // EVP_PKEY_eq then shows that both halves belong to one key pair.
      const auto decoded = qel::pki::decodeTokenPublicKey(reinterpret_cast<const std::uint8_t*>(publicDer.data()),
                                                          static_cast<int>(publicDer.size()));
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(EVP_PKEY_eq(decoded.get(), key.get()), 1);
    }
  }
}

TEST_F(TokenKeyData, SetGeneratedKeyDataTakesPrivateKeysOnly) {
  // Each shared key's private DER is accepted under type 64 and read back byte for byte. Offering
  // the same bytes as type 32 is refused and also clears the stored private data, as the next read
  // of 64 shows. A 10-byte truncation is refused as well.
  for (const Key& key : {Key::sharedRsa(0), Key::sharedEc(0)}) {
    const std::string der = key.privateDer();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(der.data());
    const int length = static_cast<int>(der.size());
    EXPECT_EQ(token_->SetGeneratedKeyData(64, 0, bytes, length), 1);
    EXPECT_EQ(generated(64), der);
    EXPECT_EQ(token_->SetGeneratedKeyData(32, 0, bytes, length), 0);
    EXPECT_EQ(generated(64), "");
    EXPECT_EQ(token_->SetGeneratedKeyData(64, 0, bytes, 10), 0);
  }
  // Type 7 is neither 32 nor 64 and yields no data.
  EXPECT_EQ(generated(7), "");
}

TEST_F(TokenKeyData, CopyAllStopsAtTheFirstGap) {
  FakeTokenSession sourceSession;
  FakeToken* sourceToken = &sourceSession.token();
  QelPkiSession& source = sourceSession.session();
  // Index 2 is left out, so the source has a gap after indexes 0 and 1.
  for (int index : {0, 1, 3}) {
    sourceToken->data[{1, index}] = "cert " + std::to_string(index);
  }
  sourceToken->data[{4, 0}] = "key 0";
  sourceToken->data[{1, 0x10000}] = "ca 0";

  // With 0x1 only cert 0 and cert 1 arrive, giving two entries. Copying stops at the missing index
  // 2, so cert 3 is never reached, and the key and the 0x10000 entry stay behind.
  EXPECT_EQ(session_->CopyAllFrom(0x1, &source), 1);
  EXPECT_EQ(token_->data.size(), 2u);
  EXPECT_EQ(token_->data[std::make_pair(1, 1)], "cert 1");
  EXPECT_EQ(token_->data.count({1, 3}), 0u);

  // 0x14 then brings over the key at {4,0} and the entry at {1,0x10000} that the first call left.
  EXPECT_EQ(session_->CopyAllFrom(0x14, &source), 1);
  EXPECT_EQ(token_->data[std::make_pair(4, 0)], "key 0");
  EXPECT_EQ(token_->data[std::make_pair(1, 0x10000)], "ca 0");

  // Once updateLimit is 0, copying with 0x1 fails, while a call with 0 still returns 1.
  token_->updateLimit = 0;
  EXPECT_EQ(session_->CopyAllFrom(0x1, &source), 0);
  EXPECT_EQ(session_->CopyAllFrom(0, &source), 1);
}

TEST_F(TokenKeyData, CopyEntryMovesKeyThenCertificate) {
  FakeTokenSession sourceSession;
  FakeToken* sourceToken = &sourceSession.token();
  QelPkiSession& source = sourceSession.session();
  sourceToken->data[{4, 2}] = "key 2";
  sourceToken->data[{1, 2}] = "cert 2";
  // The key at source index 2 and its certificate both land at target index 7.
  EXPECT_EQ(session_->CopyEntryFrom(0x5, &source, 2, 7), 1);
  EXPECT_EQ(token_->data[std::make_pair(4, 7)], "key 2");
  EXPECT_EQ(token_->data[std::make_pair(1, 7)], "cert 2");
  // No key at 3: nothing is copied, not even the certificate.
  sourceToken->data[{1, 3}] = "cert 3";
  // The 0 return shows that a missing key is a failure of the whole call, not a partial copy.
  EXPECT_EQ(session_->CopyEntryFrom(0x5, &source, 3, 8), 0);
  EXPECT_EQ(token_->data.count({1, 8}), 0u);
}

TEST_F(TokenKeyData, ProtectedKeysRoundTrip) {
  // protectedRsaKeyRoom sizes the one buffer used for both key types; the EC encoding is later
  // written over the RSA one.
  std::vector<std::uint8_t> out(protectedRsaKeyRoom);
  const int rsaLength = ProtectRsaKey(Key::sharedRsa(0).get(), out.data());
  ASSERT_GT(rsaLength, 0);
  PKeyPtr rsa(DecodeProtectedRsaKey(out.data(), rsaLength));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(rsa.get(), Key::sharedRsa(0).get()), 1);
  // The EC decoder rejects an RSA encoding, and dropping its last byte makes the RSA decoder
  // refuse it.
  EXPECT_EQ(DecodeProtectedEcKey(out.data(), rsaLength), nullptr);
  EXPECT_EQ(DecodeProtectedRsaKey(out.data(), rsaLength - 1), nullptr);

  const int ecLength = ProtectEcKey(Key::sharedEc(0).get(), out.data());
  ASSERT_GT(ecLength, 0);
  PKeyPtr ec(DecodeProtectedEcKey(out.data(), ecLength));
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(ec.get(), Key::sharedEc(0).get()), 1);

  // ProtectEcKey returns 0 for an RSA key. The RSA decoder refuses a length of 7977 over the EC
  // bytes now in the buffer.
  EXPECT_EQ(ProtectEcKey(Key::sharedRsa(0).get(), out.data()), 0);
  EXPECT_EQ(DecodeProtectedRsaKey(out.data(), 7977), nullptr);
}

// A deciphered RSA key must carry every private component unchanged: OpenSSL signs right
// even with wrong CRT values (it checks its result and falls back to d), only slower.
TEST_F(TokenKeyData, ProtectedRsaKeysKeepEveryComponent) {
  // Three primes take the other way in, through OpenSSL's decoder.
  const auto threePrimes = [] {
    // A 1024-bit key of three primes. An empty PKeyPtr from any failed step makes the ASSERT below
    // stop the test.
    const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) {
      return PKeyPtr();
    }
    return PKeyPtr(key);
  }();
  ASSERT_NE(threePrimes, nullptr);
  // With three primes only the first two factors and exponents and the first coefficient are
  // compared, not the components of the third prime.
  const char* const components[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (EVP_PKEY* original : {Key::sharedRsa(0).get(), threePrimes.get()}) {
    SCOPED_TRACE(EVP_PKEY_get_bits(original));
    std::vector<std::uint8_t> out(protectedRsaKeyRoom);
    const int length = ProtectRsaKey(original, out.data());
    ASSERT_GT(length, 0);
    const PKeyPtr key(DecodeProtectedRsaKey(out.data(), length));
    ASSERT_NE(key, nullptr);
    for (const char* name : components) {
      // EVP_PKEY_get_bn_param allocates each BIGNUM. Both are cleared and freed for every
      // component, whether or not the comparison held.
      BIGNUM* expected = nullptr;
      BIGNUM* actual = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(original, name, &expected), 1) << name;
      EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), name, &actual), 1) << name;
      EXPECT_TRUE(expected != nullptr && actual != nullptr && BN_cmp(expected, actual) == 0) << name;
      BN_clear_free(expected);
      BN_clear_free(actual);
    }
    // And it signs what the original key's public half verifies.
    const std::vector<std::uint8_t> digest(32, 0x5A);
    // The buffer takes the key's maximum signature size; EVP_PKEY_sign sets signatureLength to the
    // bytes it wrote.
    std::vector<std::uint8_t> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    std::size_t signatureLength = signature.size();
    const qel::mivera::EvpPkeyCtxPtr sign(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // PKCS#1 v1.5 padding is set on both sides, so verifying under the original key succeeds only
    // if the decoded private key matches it.
    ASSERT_TRUE(sign && EVP_PKEY_sign_init(sign.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_sign(sign.get(), signature.data(), &signatureLength, digest.data(), digest.size()) == 1);
    const qel::mivera::EvpPkeyCtxPtr verify(EVP_PKEY_CTX_new_from_pkey(nullptr, original, nullptr));
    ASSERT_TRUE(verify && EVP_PKEY_verify_init(verify.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) == 1);
    EXPECT_EQ(EVP_PKEY_verify(verify.get(), signature.data(), signatureLength, digest.data(), digest.size()), 1);
  }
}

TEST_F(TokenKeyData, CurveOidDer) {
  // 16 bytes of room. The expected encoding for sharedEc(0) is 10 bytes, so a capacity of 9 is one
  // short and returns 0; an RSA key also returns 0.
  std::uint8_t out[16];
  const int length = GetEcCurveOidDer(Key::sharedEc(0).get(), out, sizeof out);
  const std::vector<std::uint8_t> p256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  ASSERT_EQ(length, 10);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + length), p256);
  EXPECT_EQ(GetEcCurveOidDer(Key::sharedEc(0).get(), out, 9), 0);
  EXPECT_EQ(GetEcCurveOidDer(Key::sharedRsa(0).get(), out, sizeof out), 0);
}

}  // namespace
