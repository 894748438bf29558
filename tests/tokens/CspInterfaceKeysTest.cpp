// The CSP interface's key operations through CNG and CryptoAPI, checked with OpenSSL:
// signatures verify (which proves the byte order), decryption returns the plaintext, public
// keys equal OpenSSL's encodings, and imports land in the key storage as the store expects.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "support/Eventually.h"
#include "tokens/CspFixture.h"
#include "wincrypt/SystemLibraries.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {
namespace {

namespace w = qel::wincrypt;
using Bytes = std::vector<std::uint8_t>;

// Shorter names for the error codes the failure cases expect in err.
constexpr int keyOperationFailed = qel::pki::errKeyOperation;
constexpr int badParameter = qel::pki::errBadParameter;

// n bytes from OpenSSL's generator, used as hashes and secrets so each run signs and encrypts new
// input.
Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// The message a PKCS#1 v1.5 signature was made over, recovered with the public key; empty
// when it does not verify.
Bytes recovered(const Key& key, const Bytes& signature) {
  // Undoes a PKCS#1 v1.5 private-key operation with the public key; the 1024-byte buffer is cut to
  // the recovered length, and any failed step gives the empty result.
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  Bytes out(1024);
  std::size_t length = out.size();
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(), signature.size()) != 1) {
    return {};
  }
  out.resize(length);
  return out;
}

// A DigestInfo of a hash of the digest's size.
Bytes digestInfo(const EVP_MD* md, const Bytes& hash) {
  // The DER prefixes of SHA-1 and SHA-2 DigestInfos.
  static const Bytes sha1{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // Builds the 19-byte prefix of a SHA-2 DigestInfo from three bytes that differ per digest. With
  // the hash appended, SHA-256 gives 19 + 32 = 51 bytes, SHA-384 67 and SHA-512 83, and SHA-1's
  // 15-byte prefix gives 35, the lengths the CryptoAPI cases list; any digest but the three named
  // gets the last prefix.
  auto sha2 = [](std::uint8_t total, std::uint8_t id, std::uint8_t length) {
    return Bytes{0x30, total, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                 0x03, 0x04, 0x02, id,    0x05, 0x00, 0x04, length};
  };
  Bytes out = md == EVP_sha1()     ? sha1
              : md == EVP_sha256() ? sha2(0x31, 1, 32)
              : md == EVP_sha384() ? sha2(0x41, 2, 48)
                                   : sha2(0x51, 3, 64);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// OpenSSL's ECDSA check takes a DER signature and the hash as given, so a raw signature has to be
// converted first.
bool verifiesEcdsa(const Key& key, const Bytes& hash, const Bytes& der) {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), hash.data(), hash.size()) == 1;
}

Bytes asBytes(const std::string& der) { return Bytes(der.begin(), der.end()); }

