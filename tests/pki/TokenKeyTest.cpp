/*
 * Tests the signing keys that a QelPkiSession hands out for certificates on a fake token. Each
 * EVP_PKEY returned by GetSigningKey sends its private operations to the token, which records them
 * as PrivateOps with their name, certificate number and padding. Certificates are issued under one
 * shared test root, and hold gives the test its own reference to each key. The tests run TLS
 * handshakes, sign and verify, decrypt, and check where the public key comes from and what a key
 * does once its session is gone.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/QelPkiSession.h"
#include "support/FakeToken.h"
#include "support/TestPki.h"
#include "support/TlsPair.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::FakeToken;
using qel::test::FakeTokenSession;
using qel::test::Key;
using qel::test::PKeyPtr;
using qel::test::signSha256;
using qel::test::verifiesSha256;
using qel::test::SslCtxPtr;

const Cert& root() {
  // Built once on first use and shared by every test. It uses sharedRsa(3), a key apart from those
  // of the certificates it issues.
  static const Cert cert = CertBuilder().subject("/CN=Token Root").ca().key(Key::sharedRsa(3)).build();
  return cert;
}

Cert serverCert(const Key& key, const char* name) {
  // Each server certificate has serial 7 and is issued by root(), so a client trusting root()
  // accepts it.
  return CertBuilder().subject(std::string("/CN=") + name).issuedBy(root()).key(key).serial(7).build();
}

// An extra reference that the test owns, as a TLS context or another holder would take.
PKeyPtr hold(EVP_PKEY* key) {
  // The up_ref balances the PKeyPtr's later release, so the session's own reference survives. A
  // null key passes through as an empty pointer.
  if (key != nullptr) {
    EVP_PKEY_up_ref(key);
  }
  return PKeyPtr(key);
}

class TokenKey : public qel::test::FakeTokenTest {};

TEST_F(TokenKey, TlsHandshakesSignOnTheToken) {
  struct Case {
    const char* what;
    Key key;
    int version;
    const char* versionText;
    const char* privateOp;
  };
  const Case cases[] = {
      {"RSA, TLS 1.2", Key::sharedRsa(0), TLS1_2_VERSION, "TLSv1.2", "RsaPrivateEncrypt"},
      {"RSA, TLS 1.0", Key::sharedRsa(0), TLS1_VERSION, "TLSv1", "RsaPrivateEncrypt"},
      {"P-256, TLS 1.2", Key::sharedEc(0), TLS1_2_VERSION, "TLSv1.2", "SignHash"},
      {"P-256, TLS 1.0", Key::sharedEc(0), TLS1_VERSION, "TLSv1", "SignHash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTokenSession token;
    const Cert cert = serverCert(c.key, "server");
    token.token().add(0, cert);
    // hold gives the test its own reference while the server context uses the key.
    const PKeyPtr key = hold(token.session().GetSigningKey(0));
    ASSERT_NE(key, nullptr);
    const SslCtxPtr server = qel::test::tokenServerContext(cert, key.get());
    const SslCtxPtr client = qel::test::verifyingClientContext(c.version, root());
    ASSERT_TRUE(server && client);
    qel::test::HandshakeInfo info;
    EXPECT_TRUE(qel::test::runHandshake(client.get(), server.get(), &info)) << qel::test::takeOpenSslErrors();
    EXPECT_EQ(info.version, c.versionText);
    // One handshake makes exactly one private operation on the token, always on certificate 0:
    // RsaPrivateEncrypt for RSA and SignHash for P-256, in both TLS versions.
    const std::vector<FakeToken::PrivateOp> ops = token.token().privateOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].name, c.privateOp);
    EXPECT_EQ(ops[0].certNr, 0);
  }
}

TEST_F(TokenKey, EachKeyObjectSignsWithItsOwnNumber) {
  const Cert first = serverCert(Key::sharedRsa(1), "first");
  const Cert second = serverCert(Key::sharedEc(1), "second");
  token_->add(0, first);
  token_->add(1, second);

  // A second call for the same number returns the same cached pointer, while number 1 gives a
  // distinct object.
  EVP_PKEY* cached = session_->GetSigningKey(0);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(session_->GetSigningKey(0), cached);
  const PKeyPtr key0 = hold(cached);
  const PKeyPtr key1 = hold(session_->GetSigningKey(1));
  ASSERT_NE(key1, nullptr);
  EXPECT_NE(key1.get(), key0.get());

  // The older object keeps signing with number 0 after the interface moved on to 1.
  const std::string data = "to be signed";
  EXPECT_TRUE(verifiesSha256(first, data, signSha256(key0.get(), data)));
  EXPECT_TRUE(verifiesSha256(second, data, signSha256(key1.get(), data)));
  // The ops follow call order: key0's signature first with number 0, then key1's with number 1.
  const std::vector<FakeToken::PrivateOp> ops = token_->privateOps();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].certNr, 0);
  EXPECT_EQ(ops[1].certNr, 1);
}

TEST_F(TokenKey, KeyThatOutlivesItsInterfaceFailsCleanly) {
  for (const Key& k : {Key::sharedRsa(0), Key::sharedEc(0)}) {
    auto token = std::make_unique<FakeTokenSession>();
    const Cert cert = serverCert(k, "gone");
    token->token().add(0, cert);
    const PKeyPtr key = hold(token->session().GetSigningKey(0));
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(verifiesSha256(cert, "x", signSha256(key.get(), "x")));
    // Destroying the session leaves the held key alive but without its token, so signing returns
    // an empty string.
    token.reset();
    EXPECT_EQ(signSha256(key.get(), "x"), "");
  }
}

TEST_F(TokenKey, PublicKeySourceTable) {
  const Cert rsaCert = serverCert(Key::sharedRsa(0), "rsa");
  const Cert ecCert = serverCert(Key::sharedEc(0), "ec");
  struct Case {
    const char* what;
    Cert cert;
    bool delivers;
    int reportedType;
    std::string data;
    bool made;
  };
  const Case cases[] = {
      {"RSA from GetData", rsaCert, true, 0, "", true},
      {"EC from GetData", ecCert, true, 0, "", true},
      {"RSA from the certificate", rsaCert, false, 0, "", true},
      {"EC from the certificate", ecCert, false, 0, "", true},
      {"EC reported, RSA delivered", rsaCert, true, 2, "", false},
      {"RSA reported, EC delivered", ecCert, true, 1, "", false},
      {"EC reported, RSA certificate", rsaCert, false, 2, "", false},
      {"unknown key type", rsaCert, true, 3, "", false},
      {"undecodable public key", rsaCert, true, 0, std::string("\x30\x03\x02\x01\x01", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTokenSession token;
    // entries[4] sets what the fake token has for number 4: the certificate, whether it delivers
    // public data, the reported type (0 in the rows that succeed) and the data it delivers.
    token.token().entries[4] = {c.cert, c.delivers, c.reportedType, c.data};
    EVP_PKEY* key = token.session().GetSigningKey(4);
    EXPECT_EQ(key != nullptr, c.made);
    if (key != nullptr) {
      // A key that is made must carry exactly the certificate's public key, whether it came from
      // GetData or from the certificate.
      EXPECT_EQ(EVP_PKEY_eq(key, X509_get0_pubkey(c.cert.get())), 1);
    }
  }
  // A number the token does not know: no size, no key.
  EXPECT_EQ(session_->GetSigningKey(9), nullptr);
}

TEST_F(TokenKey, OnlyPaddingsTheTokenCanDoReachIt) {
  const Cert cert = serverCert(Key::sharedRsa(0), "rsa");
  token_->add(0, cert);
  EVP_PKEY* key = session_->GetSigningKey(0);
  ASSERT_NE(key, nullptr);

  // PSS is padded by OpenSSL and would reach the token as a raw operation: refused.
  EXPECT_EQ(signSha256(key, "data", RSA_PKCS1_PSS_PADDING), "");
  // The refused PSS request never reached the token: no operation is recorded.
  EXPECT_TRUE(token_->privateOps().empty());
  EXPECT_TRUE(verifiesSha256(cert, "data", signSha256(key, "data", RSA_PKCS1_PADDING)));

  struct Case {
    int padding;
    // tokenKind is the value the test expects in the recorded op's padding: 1 for PKCS#1 v1.5 and
    // 3 for OAEP.
    int tokenKind;
  };
  // OAEP is removed by OpenSSL after a raw decryption on the token.
  for (const Case c : {Case{RSA_PKCS1_PADDING, 1}, Case{RSA_PKCS1_OAEP_PADDING, 3}}) {
    SCOPED_TRACE(c.padding);
    const std::string secret = "session key";
    // Encryption uses only OpenSSL with the certificate's public key; only the decryption below
    // goes through the token key.
    const qel::mivera::EvpPkeyCtxPtr enc(EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr));
    unsigned char cipher[256];
    std::size_t cipherLen = sizeof cipher;
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(enc.get(), c.padding), 0);
    ASSERT_EQ(
        EVP_PKEY_encrypt(enc.get(), cipher, &cipherLen, reinterpret_cast<const unsigned char*>(secret.data()),
                         secret.size()),
        1);

    const qel::mivera::EvpPkeyCtxPtr dec(EVP_PKEY_CTX_new(key, nullptr));
    unsigned char plain[256];
    std::size_t plainLen = sizeof plain;
    ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(dec.get(), c.padding), 0);
    EXPECT_EQ(EVP_PKEY_decrypt(dec.get(), plain, &plainLen, cipher, cipherLen), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLen), secret);
    // back() is the decryption just made, since each loop pass adds one op.
    EXPECT_EQ(token_->privateOps().back().name, "RsaPrivateDecrypt");
    EXPECT_EQ(token_->privateOps().back().padding, c.tokenKind);
  }

  // With failPrivateOps set, the token's failure comes out as an empty signature.
  token_->failPrivateOps = true;
  EXPECT_EQ(signSha256(key, "data"), "");
}

}  // namespace
