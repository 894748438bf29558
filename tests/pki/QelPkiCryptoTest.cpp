#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"
#include "pki/QelPki.h"
#include "support/OpenSslCli.h"
#include "support/OpenSslTest.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Key;
using qel::test::runOpenSsl;
using qel::test::TempDir;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }

Bytes sha(const EVP_MD* md, const std::string& data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  return out;
}

// The DER DigestInfo of a digest.
Bytes digestInfo(const EVP_MD* md, const Bytes& digest) {
  const qel::mivera::OpenSslPtr<X509_SIG> sig(X509_SIG_new());
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(sig.get(), &algorithm, &value);
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size()));
  unsigned char* der = nullptr;
  const int length = i2d_X509_SIG(sig.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// A raw private-key signature of tbs (no digest applied) with the given RSA padding, or
// the ECDSA signature in DER.
Bytes rawSign(EVP_PKEY* key, const Bytes& tbs, int padding = RSA_PKCS1_PADDING, const EVP_MD* pssMd = nullptr) {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes sig(1024);
  std::size_t size = sig.size();
  EVP_PKEY_sign_init(ctx.get());
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    if (pssMd != nullptr) {
      EVP_PKEY_CTX_set_signature_md(ctx.get(), pssMd);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), EVP_MD_get_size(pssMd));
    }
  }
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &size, tbs.data(), tbs.size()), 1);
  sig.resize(size);
  return sig;
}

class QelPkiCrypto : public qel::test::OpenSslTest {};