// The PKCS#1 RSAPublicKey of an RSA key.
Bytes pkcs1PublicDer(const Key& key) {
  unsigned char* der = nullptr;
  // i2d_PublicKey allocates the encoding, for an RSA key the PKCS#1 RSAPublicKey; it is copied out
  // and freed with OPENSSL_free.
  const int length = i2d_PublicKey(key.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

class CspKeys : public CspFixture {
 protected:
  // A session over a store with one certificate of the key, its key with the provider.
  QelPkiSession& openWith(const Key& key, TestCertStore::Provider provider) {
    // Certificate and key go into the store under one name, the key with the chosen provider; the
    // session runs in service mode.
    store_.add("server.der", leaf("/CN=server", 1, key).build(), "server", provider);
    return open(cspBlock(CspInterface::modeService));
  }

  // Signs through the slot; the signature, or nothing with *err set.
  std::optional<Bytes> sign(const Bytes& input, const PaddingParams* params, int* err, bool raw = false,
                            int capacity = 1024) {
    // A negative capacity gives an empty buffer while length still passes it on unchanged; raw
    // takes RsaPrivateEncrypt, which has no padding parameters, otherwise SignHash gets params.
    Bytes out(static_cast<std::size_t>(std::max(capacity, 0)));
    int length = capacity;
    const int done = raw ? session_->RsaPrivateEncrypt(0, input.data(), static_cast<int>(input.size()), out.data(),
                                                       &length, err)
                         : session_->SignHash(0, input.data(), static_cast<int>(input.size()), params, out.data(),
                                              &length, err);
    // A 0 return means failure, with the reason left in *err.
    if (done == 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }

  // Counts calls into the CNG and CryptoAPI functions, records the last signed hash and injects
  // failures into them.
  WinCryptControl control_;
};

// The interface picks the CryptoAPI algorithm from the input length and, for a DigestInfo, hands
// over the hash alone with flags 0, while a bare hash goes with flags 1. For example, 51 bytes are
// a SHA-256 DigestInfo: the provider gets CALG_SHA_256, flags 0 and the 32-byte hash.
TEST_F(CspKeys, CryptoApiSignsWhatTheInputLengthSays) {
  const Key key = Key::sharedRsa(0);
  openWith(key, TestCertStore::Provider::capi);
  // Confirms the key is a CryptoAPI key, so the cases run that path.
  ASSERT_EQ(csp().isCngKey(), false);
  struct Case {
    int length;
    const EVP_MD* digest;  // the DigestInfo's, or null for a bare hash
    w::ALG_ID algorithm;
    unsigned flags;
  };
  const Case cases[] = {
      {16, nullptr, w::CALG_MD5, 1},           {20, nullptr, w::CALG_SHA1, 1},
      {32, nullptr, w::CALG_SHA_256, 1},       {35, EVP_sha1(), w::CALG_SHA1, 0},
      {36, nullptr, w::CALG_SSL3_SHAMD5, 1},   {48, nullptr, w::CALG_SHA_384, 1},
      {51, EVP_sha256(), w::CALG_SHA_256, 0},  {64, nullptr, w::CALG_SHA_512, 1},
      {67, EVP_sha384(), w::CALG_SHA_384, 0},  {83, EVP_sha512(), w::CALG_SHA_512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The hash is the digest's size for a DigestInfo case and the whole length otherwise.
    const Bytes hash = randomBytes(c.digest != nullptr ? static_cast<std::size_t>(EVP_MD_get_size(c.digest))
                                                       : static_cast<std::size_t>(c.length));
    const Bytes input = c.digest != nullptr ? digestInfo(c.digest, hash) : hash;
    // Holds the table to its lengths: the input built must have the length the case names.
    ASSERT_EQ(input.size(), static_cast<std::size_t>(c.length));
    int err = 0;
    const std::optional<Bytes> signature = sign(input, nullptr, &err, true);
    ASSERT_TRUE(signature.has_value());
    // The signature still covers the whole input, DigestInfo included.
    EXPECT_EQ(recovered(key, *signature), input);
    // The provider got the hash alone, with the algorithm the length stands for.
    EXPECT_EQ(control_.lastSignedHash(),
              std::to_string(c.algorithm) + ":" + std::to_string(c.flags) + ":" + bytesToHex(hash.data(), hash.size()));
  }
  int err = 0;
  // 28 bytes match no length in the table, so the call fails and logs.
  EXPECT_FALSE(sign(randomBytes(28), nullptr, &err, true).has_value());
  EXPECT_TRUE(logged("CSP: RsaPrivatEncrypt: wrong Hash len !"));
  // SignHash goes the same way, without its parameters.
  const Bytes hash = randomBytes(32);
  const std::optional<Bytes> viaSignHash = sign(hash, nullptr, &err);
  ASSERT_TRUE(viaSignHash.has_value());
  EXPECT_EQ(recovered(key, *viaSignHash), hash);
}

// The first CryptSignHashA fails with NTE_BAD_FLAGS, so the interface signs again; that signature
// recovers to a SHA-256 DigestInfo of the hash, the digest chosen by its 32 bytes.
TEST_F(CspKeys, CryptoApiWithoutTheNoHashOidFlagSignsTheDigestInfo) {
  const Key key = Key::sharedRsa(0);
  openWith(key, TestCertStore::Provider::capi);
  control_.injectFault("CryptSignHashA", w::NTE_BAD_FLAGS);
  const Bytes hash = randomBytes(32);
  int err = 0;
  const std::optional<Bytes> signature = sign(hash, nullptr, &err, true);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(control_.calls("CryptSignHashA"), 2U);
  EXPECT_EQ(recovered(key, *signature), digestInfo(EVP_sha256(), hash));
  EXPECT_TRUE(logged("CSP: RsaPrivatEncrypt: CryptSignHash does not support CRYPT_NOHASHOID flag"));

  // Another failure is the end.
  control_.injectFault("CryptSignHashA", w::NTE_BAD_KEY, 2);
  EXPECT_FALSE(sign(hash, nullptr, &err, true).has_value());
  EXPECT_TRUE(logged("CSP: RsaPrivatEncrypt: Could not sign the hash! (err=0x80090003)"));
}

// This key's signature is 256 bytes: room for 255 fails and leaves every byte from index 255
// untouched, while room for 256 succeeds with length 256, through both providers.
TEST_F(CspKeys, SignaturesNeverPassTheCallersCapacity) {
  for (const TestCertStore::Provider provider : {TestCertStore::Provider::capi, TestCertStore::Provider::cng}) {
    SCOPED_TRACE(provider == TestCertStore::Provider::cng ? "CNG" : "CryptoAPI");
    // Clears the previous provider's certificate so only this one's is in the store.
    std::filesystem::remove_all(store_.storeDirectory());
    openWith(Key::sharedRsa(0), provider);
    int err = 0;
    Bytes out(512, 0xEE);
    int length = 255;
    const Bytes input = randomBytes(32);
    EXPECT_EQ(session_->RsaPrivateEncrypt(0, input.data(), 32, out.data(), &length, &err), 0);
    EXPECT_TRUE(std::all_of(out.begin() + 255, out.end(), [](std::uint8_t b) { return b == 0xEE; }));
    length = 256;
    EXPECT_EQ(session_->RsaPrivateEncrypt(0, input.data(), 32, out.data(), &length, &err), 1);
    EXPECT_EQ(length, 256);
  }
}

TEST_F(CspKeys, CngRsaSignatures) {
  const Key key = Key::sharedRsa(0);
  openWith(key, TestCertStore::Provider::cng);
  ASSERT_TRUE(csp().isCngKey());
  // Starts at -1 so the checks prove a success writes 0.
  int err = -1;
  // PKCS#1 over what it is given (a DigestInfo here), raw or through SignHash.
  const Bytes info = digestInfo(EVP_sha256(), randomBytes(32));
  // CNG pads the given bytes with PKCS#1 as they are, so the DigestInfo comes back whole both
  // ways.
  for (const bool raw : {true, false}) {
    const std::optional<Bytes> signature = sign(info, nullptr, &err, raw);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(err, 0);
    EXPECT_EQ(recovered(key, *signature), info);
  }
  // PSS by the parameters' hash.
  PaddingParams pss;
  pss.SetHashId(PaddingParams::sha256);
  pss.SetPadding(PaddingParams::pss);
  const Bytes hash = randomBytes(32);
  // With PSS parameters for SHA-256 the 32-byte hash is signed with PSS; OpenSSL checks it with
  // the same digest and the salt length the parameters report.
  const std::optional<Bytes> signature = sign(hash, &pss, &err);
  ASSERT_TRUE(signature.has_value());
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), pss.GetSaltLength());
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature->data(), signature->size(), hash.data(), hash.size()), 1);

  // A hash that is not the digest's size never reaches the provider.
  const unsigned before = control_.calls("NCryptSignHash");
  EXPECT_FALSE(sign(randomBytes(20), &pss, &err).has_value());
  EXPECT_EQ(err, badParameter);
  EXPECT_EQ(control_.calls("NCryptSignHash"), before);
}

