/*
 * Tests the PKCS#11 interface's key operations against a SoftHSM2 token reached through the shim.
 * They cover PKCS#1, PSS and ECDSA signing, RSA private encryption and decryption, public key
 * export, writing and deleting keys and certificates, key generation, two sessions at once, and a
 * TLS handshake whose server key stays on the token. The Pkcs11Keys fixture fills the token
 * through SoftHsm::Access before any session opens; SetUp then opens and logs in a session and
 * looks up the numbers under which that session delivers each certificate. Tests that write check
 * the result twice: through the session, and through SoftHsm::Access after the session is closed.
 * The shim forces return codes for single PKCS#11 calls and counts calls, which shows whether a
 * refusal came before the token was asked or whether a login was repeated.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "support/FailureReport.h"
#include "support/TlsPair.h"
#include "tokens/Pkcs11Fixture.h"

namespace {

using qel::mivera::BignumPtr;
using qel::mivera::EvpPkeyCtxPtr;
using qel::mivera::EvpPkeyPtr;
using qel::mivera::OpenSslPtr;
using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::ecdsaRawToDer;
using qel::test::Key;
using qel::test::leafCert;
using qel::test::Pkcs11Test;
using qel::test::PkiTestManager;
using qel::test::rootCa;
using qel::test::SessionPtr;
using qel::test::sha256;
using qel::test::sha256DigestInfo;
using qel::test::SoftHsm;
using qel::test::StateLog;
using qel::test::subCa;
using qel::test::tokenCert;
using qel::test::tokenInfo;
using qel::test::tokenPublicKey;
using qel::test::tokenPublicKeyDer;

// First number of the CA range: numberOf searches 0 to 7 and caBase to caBase + 7, and keys
// without certificate follow the CA numbers (loneNumber_ is caBase + 2).
constexpr int caBase = QelPkiInterface::caNumberBase;

// Raw 20-byte SHA-1 digest. It is the input of the PSS SHA-1 case, and a hash of the wrong length
// for a PSS request that names SHA-256.
std::string sha1(const std::string& data) {
  unsigned char md[20];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Chooses which padding verifies sets on the context; ecdsa sets none.
enum class Form { pkcs1, pss, ecdsa };

// Whether sig signs input with key: PKCS#1 v1.5 over the bytes (a DigestInfo), PSS over a
// digest of md, or ECDSA (DER) over a digest.
bool verifies(EVP_PKEY* key, const std::string& input, const std::string& sig, Form form,
              const EVP_MD* md = EVP_sha256()) {
  // The smart pointer frees the context on every path; the raw pointer is what the OpenSSL calls
  // take.
  const EvpPkeyCtxPtr owned(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_CTX* ctx = owned.get();
  // The chain stops at the first failing step, and each padding step applies only to its own form.
  // For pkcs1 no digest is set, so the recovered block is compared with input bytes as they are (a
  // whole DigestInfo). For pss, md names the digest that input already is. For ecdsa, sig must be
  // DER.
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  (form != Form::pkcs1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0) &&
                  (form != Form::pss || (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                                         EVP_PKEY_CTX_set_signature_md(ctx, md) > 0)) &&
                  EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  // A failed verification leaves entries on OpenSSL's error queue; clearing them keeps a false
  // result here from leaving errors for later OpenSSL calls in the thread to find.
  ERR_clear_error();
  return ok;
}

// SignHash gets only the hash bytes; the id says which digest they are.
// SigningRefusedBeforeTheToken shows a 20-byte hash with the SHA-256 id refused with
// errBadParameter.
PaddingParams pss(int hashId) {
  PaddingParams params;
  params.SetHashId(hashId);
  params.SetPadding(PaddingParams::pss);
  return params;
}

// Asks for an ECDSA signature in DER rather than r | s, which is 64 bytes for the P-256 keys here.
PaddingParams derSignature() {
  PaddingParams params;
  params.SetDerSignature(true);
  return params;
}

// What one SignHash call gave back: its return value, the err it wrote and the signature, empty
// unless result is nonzero.
struct Signed {
  int result;
  int err;
  std::string signature;
};

// capacity sets both the buffer and the length passed in; BuffersOneByteShort passes less to force
// failures. err starts at -1 so a test can tell whether SignHash wrote it.
Signed sign(QelPkiSession& session, int number, const std::string& hash, const PaddingParams* params = nullptr,
            int capacity = 512) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity));
  int length = capacity;
  int err = -1;
  const int result = session.SignHash(number, reinterpret_cast<const std::uint8_t*>(hash.data()),
                                      static_cast<int>(hash.size()), params, out.data(), &length, &err);
  // The length SignHash wrote back cuts the buffer to the signature's size; a failed call gives an
  // empty string.
  return {result, err, result != 0 ? std::string(out.begin(), out.begin() + length) : std::string()};
}

// The number under which the session delivers this certificate, or -1.
int numberOf(QelPkiSession& session, const Cert& cert) {
  // tokenCert gives "" for a number the session does not hold, which never equals a certificate's
  // DER, so gaps are passed over. Only the first eight numbers of each range are searched.
  for (int base : {0, caBase}) {
    for (int n = base; n < base + 8; ++n) {
      if (tokenCert(session, n) == cert.der()) {
        return n;
      }
    }
  }
  return -1;
}

// UpdateData's err is dropped; only its return value reaches the tests. Empty data gives a length
// of 0, which NoDataDeletes uses to delete.
int update(QelPkiSession& session, int type, int number, const std::string& data) {
  int err = 0;
  return session.UpdateData(type, number, reinterpret_cast<const std::uint8_t*>(data.data()),
                            static_cast<int>(data.size()), &err);
}

// Builds the Mif parameter block for KeyGenerate: tag 1 holds the key type, tag 2 the bit count
// only when it is nonzero, tag 3 the curve only when it is not empty, then the end mark.
// keyBlock(keyTypeEc, 0, "prime256v1") therefore holds tags 1 and 3.
std::string keyBlock(int type, int bits, const std::string& curve) {
  Mif block;
  block.AddInt(1, static_cast<std::int32_t>(type));
  if (bits != 0) {
    block.AddInt(2, static_cast<std::int32_t>(bits));
  }
  if (!curve.empty()) {
    block.AddStr(3, curve);
  }
  block.AddEnd();
  return std::string(reinterpret_cast<const char*>(block.Data()), block.Length());
}

// Passes the block's bytes and size with 0 as the fourth argument; the return value is
// KeyGenerate's, and *err receives its error code.
int keyGenerate(QelPkiSession& session, int number, const std::string& block, int* err) {
  return session.KeyGenerate(number, reinterpret_cast<const std::uint8_t*>(block.data()),
                             static_cast<int>(block.size()), 0, err);
}

// An RSA private key of the given modulus size whose numbers are made up: it decodes but
// is no key to sign with.
std::string madeUpRsaKey(int modulusBytes) {
  // The modulus is modulusBytes bytes long, so BadInputKeepsWhatIsOnTheToken can choose the size
  // the size check sees.
  std::string n(static_cast<std::size_t>(modulusBytes), '\x5a');
  n[0] = '\xc1';
  const BignumPtr modulus(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), modulusBytes, nullptr));
  const BignumPtr small(BN_new());
  // Every component other than the modulus gets this same value, 65537, so the numbers do not form
  // a working key.
  BN_set_word(small.get(), 65537);
  const OpenSslPtr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  const char* names[] = {OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // Pushes the modulus, then the exponent, private exponent, both factors, both CRT exponents and
  // the coefficient, so fromdata is given a full key pair.
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get());
  for (const char* name : names) {
    OSSL_PARAM_BLD_push_BN(build.get(), name, small.get());
  }
  const OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  // Nothing checks the results of fromdata_init or fromdata; a failure leaves made null.
  EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get());
  const EvpPkeyPtr key(made);
  unsigned char* der = nullptr;
  // With no key the length is 0, so the function returns an empty string; the last check in
  // BadInputKeepsWhatIsOnTheToken expects a 1024-byte key to come back non-empty.
  const int length = key != nullptr ? i2d_PrivateKey(key.get(), &der) : 0;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(length, 0)));
  OPENSSL_free(der);
  return out;
}

// A token with an RSA and an EC end-entity certificate with their keys, the root CA with
// its key, the sub CA without one, and a key without certificate.
class Pkcs11Keys : public Pkcs11Test {
 protected:
  // The two leaves get serials 3 and 4 under the sub CA. The constructor fills the token through
  // Access before SetUp opens a session, and Access ends with the constructor's scope.
  Pkcs11Keys()
      : rsaLeaf_(leafCert(Key::sharedRsa(0), "rsa.example", 3)),
        ecLeaf_(leafCert(Key::sharedEc(0), "ec.example", 4)),
        lone_(Key::sharedEc(1)) {
    // Each key is added under the id of its certificate. The sub CA ("I") gets no key, and "K" is
    // a key with no certificate.
    SoftHsm::Access access;
    access.addCertificate("R", rootCa().der(), "root");
    access.addKey("R", rootCa().key());
    access.addCertificate("I", subCa().der(), "sub");
    access.addCertificate("E1", rsaLeaf_.der(), "rsa");
    access.addKey("E1", rsaLeaf_.key());
    access.addCertificate("E2", ecLeaf_.der(), "ec");
    access.addKey("E2", ecLeaf_.key());
    access.addKey("K", lone_);
  }

  // The numbers are looked up rather than assumed, since the token decides the order.
  void SetUp() override {
    session_ = openToken();
    rsa_ = numberOf(*session_, rsaLeaf_);
    ec_ = numberOf(*session_, ecLeaf_);
    root_ = numberOf(*session_, rootCa());
    sub_ = numberOf(*session_, subCa());
    // Numbered in the order the token lists them.
    ASSERT_EQ(rsa_ + ec_, 1);
    // With both found, end-entity numbers 0 and 1 sum to 1 in either order, and CA numbers caBase
    // and caBase + 1 sum to 2 * caBase + 1.
    ASSERT_EQ(root_ + sub_, 2 * caBase + 1);
  }

  Cert rsaLeaf_;
  Cert ecLeaf_;
  Key lone_;
  SessionPtr session_;
  int rsa_ = -1;
  int ec_ = -1;
  int root_ = -1;
  int sub_ = -1;
  const int loneNumber_ = caBase + 2;  // after the highest certificate number
};

// ---- Signing

TEST_F(Pkcs11Keys, SignaturesVerify) {
  // One case per signing form and key kind, each verified with OpenSSL against the key the token
  // holds.
  const std::string data = "signed on the token";
  const std::string hash = sha256(data);
  const PaddingParams pss256 = pss(PaddingParams::sha256);
  const PaddingParams pss1 = pss(PaddingParams::sha1);
  const PaddingParams der = derSignature();
  struct Case {
    const char* what;
    int number;
    std::string input;
    const PaddingParams* params;
    EVP_PKEY* key;
    Form form;
    const EVP_MD* md;
    bool raw;  // r | s
  };
  // The PKCS#1 case passes a whole DigestInfo, because the token pads only what it is given. The
  // PSS cases pass only the hash and name its digest in params. EC cases without params get r | s
  // back, and the DER case gets DER.
  const Case cases[] = {
      {"RSA PKCS#1", rsa_, sha256DigestInfo(hash), nullptr, rsaLeaf_.key().get(), Form::pkcs1, nullptr, false},
      {"RSA PSS SHA-256", rsa_, hash, &pss256, rsaLeaf_.key().get(), Form::pss, EVP_sha256(), false},
      {"RSA PSS SHA-1", rsa_, sha1(data), &pss1, rsaLeaf_.key().get(), Form::pss, EVP_sha1(), false},
      {"ECDSA r | s", ec_, hash, nullptr, ecLeaf_.key().get(), Form::ecdsa, nullptr, true},
      {"ECDSA DER", ec_, hash, &der, ecLeaf_.key().get(), Form::ecdsa, nullptr, false},
      {"a CA certificate's key", root_, hash, nullptr, rootCa().key().get(), Form::ecdsa, nullptr, true},
      {"a key without certificate", loneNumber_, hash, nullptr, lone_.get(), Form::ecdsa, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Signed s = sign(*session_, c.number, c.input, c.params);
    ASSERT_EQ(s.result, 1);
    EXPECT_EQ(s.err, 0);
    // For P-256, r | s is two 32-byte halves; ecdsaRawToDer turns them into the DER that verifies
    // needs.
    if (c.raw) {
      EXPECT_EQ(s.signature.size(), 64u);
    }
    EXPECT_TRUE(verifies(c.key, c.input, c.raw ? ecdsaRawToDer(s.signature) : s.signature, c.form, c.md));
  }
}

// RsaPrivateEncrypt gets a DigestInfo, and PKCS#1 verification against those same bytes shows the
// token added only the padding. The 256 bytes of room are one more than the 255 that
// BuffersOneByteShort shows to be too few.
TEST_F(Pkcs11Keys, RsaPrivateEncryptSignsTheInputAsItIs) {
  const std::string input = sha256DigestInfo(sha256("tls"));
  std::vector<std::uint8_t> out(256);
  int length = static_cast<int>(out.size());
  int err = -1;
  ASSERT_EQ(session_->RsaPrivateEncrypt(rsa_, reinterpret_cast<const std::uint8_t*>(input.data()),
                                        static_cast<int>(input.size()), out.data(), &length, &err),
            1);
  EXPECT_TRUE(verifies(rsaLeaf_.key().get(), input, std::string(out.begin(), out.begin() + length), Form::pkcs1));
}

// Each case clears the shim's call counts and then expects no C_SignInit, so the refusal came from
// the interface before the token was asked.
TEST_F(Pkcs11Keys, SigningRefusedBeforeTheToken) {
  const std::string hash = sha256("x");
  const PaddingParams pss256 = pss(PaddingParams::sha256);
  struct Case {
    const char* what;
    int number;
    std::string hash;
    const PaddingParams* params;
    int err;
    const char* errorText;
  };
  const Case cases[] = {
      {"PSS with a 20-byte hash for SHA-256", rsa_, sha1("x"), &pss256, qel::pki::errBadParameter, ""},
      {"no such number", 7, hash, nullptr, qel::pki::errKeyOperation, "PKCS#11: Certificate could not be found!"},
      {"a certificate without key", sub_, hash, nullptr, qel::pki::errKeyOperation, "PKCS#11: Private Key not found!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shim_.clearCalls();
    const Signed s = sign(*session_, c.number, c.hash, c.params);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.err, c.err);
    // An empty errorText means the case does not check the text.
    if (c.errorText[0] != '\0') {
      EXPECT_STREQ(session_->GetErrorText(), c.errorText);
    }
    EXPECT_EQ(shim_.count("C_SignInit"), 0);
  }
  int err = -1;
  // No output buffer and no length pointer: SignHash returns 0 and writes the log line checked
  // below.
  EXPECT_EQ(
      session_->SignHash(rsa_, reinterpret_cast<const std::uint8_t*>(hash.data()), 32, nullptr, nullptr, nullptr, &err),
      0);
  EXPECT_TRUE(PkiTestManager::logged("1: PKCS11: SignHash aOutLen is NULL!"));
}

// Every failing operation says why, whether the module, the token or its objects are
// missing: err, text, and no output.
TEST_F(Pkcs11Keys, FailingOperationsReportWhy) {
  using qel::test::FailureReport;
  // A module that cannot be initialised, as the errLibraryInit case below expects.
  SessionPtr noModule = open("/nonexistent/libnothing.so");
  // The token watch never runs for this session, so it has no token to open a PKCS#11 session on.
  SessionPtr noToken = open();  // the token watch has not run
  // Clears the error text first, so the report holds only what this IsEnterPin call set.
  // noPinNeeded starts at 1, so the check shows the call wrote 0.
  const auto isEnterPin = [](QelPkiSession& session) {
    session.SetErrorText(0, "", nullptr);
    int noPinNeeded = 1;
    FailureReport report;
    report.result = session.IsEnterPin(0, &noPinNeeded);
    report.text = session.GetErrorText();
    EXPECT_EQ(noPinNeeded, 0) << "a PIN may be needed";
    return report;
  };
  const auto unblockPin = [](QelPkiSession& session) {
    FailureReport report;
    report.err = 0;
    report.result = session.UnblockPin(0, "5678", "4321", &report.err);
    report.text = session.GetErrorText();
    return report;
  };
  // Removes every private key object directly on the token, without going through the session.
  const auto destroyKeys = [] {
    SoftHsm::Access access;
    for (const SoftHsm::Object& key : access.objects(CKO_PRIVATE_KEY)) {
      access.destroy(key.handle);
    }
  };
  // Each entry names the case, gives the action that returns a FailureReport, and gives the
  // expected err and error text.
  qel::test::expectReportedFailures({
      {"a PIN check without a module", [&] { return qel::test::checkPinReport(*noModule, 0, SoftHsm::userPin); },
       qel::pki::errLibraryInit, "PKCS#11: Init failure"},
      {"IsEnterPin without a module", [&] { return isEnterPin(*noModule); }, 0, "PKCS#11: Init failure"},
      {"a PIN check without a token", [&] { return qel::test::checkPinReport(*noToken, 0, SoftHsm::userPin); },
       qel::pki::errNoCardConnection, "PKCS#11: Cant open PKCS#11 Session!"},
      {"IsEnterPin without a token", [&] { return isEnterPin(*noToken); }, 0, "PKCS#11: Cant open PKCS#11 Session!"},
      {"signing without a token", [&] { return qel::test::signHashReport(*noToken, 0); }, qel::pki::errNoCardConnection,
       "PKCS#11: Cant open PKCS#11 Session!"},
      {"unblocking", [&] { return unblockPin(*session_); }, qel::pki::errNotSupported, "PKCS#11: Not supported!"},
      {"a certificate it does not hold", [&] { return qel::test::getCertReport(*session_, 7); }, 0,
       "PKCS#11: Certificate could not be found!"},
      {"deciphering with an EC key", [&] { return qel::test::rsaPrivateDecryptReport(*session_, ec_); },
       qel::pki::errKeyOperation, "PKCS#11: Private Key not found!"},
      {"the public key of a number it does not hold",
       [&] { return qel::test::getDataReport(*session_, QelPkiInterface::dataPublicKey, 7); }, 0,
       "PKCS#11: Private Key not found!"},
      {"a data type it does not know", [&] { return qel::test::getDataReport(*session_, 77, 0); },
       qel::pki::errNotSupported, "PKCS#11: Not supported!"},
      {"signing after the token's keys are gone",
       [&] {
         // The keys are destroyed only when this action runs, so actions that run before it still
         // find them.
         destroyKeys();
         return qel::test::signHashReport(*session_, rsa_);
       },
       qel::pki::errKeyOperation, "PKCS#11: Private Key not found!"},
      {"a certificate the token refuses to store, no key having one",
       [&] {
         // The certificate goes to number 5, where no key is, and the forced device error fails
         // its only object creation.
         shim_.force("C_CreateObject", CKR_DEVICE_ERROR);
         return qel::test::updateDataReport(*session_, QelPkiInterface::dataCertificate, 5, rsaLeaf_.der());
       },
       0, "PKCS#11: C_CreateObject (DEVICE ERROR) failed!"},
      {"an EC key whose public object the token refuses: no private object stays behind",
       [&] {
         // The case description has the token refuse the public object. The loop below checks that
         // no private key object with id C6 is left on the token.
         shim_.force("C_CreateObject", CKR_DEVICE_ERROR, 1, 1);
         const FailureReport report =
             qel::test::updateDataReport(*session_, QelPkiInterface::dataPrivateKey, 5, Key::sharedEc(2).privateDer());
         SoftHsm::Access access;
         for (const SoftHsm::Object& key : access.objects(CKO_PRIVATE_KEY)) {
           EXPECT_NE(key.id, "C6");
         }
         return report;
       },
       qel::pki::errKeyOperation, "PKCS#11: C_CreateObject (DEVICE ERROR) failed!"},
      {"signing after the token is pulled",
       [&] {
         // The watch runs after the slot change, so the interface notices the token is gone before
         // the signature is asked for.
         shim_.slotFlags(0, CKF_TOKEN_PRESENT);
         interface(*session_).watch();
         return qel::test::signHashReport(*session_, rsa_);
       },
       qel::pki::errKeyOperation, nullptr},
  });
}

// C_Sign is forced to answer CKR_USER_NOT_LOGGED_IN. After one refusal, one login with the cached
// PIN lets the retry succeed. After two refusals the retry is refused as well, and no second login
// follows.
TEST_F(Pkcs11Keys, LoginAgainWhenTheTokenAsksForIt) {
  const std::string input = sha256DigestInfo(sha256("again"));
  struct Case {
    const char* what;
    int refusals;
    int result;
    int logins;
  };
  const Case cases[] = {
      {"once: the cached PIN logs in again", 1, 1, 1},
      {"twice: no second login", 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shim_.clearCalls();
    shim_.force("C_Sign", CKR_USER_NOT_LOGGED_IN, c.refusals);
    const Signed s = sign(*session_, rsa_, input);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(shim_.count("C_Login"), c.logins);
    if (s.result != 0) {
      EXPECT_TRUE(verifies(rsaLeaf_.key().get(), input, s.signature, Form::pkcs1));
    }
    // Sets C_Sign back to CKR_OK, so the next case starts with only its own refusals.
    shim_.force("C_Sign", CKR_OK, 0);
  }
}

TEST_F(Pkcs11Keys, WithoutACachedPinThePinPadLogsInAgain) {
  // Logging out first leaves no cached PIN. The token then reports a protected authentication
  // path, and the shim's pad supplies the user PIN.
  session_->Logout(0, nullptr);
  shim_.tokenFlags(CKF_PROTECTED_AUTHENTICATION_PATH);
  shim_.padPin(SoftHsm::userPin);
  SessionPtr padded = openToken();
  shim_.clearCalls();
  shim_.force("C_Sign", CKR_USER_NOT_LOGGED_IN);
  const std::string input = sha256DigestInfo(sha256("pad"));
  const Signed s = sign(*padded, numberOf(*padded, rsaLeaf_), input);
  ASSERT_EQ(s.result, 1);
  EXPECT_EQ(shim_.count("C_Login"), 1);
  // The login after the refusal passed no PIN, so the pad had to supply it again.
  EXPECT_EQ(shim_.lastLoginHadPin(), 0);
  EXPECT_TRUE(verifies(rsaLeaf_.key().get(), input, s.signature, Form::pkcs1));
}

TEST_F(Pkcs11Keys, LostSessionReportsTheTokenGoneAndTheWatchReopensIt) {
  // An invalid session handle on C_SignInit makes the interface treat the token as gone. StateLog
  // records the states passed to the callback given in open: 1 from openToken's watch, then 0.
  shim_.force("C_SignInit", CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(sign(*session_, rsa_, sha256DigestInfo(sha256("lost"))).result, 0);
  EXPECT_EQ(StateLog::heard(), (std::vector<int>{1, 0}));
  // The next watch reopens the token and reports 1. The new session needs a login before signing
  // works again.
  interface(*session_).watch();
  EXPECT_EQ(StateLog::heard(), (std::vector<int>{1, 0, 1}));
  ASSERT_EQ(session_->CheckPin(0, SoftHsm::userPin, nullptr), 1);
  EXPECT_EQ(sign(*session_, rsa_, sha256DigestInfo(sha256("found"))).result, 1);
}

TEST_F(Pkcs11Keys, BuffersOneByteShort) {
  const std::string rsaKey = tokenPublicKeyDer(rsaLeaf_.key());
  const std::string ecKey = tokenPublicKeyDer(ecLeaf_.key());
  // For each leaf key, asks with room for one byte less than the DER, then with exactly enough
  // room.
  for (const auto& [number, key] : {std::pair{rsa_, rsaKey}, std::pair{ec_, ecKey}}) {
    std::vector<std::uint8_t> buffer(key.size());
    int length = static_cast<int>(key.size()) - 1;
    int err = 0;
    EXPECT_EQ(session_->GetData(QelPkiInterface::dataPublicKey, number, buffer.data(), &length, &err), 0);
    // A failed GetData for lack of room sets the length to 0.
    EXPECT_EQ(length, 0);
    length = static_cast<int>(key.size());
    EXPECT_EQ(session_->GetData(QelPkiInterface::dataPublicKey, number, buffer.data(), &length, &err), 1);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), key);
  }

  // A signature that does not fit fails, and leaves nothing behind for the next one.
  const std::string input = sha256DigestInfo(sha256("short"));
  // 255 bytes are too few for the RSA signature. The EC signature that follows must still verify,
  // which shows the failed operation left nothing pending.
  EXPECT_EQ(sign(*session_, rsa_, input, nullptr, 255).result, 0);
  const Signed next = sign(*session_, ec_, sha256("next"));
  ASSERT_EQ(next.result, 1);
  EXPECT_TRUE(verifies(ecLeaf_.key().get(), sha256("next"), ecdsaRawToDer(next.signature), Form::ecdsa));
  // DER needs more room than r | s.
  const PaddingParams der = derSignature();
  // 64 bytes hold r | s for P-256 but not the DER form, which adds its own tag and length bytes
  // around both numbers.
  EXPECT_EQ(sign(*session_, ec_, sha256("short"), &der, 64).result, 0);
  EXPECT_EQ(sign(*session_, ec_, sha256("short"), nullptr, 64).result, 1);
}

// ---- Decryption

std::string encrypt(EVP_PKEY* key, const std::string& plain) {
  // PKCS#1 v1.5 encryption with the key's public part. On any failure the result is emptied rather
  // than left at 512 zero bytes.
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::string out(512, '\0');
  std::size_t length = out.size();
  const bool ok =
      EVP_PKEY_encrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
  out.resize(ok ? length : 0);
  return out;
}

struct Decrypted {
  int result;
  std::string plain;
};

// Decrypts with no padding parameters; err is dropped, and plain is empty unless the result is
// nonzero.
Decrypted decrypt(QelPkiSession& session, int number, const std::string& cipher, int capacity = 256) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity));
  int length = capacity;
  int err = 0;
  const int result = session.RsaPrivateDecrypt(number, reinterpret_cast<const std::uint8_t*>(cipher.data()),
                                               static_cast<int>(cipher.size()), nullptr, out.data(), &length, &err);
  return {result, result != 0 ? std::string(out.begin(), out.begin() + length) : std::string()};
}

// Decryption looks its number up by certificate, so a key without certificate fails with the
// certificate text, while an EC key or a certificate without key fails with the key text.
TEST_F(Pkcs11Keys, Decryption) {
  const std::string cipher = encrypt(rsaLeaf_.key().get(), "session key");
  EXPECT_EQ(decrypt(*session_, rsa_, cipher).plain, "session key");

  struct Case {
    const char* what;
    int number;
    const char* errorText;
  };
  const Case refused[] = {
      {"an EC key", ec_, "PKCS#11: Private Key not found!"},
      {"no such certificate", 7, "PKCS#11: Certificate could not be found!"},
      {"a key without certificate", loneNumber_, "PKCS#11: Certificate could not be found!"},
      {"a certificate without key", sub_, "PKCS#11: Private Key not found!"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decrypt(*session_, c.number, cipher).result, 0);
    EXPECT_STREQ(session_->GetErrorText(), c.errorText);
  }

  // Too little room fails, and leaves nothing behind for the next operation.
  EXPECT_EQ(decrypt(*session_, rsa_, cipher, 10).result, 0);
  EXPECT_EQ(decrypt(*session_, rsa_, encrypt(rsaLeaf_.key().get(), "the next one")).plain, "the next one");
  EXPECT_EQ(decrypt(*session_, rsa_, cipher, 10).result, 0);
  const Signed s = sign(*session_, ec_, sha256("after a decryption"));
  ASSERT_EQ(s.result, 1);
  EXPECT_TRUE(verifies(ecLeaf_.key().get(), sha256("after a decryption"), ecdsaRawToDer(s.signature), Form::ecdsa));
}

// ---- Public keys

TEST_F(Pkcs11Keys, PublicKeysInEitherPointForm) {
  // One EC key is stored with its point in raw form, the other with no public key object at all.
  const Key raw = Key::sharedEc(2);
  const Key withoutPublicObject = Key::sharedEc(3);
  {
    SoftHsm::Access access;
    access.addKey("P", raw, SoftHsm::PointForm::raw);
    access.addKeyWithoutPublicObject("Q", withoutPublicObject);
  }
  session_->Logout(0, nullptr);
  ASSERT_EQ(session_->CheckPin(0, SoftHsm::userPin, nullptr), 1);
  EXPECT_EQ(tokenPublicKey(*session_, rsa_), tokenPublicKeyDer(rsaLeaf_.key()));
  EXPECT_EQ(tokenPublicKey(*session_, ec_), tokenPublicKeyDer(ecLeaf_.key()));
  // The keys without certificate, in the token's order; the one without public object has no
  // public key to give.
  const std::multiset<std::string> alone{tokenPublicKey(*session_, caBase + 2), tokenPublicKey(*session_, caBase + 3),
                                         tokenPublicKey(*session_, caBase + 4)};
  EXPECT_EQ(alone, (std::multiset<std::string>{tokenPublicKeyDer(lone_), tokenPublicKeyDer(raw), ""}));
}

// ---- Writing to the token

EvpPkeyPtr decodePublicKey(const std::string& der) {
  // Reads SubjectPublicKeyInfo, the form tokenPublicKeyDer gives for keys other than RSA, such as
  // the EC keys generated below.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Two rounds of EC key generation at number 0. Each round's public key is new, is the one the
// session then delivers, and verifies a signature made with it.
TEST_F(Pkcs11Test, GeneratedKeysReplaceTheKeyOfTheirNumber) {
  SessionPtr session = openToken();
  std::string previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int err = -1;
    ASSERT_EQ(keyGenerate(*session, 0, keyBlock(QelPkiInterface::keyTypeEc, 0, "prime256v1"), &err), 1);
    EXPECT_EQ(err, 0);
    std::vector<std::uint8_t> buffer(512);
    int length = static_cast<int>(buffer.size());
    ASSERT_EQ(session->GetData(QelPkiInterface::dataGeneratedPublicKey, 0, buffer.data(), &length, &err), 1);
    const std::string generated(buffer.begin(), buffer.begin() + length);
    EXPECT_NE(generated, previous);
    EXPECT_EQ(tokenPublicKey(*session, 0), generated);
    const std::string hash = sha256("generated");
    const Signed s = sign(*session, 0, hash);
    ASSERT_EQ(s.result, 1);
    EXPECT_TRUE(verifies(decodePublicKey(generated).get(), hash, ecdsaRawToDer(s.signature), Form::ecdsa));
    previous = generated;
  }
  // The session is closed before Access reads the token's objects.
  session.reset();
  SoftHsm::Access access;
  // Only one key pair remains after two rounds, so the second generation replaced the first.
  EXPECT_EQ(access.objects(CKO_PRIVATE_KEY).size(), 1u);
  const std::vector<SoftHsm::Object> publicKeys = access.objects(CKO_PUBLIC_KEY);
  ASSERT_EQ(publicKeys.size(), 1u);
  EXPECT_EQ(publicKeys[0].id, "C1");
  // The point is written raw, as tokens written earlier hold it.
  const std::string point = access.attribute(publicKeys[0].handle, CKA_EC_POINT);
  // SEC1 uncompressed P-256 point: the 0x04 prefix byte plus two 32-byte coordinates, 1 + 32 + 32
  // = 65 bytes.
  EXPECT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], '\x04');
}

TEST_F(Pkcs11Test, KeyAndCertificateRoundTrip) {
  // The key is written before the certificate. The certificate is given with trailing bytes, yet
  // the token holds and delivers only its DER.
  const Cert leaf = leafCert(Key::sharedRsa(0), "written.example", 10);
  SessionPtr session = openToken();
  ASSERT_EQ(update(*session, QelPkiInterface::dataPrivateKey, 0, leaf.key().privateDer()), 1);
  ASSERT_EQ(update(*session, QelPkiInterface::dataCertificate, 0, leaf.der() + "trailing"), 1);
  EXPECT_EQ(tokenCert(*session, 0), leaf.der());
  const std::string input = sha256DigestInfo(sha256("round trip"));
  const Signed s = sign(*session, 0, input);
  ASSERT_EQ(s.result, 1);
  EXPECT_TRUE(verifies(leaf.key().get(), input, s.signature, Form::pkcs1));
  int err = -1;
  // Generating at a number that already holds a key fails with errKeyExists.
  EXPECT_EQ(keyGenerate(*session, 0, keyBlock(QelPkiInterface::keyTypeEc, 0, "prime256v1"), &err), 0);
  EXPECT_EQ(err, qel::pki::errKeyExists);
  session.reset();

  // What other software finds on the token.
  SoftHsm::Access access;
  const std::vector<SoftHsm::Object> certs = access.objects(CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].id, "C1");
  // The label is the certificate's CN, and CKA_SUBJECT holds the DER of its subject name.
  EXPECT_EQ(certs[0].label, "written.example");
  EXPECT_EQ(access.attribute(certs[0].handle, CKA_VALUE), leaf.der());
  unsigned char* subject = nullptr;
  const int subjectLength = i2d_X509_NAME(X509_get_subject_name(leaf.get()), &subject);
  EXPECT_EQ(access.attribute(certs[0].handle, CKA_SUBJECT),
            std::string(reinterpret_cast<char*>(subject), static_cast<std::size_t>(subjectLength)));
  OPENSSL_free(subject);
}

// An RSA key goes to number 0 and an EC key to number 1. The session delivers both public keys,
// though only the EC key gets a public key object on the token.
TEST_F(Pkcs11Test, PrivateKeysWrittenToTheToken) {
  SessionPtr session = openToken();
  const Key rsa = Key::sharedRsa(0);
  const Key ec = Key::sharedEc(0);
  ASSERT_EQ(update(*session, QelPkiInterface::dataPrivateKey, 0, rsa.privateDer()), 1);
  ASSERT_EQ(update(*session, QelPkiInterface::dataPrivateKey, 1, ec.privateDer()), 1);
  EXPECT_EQ(tokenPublicKey(*session, 0), tokenPublicKeyDer(rsa));
  EXPECT_EQ(tokenPublicKey(*session, 1), tokenPublicKeyDer(ec));
  const std::string input = sha256DigestInfo(sha256("written"));
  const Signed s = sign(*session, 0, input);
  ASSERT_EQ(s.result, 1);
  EXPECT_TRUE(verifies(rsa.get(), input, s.signature, Form::pkcs1));
  session.reset();

  SoftHsm::Access access;
  std::set<std::string> ids;
  for (const SoftHsm::Object& key : access.objects(CKO_PRIVATE_KEY)) {
    ids.insert(key.id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"C1", "D2"}));
  // No public key object for RSA; one for EC.
  const std::vector<SoftHsm::Object> publicKeys = access.objects(CKO_PUBLIC_KEY);
  ASSERT_EQ(publicKeys.size(), 1u);
  EXPECT_EQ(publicKeys[0].id, "D2");
}

// The token starts with certificates under ids C1 and D2. Writing number 1 replaces the one under
// D2, and the count stays at two.
TEST_F(Pkcs11Test, WritingACertificateReplacesTheOneWithItsId) {
  const Cert first = leafCert(Key::sharedRsa(0), "first", 10);
  const Cert second = leafCert(Key::sharedRsa(1), "second", 11);
  const Cert third = leafCert(Key::sharedRsa(2), "third", 12);
  {
    SoftHsm::Access access;
    access.addCertificate("C1", first.der());
    access.addCertificate("D2", second.der());
  }
  SessionPtr session = openToken();
  ASSERT_EQ(update(*session, QelPkiInterface::dataCertificate, 1, third.der()), 1);
  EXPECT_NE(numberOf(*session, third), -1);
  EXPECT_EQ(numberOf(*session, second), -1);
  session.reset();
  SoftHsm::Access access;
  EXPECT_EQ(access.certificate("C1"), first.der());
  EXPECT_EQ(access.certificate("D2"), third.der());
  EXPECT_EQ(access.objects(CKO_CERTIFICATE).size(), 2u);
}

// The token holds a certificate with its key and a second EC key. Each bad write is made in a
// fresh session and must fail, write its log line when one is given, and leave all three objects
// as they were.
TEST_F(Pkcs11Test, BadInputKeepsWhatIsOnTheToken) {
  const Cert kept = leafCert(Key::sharedRsa(0), "kept", 10);
  {
    SoftHsm::Access access;
    access.addCertificate("C1", kept.der());
    access.addKey("C1", kept.key());
    access.addKey("D2", Key::sharedEc(0));
  }
  // Bytes that do not decode as a certificate or as a private key.
  const std::string notDer("\x30\x03\x02\x01", 4);
  struct Case {
    const char* what;
    std::function<int(QelPkiSession&)> write;
    const char* logLine;
  };
  const Case cases[] = {
      {"a certificate that does not decode",
       [&](QelPkiSession& s) { return update(s, QelPkiInterface::dataCertificate, 0, notDer); }, nullptr},
      {"a private key that does not decode",
       [&](QelPkiSession& s) { return update(s, QelPkiInterface::dataPrivateKey, 1, notDer); },
       "1: PKCS11: updatePrivKey can't decode private key"},
      {"an RSA key of 1025 bytes",
       [&](QelPkiSession& s) { return update(s, QelPkiInterface::dataPrivateKey, 1, madeUpRsaKey(1025)); },
       "1: PKCS11: Update RSA key. Private key too large 1025"},
      {"a private key over a certificate",
       [&](QelPkiSession& s) { return update(s, QelPkiInterface::dataPrivateKey, 0, Key::sharedEc(1).privateDer()); },
       "1: PKCS11: updatePrivKey Private Key + Certifikate exists"},
      {"a key parameter block that does not decode",
       [&](QelPkiSession& s) {
         int err = 0;
         return keyGenerate(s, 1, keyBlock(QelPkiInterface::keyTypeEc, 0, "no such curve"), &err);
       },
       "1: KeyGenerate: EC group oid not found: 'no such curve'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh session and a cleared log per case, so each log check sees only that case's lines.
    SessionPtr session = openToken();
    PkiTestManager::clearLog();
    EXPECT_EQ(c.write(*session), 0);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(PkiTestManager::logged(c.logLine));
    }
    EXPECT_EQ(tokenCert(*session, 0), kept.der());
    EXPECT_EQ(tokenPublicKey(*session, 0), tokenPublicKeyDer(kept.key()));
    EXPECT_EQ(tokenPublicKey(*session, 1), tokenPublicKeyDer(Key::sharedEc(0)));
  }
  // A made-up key of the largest size passes the checks (SoftHSM2 takes it as it is).
  EXPECT_FALSE(madeUpRsaKey(1024).empty());
}

// The token starts with a certificate under C1 and an EC key under D2.
TEST_F(Pkcs11Test, NoDataDeletes) {
  const Cert leaf = leafCert(Key::sharedRsa(0), "deleted", 10);
  {
    SoftHsm::Access access;
    access.addCertificate("C1", leaf.der());
    access.addKey("D2", Key::sharedEc(0));
  }
  SessionPtr session = openToken();
  // A certificate write without data deletes and reports that nothing was written.
  EXPECT_EQ(update(*session, QelPkiInterface::dataCertificate, 0, ""), 0);
  EXPECT_EQ(tokenCert(*session, 0), "");
  // With the certificate deleted, the key under D2 is delivered under number 0.
  ASSERT_EQ(tokenPublicKey(*session, 0), tokenPublicKeyDer(Key::sharedEc(0)));
  // A private key write without data deletes and succeeds.
  EXPECT_EQ(update(*session, QelPkiInterface::dataPrivateKey, 0, ""), 1);
  EXPECT_EQ(tokenPublicKey(*session, 0), "");
  session.reset();
  SoftHsm::Access access;
  // Deleting the key also removed its public key object, so the token holds no objects at all.
  EXPECT_TRUE(access.objects(CKO_CERTIFICATE).empty());
  EXPECT_TRUE(access.objects(CKO_PRIVATE_KEY).empty());
  EXPECT_TRUE(access.objects(CKO_PUBLIC_KEY).empty());
}

TEST_F(Pkcs11Test, RsaKeyGeneratedOnTheToken) {
  SessionPtr session = openToken();
  auto& token = interface(*session);
  // Generation on the token at number 5 succeeds once. A second call at the same number returns 0.
  ASSERT_EQ(token.RsaKeyGenerateOnToken(5, 1024), 1);
  EXPECT_EQ(tokenInfo(*session, QelPkiInterface::infoKeyBits, 5), 1024);
  EXPECT_EQ(token.RsaKeyGenerateOnToken(5, 1024), 0);
  const std::string der = tokenPublicKey(*session, 5);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // RSA public keys come back as RSAPublicKey, so d2i_PublicKey with EVP_PKEY_RSA decodes them
  // rather than d2i_PUBKEY.
  const EvpPkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(key, nullptr);
  const std::string input = sha256DigestInfo(sha256("on the token"));
  const Signed s = sign(*session, 5, input);
  EXPECT_TRUE(verifies(key.get(), input, s.signature, Form::pkcs1));
}

// ---- Sessions and key objects

TEST_F(Pkcs11Keys, TwoSessionsShareTheModuleAndSignAtOnce) {
  // A second session on the same module: C_Initialize has been called once in all, counting the
  // first session's call.
  SessionPtr second = openToken();
  EXPECT_EQ(shim_.count("C_Initialize"), 1);
  const int rsaInSecond = numberOf(*second, rsaLeaf_);
  const int ecInSecond = numberOf(*second, ecLeaf_);

  // Atomic, because both threads may count a failure at the same moment.
  std::atomic<int> failures{0};
  const auto signMany = [&](QelPkiSession& session, int number, const Key& key, Form form) {
    for (int i = 0; i < 25; ++i) {
      const std::string hash = sha256("round " + std::to_string(i));
      const std::string input = form == Form::pkcs1 ? sha256DigestInfo(hash) : hash;
      const Signed s = sign(session, number, input);
      const std::string sig = form == Form::ecdsa ? ecdsaRawToDer(s.signature) : s.signature;
      if (s.result != 1 || !verifies(key.get(), input, sig, form)) {
        ++failures;
      }
    }
  };
  // 25 signatures on each session at the same time: RSA through the first, EC through the second.
  std::thread a([&] { signMany(*session_, rsa_, rsaLeaf_.key(), Form::pkcs1); });
  std::thread b([&] { signMany(*second, ecInSecond, ecLeaf_.key(), Form::ecdsa); });
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);

  // Closing the first neither finalises the module nor logs the second out.
  session_.reset();
  // Closing the first session must neither finalise the module nor log out, and the second keeps
  // signing. Only closing the last session finalises.
  EXPECT_EQ(shim_.count("C_Finalize"), 0);
  EXPECT_EQ(shim_.count("C_Logout"), 0);
  const std::string input = sha256DigestInfo(sha256("after"));
  const Signed s = sign(*second, rsaInSecond, input);
  ASSERT_EQ(s.result, 1);
  EXPECT_TRUE(verifies(rsaLeaf_.key().get(), input, s.signature, Form::pkcs1));
  second.reset();
  EXPECT_EQ(shim_.count("C_Finalize"), 1);
}

TEST_F(Pkcs11Keys, TlsServerKeyOnTheToken) {
  struct Case {
    const char* what;
    const Cert* cert;
    int version;
  };
  const Case cases[] = {
      {"RSA, TLS 1.2", &rsaLeaf_, TLS1_2_VERSION},
      {"RSA, TLS 1.0", &rsaLeaf_, TLS1_VERSION},
      {"P-256, TLS 1.2", &ecLeaf_, TLS1_2_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // GetSigningKey gives an EVP_PKEY backed by the token. EVP_PKEY_up_ref gives held a reference
    // of its own, so freeing held leaves the session's reference in place.
    EVP_PKEY* key = session_->GetSigningKey(numberOf(*session_, *c.cert));
    ASSERT_NE(key, nullptr);
    EVP_PKEY_up_ref(key);
    const qel::test::PKeyPtr held(key);
    const qel::test::SslCtxPtr server = qel::test::tokenServerContext(*c.cert, held.get());
    const qel::test::SslCtxPtr client = qel::test::verifyingClientContext(c.version, rootCa());
    ASSERT_TRUE(server && client);
    // The client trusts the root; adding the sub CA to its store lets it build the chain from the
    // leaf to the root.
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), subCa().get()), 1);
    shim_.clearCalls();
    EXPECT_TRUE(qel::test::runHandshake(client.get(), server.get())) << qel::test::takeOpenSslErrors();
    // Each handshake made exactly one C_Sign call, a signature made on the token with the case's
    // key.
    EXPECT_EQ(shim_.count("C_Sign"), 1);
  }
}

}  // namespace