TEST_F(QelPkiCrypto, VerifySignatureTable) {
  const Cert rsa = CertBuilder().subject("/CN=RSA").key(Key::sharedRsa(0)).build();
  const Cert ec = CertBuilder().subject("/CN=EC").key(Key::sharedEc(0)).build();
  const Bytes h256 = sha(EVP_sha256(), "message");
  const Bytes h1 = sha(EVP_sha1(), "message");
  const Bytes other256 = sha(EVP_sha256(), "other");
  const Bytes info256 = digestInfo(EVP_sha256(), h256);
  const Bytes overInfo256 = rawSign(rsa.key().get(), info256);
  const Bytes overInfo1 = rawSign(rsa.key().get(), digestInfo(EVP_sha1(), h1));
  Bytes md5sha1 = sha(EVP_md5(), "message");
  md5sha1.insert(md5sha1.end(), h1.begin(), h1.end());
  const Bytes overBare = rawSign(rsa.key().get(), md5sha1);
  const Bytes pss = rawSign(rsa.key().get(), h256, RSA_PKCS1_PSS_PADDING, EVP_sha256());
  Bytes shortSig = overInfo256;
  shortSig.pop_back();

  const Bytes ecDer = rawSign(ec.key().get(), h256);
  Bytes ecRaw(64);
  unsigned rawLength = 0;
  EcDsaSignConverter(ecDer.data(), static_cast<unsigned>(ecDer.size()), true)
      .getRawSignature(ecRaw.data(), &rawLength, 64, 32);
  ASSERT_EQ(rawLength, 64u);
  Bytes ecOdd = ecRaw;
  ecOdd.pop_back();

  PaddingParams pssParams;
  pssParams.SetHashId(PaddingParams::sha256);
  pssParams.SetPadding(PaddingParams::pss);
  PaddingParams derParams;
  derParams.SetDerSignature(true);

  struct Case {
    const char* what;
    const Cert* cert;
    Bytes sig;
    Bytes hash;
    const PaddingParams* params;
    int result;
    int err;
  };
  const Case cases[] = {
      {"PKCS#1 over a DigestInfo", &rsa, overInfo256, info256, nullptr, 1, 0},
      {"PKCS#1 over a bare digest", &rsa, overBare, md5sha1, nullptr, 1, 0},
      {"bare digest of another message", &rsa, overBare,
       [&] {
         Bytes b = md5sha1;
         b[0] ^= 1;
         return b;
       }(),
       nullptr, 0, 62},
      {"SHA-256 DigestInfo, bare SHA-256 given", &rsa, overInfo256, h256, nullptr, 0, 10002},
      {"SHA-256 DigestInfo, bare 20 bytes given", &rsa, overInfo256, h1, nullptr, 0, 10002},
      {"SHA-1 DigestInfo, bare SHA-1 given", &rsa, overInfo1, h1, nullptr, 0, 10001},
      {"PSS", &rsa, pss, h256, &pssParams, 1, 0},
      {"PSS, wrong hash", &rsa, pss, other256, &pssParams, 0, 62},
      {"PSS signature read as PKCS#1", &rsa, pss, h256, nullptr, 0, 65},
      {"a short signature", &rsa, shortSig, info256, nullptr, 0, 62},
      {"EC raw", &ec, ecRaw, h256, nullptr, 1, 0},
      {"EC DER", &ec, ecDer, h256, &derParams, 1, 0},
      {"EC, wrong hash", &ec, ecRaw, other256, nullptr, 0, 62},
      {"EC raw of odd length", &ec, ecOdd, h256, nullptr, 0, 66},
      {"EC DER that does not decode", &ec, ecRaw, h256, &derParams, 0, 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string der = c.cert->der();
    int err = -1;
    EXPECT_EQ(QelPkiVerifySignature(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size()),
                                    c.sig.data(), static_cast<int>(c.sig.size()), c.hash.data(),
                                    static_cast<int>(c.hash.size()), c.params, &err),
              c.result);
    EXPECT_EQ(err, c.err);
  }

  const std::string rsaDer = rsa.der();
  const auto* certDer = reinterpret_cast<const std::uint8_t*>(rsaDer.data());
  const int certLen = static_cast<int>(rsaDer.size());
  int err = 0;
  EXPECT_EQ(QelPkiVerifySignature(certDer, certLen, nullptr, 0, h256.data(), 32, nullptr, &err), 0);
  EXPECT_EQ(err, 56);
  EXPECT_EQ(QelPkiVerifySignature(certDer, 10, pss.data(), 256, h256.data(), 32, nullptr, &err), 0);
  EXPECT_EQ(err, 61);
  const Cert dsa = CertBuilder().subject("/CN=DSA").key(Key::dsa(1024)).build();
  const std::string dsaDer = dsa.der();
  EXPECT_EQ(QelPkiVerifySignature(reinterpret_cast<const std::uint8_t*>(dsaDer.data()), static_cast<int>(dsaDer.size()),
                                  pss.data(), 256, h256.data(), 32, nullptr, &err),
            0);
  EXPECT_EQ(err, 64);
}

// RFC 4231, test cases 1, 2 and 6.
TEST_F(QelPkiCrypto, HmacSha256HexMatchesRfc4231) {
  struct Case {
    std::string key;
    std::string text;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    char out[65];
    ASSERT_EQ(QelPkiHmacSha256Hex(reinterpret_cast<const std::uint8_t*>(c.key.data()), static_cast<int>(c.key.size()),
                                  c.text.c_str(), out, sizeof out),
              1);
    EXPECT_STREQ(out, c.mac);
  }
  char small[64];
  EXPECT_EQ(QelPkiHmacSha256Hex(reinterpret_cast<const std::uint8_t*>("k"), 1, "t", small, sizeof small), 0);
}