// On an EC key CNG signs raw by default and in DER when the parameters ask; raw RSA private
// encryption is refused.
TEST_F(CspKeys, CngEcdsaSignatures) {
  const Key key = Key::sharedEc(0);
  openWith(key, TestCertStore::Provider::cng);
  const Bytes hash = randomBytes(32);
  int err = -1;
  const std::optional<Bytes> raw = sign(hash, nullptr, &err);
  ASSERT_TRUE(raw.has_value());
  // 64 raw bytes, which ecdsaRawToDer has to turn into DER before OpenSSL can check them.
  EXPECT_EQ(raw->size(), 64U);
  EXPECT_TRUE(verifiesEcdsa(key, hash, asBytes(ecdsaRawToDer(std::string(raw->begin(), raw->end())))));

  PaddingParams der;
  // With DER requested the signature comes back encoded, starting with the SEQUENCE tag 0x30.
  der.SetDerSignature(true);
  const std::optional<Bytes> encoded = sign(hash, &der, &err);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->front(), 0x30);
  EXPECT_TRUE(verifiesEcdsa(key, hash, *encoded));

  // A DER signature that does not fit fails; it is not answered raw.
  EXPECT_FALSE(sign(hash, &der, &err, false, 64).has_value());
  EXPECT_EQ(err, qel::pki::errBufferTooSmall);
  EXPECT_TRUE(logged("CNG: EcDsaSignConverter getSignature failed"));

  // Raw RSA private encryption is for RSA keys.
  EXPECT_FALSE(sign(hash, nullptr, &err, true).has_value());
  EXPECT_TRUE(logged("CNG: RsaPrivatEncrypt: only RSA is supported."));
}

// Each NCryptSignHash status gives its own log line, but err is keyOperationFailed for all of
// them.
TEST_F(CspKeys, CngSigningFailures) {
  openWith(Key::sharedRsa(0), TestCertStore::Provider::cng);
  struct Case {
    w::DWORD status;
    const char* line;
  };
  const Case cases[] = {
      {w::NTE_SILENT_CONTEXT, "CNG: SignHash failed, due to silent flag"},
      {w::scard::eCancelled, "CNG: SignHash failed (NCryptSignHash cancelled, status=0x80100002)"},
      {w::scard::eTimeout, "CNG: SignHash failed (NCryptSignHash timeout, status=0x8010000a)"},
      {w::scard::wCancelledByUser, "CNG: SignHash failed (NCryptSignHash cancelled by user, status=0x8010006e)"},
      {w::NTE_BAD_KEY, "CNG: SignHash failed (NCryptSignHash status=0x80090003)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    control_.injectFault("NCryptSignHash", c.status);
    int err = 0;
    // 51 bytes, the size of a SHA-256 DigestInfo.
    EXPECT_FALSE(sign(randomBytes(51), nullptr, &err).has_value());
    EXPECT_EQ(err, keyOperationFailed);
    EXPECT_TRUE(logged(c.line));
  }
}

// Every call that fails says why in the session's message and leaves the length it was
// given at 0, whichever step it failed at.
TEST_F(CspKeys, EveryFailingCallSaysWhy) {
  using Provider = TestCertStore::Provider;
  PaddingParams none;
  none.SetPadding(PaddingParams::none);
  const Bytes input(32, 7);
  // length is what the call left in its length argument, or -1 for UpdateData, which has none.
  struct Outcome {
    int result;
    int length;
  };
  struct Case {
    const char* what;
    Provider provider;
    std::function<Outcome(QelPkiSession&)> call;
    const char* message;
  };
  // Each helper returns a call to run on the session later; the inner lambdas copy what they
  // capture, so they outlive the helper's call.
  const auto signing = [&](int inputLength, int capacity) {
    return [=](QelPkiSession& s) {
      Bytes out(1024);
      int length = capacity;
      int err = 0;
      return Outcome{s.SignHash(0, input.data(), inputLength, nullptr, out.data(), &length, &err), length};
    };
  };
  // The failure is injected just before signing, after the session has opened.
  const auto faulty = [&](const char* function, w::DWORD status) {
    return [=, this](QelPkiSession& s) {
      control_.injectFault(function, status);
      return signing(32, 1024)(s);
    };
  };
  const auto decrypting = [&](const PaddingParams* params) {
    return [=](QelPkiSession& s) {
      const Bytes block(256, 1);
      Bytes out(512);
      int length = 512;
      int err = 0;
      return Outcome{s.RsaPrivateDecrypt(0, block.data(), 256, params, out.data(), &length, &err), length};
    };
  };
  const auto info = [](int id, int room) {
    return [=](QelPkiSession& s) {
      int value = 0;
      int length = room;
      return Outcome{s.GetInfo(id, 0, &value, &length), length};
    };
  };
  const auto publicKey = [](int type, int room) {
    return [=](QelPkiSession& s) {
      Bytes out(1024);
      int length = room;
      int err = 0;
      return Outcome{s.GetData(type, 0, out.data(), &length, &err), length};
    };
  };
  const auto certificate = [](int room) {
    return [=](QelPkiSession& s) {
      Bytes out(8192);
      int length = room;
      return Outcome{s.GetCert(0, out.data(), &length), length};
    };
  };
  // The issuer asked for is the fixture's ca(), which the stores are expected not to hold.
  const auto issuer = [&](int room) {
    return [=, this](QelPkiSession& s) {
      const std::string der = ca().der();
      Bytes out(8192);
      int length = room;
      return Outcome{s.GetIssuerCert(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size()),
                                     out.data(), &length),
                     length};
    };
  };
  const auto update = [](int type, Bytes data) {
    return [=](QelPkiSession& s) {
      int err = 0;
      return Outcome{s.UpdateData(type, 0, data.data(), static_cast<int>(data.size()), &err), -1};
    };
  };
  // Deletes the certificate's key for both providers, then waits until the store's watch reports
  // no card before making the call.
  const auto withoutKey = [&](std::function<Outcome(QelPkiSession&)> call) {
    return [=, this](QelPkiSession& s) {
      std::filesystem::remove(store_.keyFile("server"));
      std::filesystem::remove(store_.keyFile("server", Provider::capi));
      // The store's watch chooses again; the certificate has no key any more.
      eventually([&] { return s.GetInterface()->IsCardPresent() == 0; });
      return call(s);
    };
  };
  const Case cases[] = {
      {"a hash of no length CryptoAPI knows", Provider::capi, signing(28, 1024), "CSP: Invalid parameter!"},
      {"a signature that does not fit", Provider::capi, signing(32, 100), "CSP: Buffer too small!"},
      {"a signature that does not fit, CNG", Provider::cng, signing(32, 100), "CSP: Buffer too small!"},
      {"CNG refuses to sign", Provider::cng, faulty("NCryptSignHash", w::NTE_BAD_KEY),
       "CSP: The key operation failed! (0x80090003)"},
      {"CryptoAPI refuses to sign", Provider::capi, faulty("CryptSignHashA", w::NTE_BAD_KEY),
       "CSP: The key operation failed! (0x80090003)"},
      {"no key any more", Provider::cng, withoutKey(signing(32, 1024)), "CSP: Private Key not found!"},
      {"decryption without padding through CryptoAPI", Provider::capi, decrypting(&none),
       "CSP: Decrypt not supported!"},
      {"decryption of no ciphertext", Provider::cng, decrypting(nullptr), "CSP: The key operation failed! (0x"},
      {"a key query without room for the answer", Provider::cng, info(100, 3), "CSP: Invalid parameter!"},
      {"a key query of no known kind", Provider::cng, info(4, 4), "CSP: Not supported!"},
      {"a public key that does not fit", Provider::cng, publicKey(2, 10), "CSP: Buffer too small!"},
      {"data of no known type", Provider::cng, publicKey(3, 1024), "CSP: Not supported!"},
      {"a certificate that does not fit", Provider::cng, certificate(10), "CSP: Certificate to long!"},
      {"an issuer the stores do not have", Provider::cng, issuer(8192), "CSP: Certificate could not be found!"},
      {"an import of no known type", Provider::cng, update(3, Bytes(10, 1)), "CSP: Not supported!"},
      {"a key import of no key", Provider::cng, update(4, Bytes(10, 1)), "CSP: Not supported!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous session is closed before its store and keys are deleted, so every case starts
    // from an empty store.
    session_.reset();
    std::filesystem::remove_all(store_.storeDirectory());
    std::filesystem::remove_all(store_.keyRoot());
    QelPkiSession& session = openWith(Key::sharedRsa(0), c.provider);
    // Clears any text left from opening, so the message checked comes from this call.
    session.SetErrorText(0, "", nullptr);
    const Outcome outcome = c.call(session);
    // Failures injected by this case end here, before the next case opens.
    control_.reset();
    EXPECT_EQ(outcome.result, 0);
    // rfind at position 0 checks that the text starts with the message, so "(0x" matches any
    // status code.
    EXPECT_EQ(std::string(session.GetErrorText()).rfind(c.message, 0), 0u) << session.GetErrorText();
    if (outcome.length != -1) {
      EXPECT_EQ(outcome.length, 0);
    }
  }
}

// Decrypts ciphertext OpenSSL made with the public key, through each provider with and without
// padding.
TEST_F(CspKeys, Decryption) {
  const Key key = Key::sharedRsa(0);
  const Bytes secret = randomBytes(48);
  const auto encrypt = [&](int padding) {
    const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Without padding the plaintext is the full 256-byte block, 208 zero bytes then the 48-byte
    // secret; with PKCS#1 the secret alone goes in.
    Bytes input = padding == RSA_NO_PADDING ? Bytes(256 - secret.size(), 0) : Bytes();
    input.insert(input.end(), secret.begin(), secret.end());
    Bytes out(256);
    std::size_t length = out.size();
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    EVP_PKEY_encrypt(ctx.get(), out.data(), &length, input.data(), input.size());
    return out;
  };
  PaddingParams none;
  none.SetPadding(PaddingParams::none);
  struct Case {
    const char* what;
    TestCertStore::Provider provider;
    int padding;
    const PaddingParams* params;
    bool works;
  };
  const Case cases[] = {
      {"CNG, PKCS#1", TestCertStore::Provider::cng, RSA_PKCS1_PADDING, nullptr, true},
      {"CNG, no padding", TestCertStore::Provider::cng, RSA_NO_PADDING, &none, true},
      {"CryptoAPI, PKCS#1", TestCertStore::Provider::capi, RSA_PKCS1_PADDING, nullptr, true},
      {"CryptoAPI, no padding", TestCertStore::Provider::capi, RSA_NO_PADDING, &none, false},
  };
  // CryptoAPI refuses decryption without padding and logs it; the other three cases return the
  // secret.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(store_.storeDirectory());
    openWith(key, c.provider);
    const Bytes ciphertext = encrypt(c.padding);
    Bytes out(512);
    int length = static_cast<int>(out.size());
    int err = 0;
    ASSERT_EQ(session_->RsaPrivateDecrypt(0, ciphertext.data(), static_cast<int>(ciphertext.size()), c.params,
                                          out.data(), &length, &err),
              c.works ? 1 : 0);
    if (c.works) {
      // Without padding the whole block comes back, the secret at its end.
      ASSERT_GE(length, static_cast<int>(secret.size()));
      EXPECT_EQ(Bytes(out.begin() + length - static_cast<int>(secret.size()), out.begin() + length), secret);
      EXPECT_EQ(length, c.params != nullptr ? 256 : static_cast<int>(secret.size()));
    }
  }
  EXPECT_TRUE(logged("CSP: RsaPrivateDecrypt without padding is not supported"));
  // CryptoAPI's working buffer takes 2048 bytes.
  const Bytes longInput(2049, 1);
  Bytes out(4096);
  int length = static_cast<int>(out.size());
  int err = 0;
  // session_ is still the CryptoAPI session of the last case, so this call goes to CryptoAPI.
  EXPECT_EQ(session_->RsaPrivateDecrypt(0, longInput.data(), static_cast<int>(longInput.size()), nullptr, out.data(),
                                        &length, &err),
            0);
}