TEST_F(QelPkiCrypto, PemKeyFiles) {
  TempDir dir;
  const Key key = Key::sharedRsa(1);
  const std::string derText = key.privateDer();
  const Bytes der(derText.begin(), derText.end());
  const int derLength = static_cast<int>(der.size());
  const std::string path = dir.file("key.pem");

  EXPECT_EQ(QelPkiWritePemKeyFile(path.c_str(), nullptr, der.data(), derLength), 0);
  EXPECT_EQ(QelPkiWritePemKeyFile(path.c_str(), "", der.data(), derLength), 0);
  EXPECT_EQ(QelPkiWritePemKeyFile(path.c_str(), "secret", der.data(), 20), 0);
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);  // nothing written

  dir.write("key.pem", "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(QelPkiWritePemKeyFile(path.c_str(), "secret", der.data(), derLength), 1);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = TempDir::read(path);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,", 0), 0u)
      << pem;
  EXPECT_TRUE(runOpenSsl({"rsa", "-check", "-noout", "-in", path, "-passin", "pass:secret"}).ok());

  Bytes out(4096);
  int outLen = static_cast<int>(out.size());
  ASSERT_EQ(QelPkiReadPemKeyFile(path.c_str(), "secret", out.data(), &outLen), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), der);
  outLen = static_cast<int>(out.size());
  EXPECT_EQ(QelPkiReadPemKeyFile(path.c_str(), "wrong", out.data(), &outLen), 0);
  outLen = derLength - 1;
  EXPECT_EQ(QelPkiReadPemKeyFile(path.c_str(), "secret", out.data(), &outLen), 0);

  // PKCS#8 files and passwords up to the PEM reader's limit of 1023 characters.
  for (const std::size_t length : {std::size_t{1023}, std::size_t{1024}}) {
    const std::string password(length, 'p');
    const std::string file = dir.write("long.pem", key.privatePem(password));
    outLen = static_cast<int>(out.size());
    EXPECT_EQ(QelPkiReadPemKeyFile(file.c_str(), password.c_str(), out.data(), &outLen), length == 1023 ? 1 : 0);
  }
  const std::string ecFile = dir.write("ec.pem", Key::sharedEc(0).privatePem());
  outLen = static_cast<int>(out.size());
  EXPECT_EQ(QelPkiReadPemKeyFile(ecFile.c_str(), nullptr, out.data(), &outLen), 0);
  EXPECT_EQ(QelPkiReadPemKeyFile(dir.file("missing.pem").c_str(), "secret", out.data(), &outLen), 0);
}

// A key file is replaced whole: a write that fails (on a file size limit, which holds for
// root too) leaves the old file as it was and no temporary file beside it.
TEST_F(QelPkiCrypto, AFailedPemKeyWriteKeepsTheOldFile) {
  TempDir dir;
  unsigned char* derOut = nullptr;
  const int derLength = i2d_PrivateKey(Key::sharedRsa(1).get(), &derOut);
  const Bytes der(derOut, derOut + derLength);
  OPENSSL_free(derOut);
  const std::string path = dir.write("key.pem", "the old key");
  const int result = qel::test::runInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 10;
    }
    return QelPkiWritePemKeyFile(path.c_str(), "secret", der.data(), derLength) == 0 ? 0 : 11;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(TempDir::read(path), "the old key");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(QelPkiCrypto, RsaPublicKeyOperations) {
  const Cert rsa = CertBuilder().subject("/CN=RSA").key(Key::sharedRsa(0)).build();
  const Cert ec = CertBuilder().subject("/CN=EC").key(Key::sharedEc(0)).build();
  const std::string rsaDer = rsa.der();
  const std::string ecDer = ec.der();
  const auto* rsaCert = reinterpret_cast<const std::uint8_t*>(rsaDer.data());
  const auto* ecCert = reinterpret_cast<const std::uint8_t*>(ecDer.data());
  const int rsaLen = static_cast<int>(rsaDer.size());
  const int ecLen = static_cast<int>(ecDer.size());

  Bytes out(1024);
  int outLen = static_cast<int>(out.size());
  ASSERT_EQ(QelPkiGetRsaPublicKey(rsaCert, rsaLen, out.data(), &outLen), 1);
  unsigned char* expected = nullptr;
  const int expectedLen = i2d_PublicKey(rsa.key().get(), &expected);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), Bytes(expected, expected + expectedLen));
  OPENSSL_free(expected);
  outLen = static_cast<int>(out.size());
  EXPECT_EQ(QelPkiGetRsaPublicKey(ecCert, ecLen, out.data(), &outLen), 0);

  // Encrypt to the certificate, decrypt with the private key.
  const Bytes secret = bytes("premaster");
  int err = -1;
  outLen = static_cast<int>(out.size());
  ASSERT_EQ(QelPkiRsaPublicEncrypt(rsaCert, rsaLen, secret.data(), static_cast<int>(secret.size()), out.data(), &outLen,
                                   &err),
            1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(outLen, 256);
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa.key().get(), nullptr));
  Bytes plain(256);
  std::size_t plainLen = plain.size();
  EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLen, out.data(), static_cast<std::size_t>(outLen)), 1);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), secret);

  outLen = static_cast<int>(out.size());
  EXPECT_EQ(QelPkiRsaPublicEncrypt(ecCert, ecLen, secret.data(), 9, out.data(), &outLen, &err), 0);
  EXPECT_EQ(err, 54);
  EXPECT_EQ(outLen, 0);
  outLen = static_cast<int>(out.size());
  EXPECT_EQ(QelPkiRsaPublicEncrypt(rsaCert, 12, secret.data(), 9, out.data(), &outLen, &err), 0);
  EXPECT_EQ(err, 63);
  outLen = 255;  // no room for the cipher text
  EXPECT_EQ(QelPkiRsaPublicEncrypt(rsaCert, rsaLen, secret.data(), 9, out.data(), &outLen, &err), 0);
  EXPECT_EQ(outLen, 0);

  // Recover what the private key signed (PKCS#1 type 1).
  const Bytes signature = rawSign(rsa.key().get(), secret);
  outLen = static_cast<int>(out.size());
  ASSERT_EQ(QelPkiRsaPublicDecrypt(rsaCert, rsaLen, signature.data(), static_cast<int>(signature.size()), out.data(),
                                   &outLen),
            1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), secret);
  outLen = 4;  // out holds 4 bytes only
  EXPECT_EQ(QelPkiRsaPublicDecrypt(rsaCert, rsaLen, signature.data(), static_cast<int>(signature.size()), out.data(),
                                   &outLen),
            0);
  EXPECT_EQ(outLen, 0);
}