TEST_F(CspKeys, PublicKeysAreOpenSslsEncodings) {
  struct Case {
    const char* what;
    Key key;
    TestCertStore::Provider provider;
  };
  const Case cases[] = {
      {"RSA through CNG", Key::sharedRsa(0), TestCertStore::Provider::cng},
      {"RSA through CryptoAPI", Key::sharedRsa(1), TestCertStore::Provider::capi},
      {"P-256", Key::ec("P-256"), TestCertStore::Provider::cng},
      {"P-384", Key::ec("P-384"), TestCertStore::Provider::cng},
      {"P-521", Key::ec("P-521"), TestCertStore::Provider::cng},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(store_.storeDirectory());
    QelPkiSession& session = openWith(c.key, c.provider);
    // The base id chooses the encoding expected: PKCS#1 RSAPublicKey for RSA, the key's publicDer
    // for the EC curves.
    const bool rsa = EVP_PKEY_get_base_id(c.key.get()) == EVP_PKEY_RSA;
    const Bytes expected = rsa ? pkcs1PublicDer(c.key) : asBytes(c.key.publicDer());
    Bytes out(2048);
    int length = static_cast<int>(out.size());
    int err = 0;
    ASSERT_EQ(session.GetData(2, 0, out.data(), &length, &err), 1);
    out.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(out, expected);
    // One byte less than the encoding needs makes the call fail.
    length = static_cast<int>(expected.size()) - 1;
    EXPECT_EQ(session.GetData(2, 0, out.data(), &length, &err), 0);
    // The key object of the session carries the same key.
    EVP_PKEY* object = session.GetSigningKey(0);
    ASSERT_NE(object, nullptr);
    // EVP_PKEY_eq returns 1 only when the two keys match.
    EXPECT_EQ(EVP_PKEY_eq(object, c.key.get()), 1);
  }
}

// An imported key takes the number above the highest present: with QELHWKEY1 and QELHWKEY4 there
// the new key is QELHWKEY5, not the free 2, and the EC key after it QELHWKEY6.
TEST_F(CspKeys, ImportedKeysAreNumberedBehindTheHighest) {
  const Key key = Key::sharedRsa(2);
  const Cert cert = leaf("/CN=imported", 5, key).notAfter(std::chrono::hours(24 * 500)).build();
  store_.addKey("QELHWKEY1", Key::sharedRsa(0));
  store_.addKey("QELHWKEY4", Key::sharedRsa(1));
  store_.add("old.der", leaf("/CN=old", 4, Key::sharedRsa(0)).build(), "QELHWKEY1");
  QelPkiSession& session = open(cspBlock(CspInterface::modeService));
  // Before the import the only certificate, serial 4, is selected.
  ASSERT_EQ(selectedSerial(), 4);

  const Bytes keyDer = asBytes(key.privateDer());
  const std::string certDer = cert.der();
  int err = 0;
  ASSERT_EQ(session.UpdateData(4, 0, keyDer.data(), static_cast<int>(keyDer.size()), &err), 1);
  EXPECT_TRUE(logged("CNG: updatePrivateKey: using key name \"QELHWKEY5\""));
  const std::string keyFile = store_.keyFile("QELHWKEY5");
  struct stat info {};
  // The key file is readable and writable by its owner only, mode 0600.
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  ASSERT_EQ(session.UpdateData(1, 0, reinterpret_cast<const std::uint8_t*>(certDer.data()),
                               static_cast<int>(certDer.size()), &err),
            1);
  // The next GetCert chooses again and finds the new certificate with its key.
  EXPECT_EQ(selectedSerial(), 5);
  int value = 0;
  int length = 4;
  ASSERT_EQ(session.GetInfo(102, 0, &value, &length), 1);
  EXPECT_EQ(value, 1);
  const Bytes hash = digestInfo(EVP_sha256(), randomBytes(32));
  // raw signs the DigestInfo as given, so recovery must return it whole.
  const std::optional<Bytes> signature = sign(hash, nullptr, &err, true);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(recovered(key, *signature), hash);

  // An EC key goes the same way, numbered on.
  const Bytes ecDer = asBytes(Key::ec("P-384").privateDer());
  ASSERT_EQ(session.UpdateData(4, 0, ecDer.data(), static_cast<int>(ecDer.size()), &err), 1);
  EXPECT_TRUE(std::filesystem::exists(store_.keyFile("QELHWKEY6")));
}