TEST_F(QelPkiCrypto, ProtectBufferRoundTrip) {
  const std::uint8_t key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  const std::string pin = "123456";
  std::uint8_t cipher[32];
  std::uint8_t plain[32];
  const int cipherLen =
      QelPkiProtectBuffer(reinterpret_cast<const std::uint8_t*>(pin.data()), static_cast<int>(pin.size()), cipher, key);
  ASSERT_EQ(cipherLen, 8);
  const int plainLen = QelPkiUnprotectBuffer(cipher, cipherLen, plain, key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), static_cast<std::size_t>(plainLen)), pin);
}

TEST_F(QelPkiCrypto, CertRequestFunctions) {
  EXPECT_EQ(QelPkiCertRequestAddSubjectEntry(nullptr, "CN", "x"), 0);
  EXPECT_EQ(QelPkiCertRequestAddExtension(nullptr, 83, "critical,digitalSignature"), 0);
  EXPECT_EQ(QelPkiCertRequestSetVersion(nullptr, 0), 0);
  EXPECT_EQ(QelPkiCertRequestBuild(nullptr, 0, nullptr), 0);
  EXPECT_EQ(QelPkiCertRequestIssueCertificate(nullptr, 0, nullptr, 1, 1), 0);
  EXPECT_EQ(QelPkiCertRequestOutput(nullptr, 1, nullptr, nullptr), 0);
  EXPECT_EQ(QelPkiCertRequestGetResult(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QelPkiCertRequestWritePemFile(nullptr, "x.pem"), 0);
  QelPkiCertRequestFree(nullptr);

  CertRequest* request = QelPkiCertRequestNew();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(QelPkiCertRequestAddSubjectEntry(request, "CN", "API"), 1);
  EXPECT_EQ(QelPkiCertRequestSetVersion(request, 0), 1);
  std::uint8_t buffer[16];
  int length = sizeof buffer;
  EXPECT_EQ(QelPkiCertRequestGetResult(request, buffer, &length), 0);
  QelPkiCertRequestFree(request);
}

}  // namespace