// A system without the CNG library.
struct WithoutCng {
  WithoutCng() { qel::wincrypt::setLibraryFile("ncrypt.dll", "libqelncrypt-not-there.so"); }
  ~WithoutCng() { qel::wincrypt::setLibraryFile("ncrypt.dll", ""); }
};

// Without CNG the import goes through CryptoAPI: it logs with the CSP prefix, numbers the key
// after QELHWKEY0 as QELHWKEY1, and the session's key is not a CNG key.
TEST_F(CspKeys, CryptoApiImportWithoutCng) {
  const WithoutCng withoutCng;
  const Key key = Key::sharedRsa(2);
  const Cert cert = leaf("/CN=imported", 6, key).build();
  store_.addKey("QELHWKEY0", Key::sharedRsa(0), TestCertStore::Provider::capi);
  QelPkiSession& session = open(cspBlock(CspInterface::modeService));
  const Bytes keyDer = asBytes(key.privateDer());
  const std::string certDer = cert.der();
  int err = 0;
  ASSERT_EQ(session.UpdateData(4, 0, keyDer.data(), static_cast<int>(keyDer.size()), &err), 1);
  EXPECT_TRUE(logged("CSP: updatePrivateKey: using key name \"QELHWKEY1\""));
  ASSERT_EQ(session.UpdateData(1, 0, reinterpret_cast<const std::uint8_t*>(certDer.data()),
                               static_cast<int>(certDer.size()), &err),
            1);
  EXPECT_EQ(selectedSerial(), 6);
  EXPECT_EQ(csp().isCngKey(), false);
  // Per the CryptoAPI length table, 20 bytes signed raw are taken as a SHA-1 hash and recover as
  // themselves.
  const Bytes hash = randomBytes(20);
  const std::optional<Bytes> signature = sign(hash, nullptr, &err, true);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(recovered(key, *signature), hash);

  // Without CNG only RSA keys are taken.
  const Bytes ecDer = asBytes(Key::sharedEc(0).privateDer());
  EXPECT_EQ(session.UpdateData(4, 0, ecDer.data(), static_cast<int>(ecDer.size()), &err), 0);
  EXPECT_TRUE(logged("CSP: updatePrivateKey unknown key type (only RSA is supported)"));
}

// Neither smart-card nor user mode imports a certificate: the call returns 0 and the store
// directory stays empty.
TEST_F(CspKeys, ImportsOnlyIntoTheMachineStore) {
  const Cert cert = leaf("/CN=imported", 7).build();
  const std::string certDer = cert.der();
  for (const int mode : {CspInterface::modeSmartCard, CspInterface::modeUser}) {
    SCOPED_TRACE(mode);
    Mif block = cspBlock(mode);
    block.AddInt(CspInterface::recordProcessId, std::int32_t{-1});
    QelPkiSession& session = open(block);
    int err = 0;
    EXPECT_EQ(session.UpdateData(1, 0, reinterpret_cast<const std::uint8_t*>(certDer.data()),
                                 static_cast<int>(certDer.size()), &err),
              0);
    EXPECT_TRUE(std::filesystem::is_empty(store_.storeDirectory()));
  }
}

}  // namespace
}  // namespace qel::test
