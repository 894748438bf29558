#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/SoftCertInterface.h"
#include "support/FailureReport.h"
#include "support/FileSizeLimit.h"
#include "support/OpenSslCli.h"
#include "support/PkiTestManager.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace {

using qel::test::Cert;
using qel::test::ecdsaRawToDer;
using qel::test::CertBuilder;
using qel::test::FileSizeLimit;
using qel::test::Key;
using qel::test::Pkcs12Kind;
using qel::test::PkiTestManager;
using qel::test::sha256;
using qel::test::sha256DigestInfo;
using qel::test::TempDir;
using qel::test::verifiesSha256;
using namespace std::chrono_literals;

constexpr int caBase = SoftCertInterface::caNumberBase;

const Cert& root() {
  static const Cert cert = CertBuilder().subject("/CN=Soft Root").ca().key(Key::sharedRsa(1)).build();
  return cert;
}

const Cert& subCa() {
  static const Cert cert =
      CertBuilder().subject("/CN=Soft Sub CA").ca().issuedBy(root()).key(Key::sharedRsa(2)).serial(2).build();
  return cert;
}

const Cert& rsaLeaf() {
  static const Cert cert =
      CertBuilder().subject("/O=Qel/CN=rsa.example").issuedBy(subCa()).key(Key::sharedRsa(0)).serial(3).build();
  return cert;
}

const Cert& ecLeaf() {
  static const Cert cert =
      CertBuilder().subject("/CN=ec.example").issuedBy(subCa()).key(Key::sharedEc(0)).serial(4).build();
  return cert;
}

std::string bytes(const std::vector<std::uint8_t>& v, int length) {
  return std::string(v.begin(), v.begin() + length);
}

// Verifies sig over the raw input with the certificate's key: padding for RSA (PKCS#1
// without digest, or PSS over SHA-256), plain ECDSA over a digest for EC.
bool verifies(const Cert& cert, const std::string& input, const std::string& sig, int padding = RSA_PKCS1_PADDING) {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr));
  const bool rsa = EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())) == EVP_PKEY_RSA;
  const bool ok =
      ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0) &&
      (padding != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0) &&
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Signs data through the key object of the token, as the server's TLS context would.
std::string signWithKeyObject(QelPkiSession& session, int certNr, const std::string& data) {
  return qel::test::signSha256(session.GetSigningKey(certNr), data);
}

class SoftCert : public testing::Test {
 protected:
  explicit SoftCert(const std::string& conf = "[SoftCert]\ncheckP12File=0\n") : manager_(conf) {
    manager_->RegisterInterface(1, CreateSoftCertInterface, "PKCS12 Interface", 1, 1);
    PkiTestManager::clearLog();
  }

  // A session of media type 1 on name; the test fixture closes it.
  QelPkiSession& open(const std::string& name, QelPkiStateCallback callback = nullptr, int* initErr = nullptr) {
    int err = 0;
    QelPkiSession* session = manager_->OpenSession(1, name.c_str(), 0, 0, callback, &err);
    if (initErr != nullptr) {
      *initErr = err;
    }
    EXPECT_NE(session, nullptr);
    sessions_.emplace_back(session);
    return *session;
  }

  // A session on name whose PIN check gave result and err.
  QelPkiSession& openWithPin(const std::string& name, const char* pin, int expected = 1) {
    QelPkiSession& session = open(name);
    int err = -1;
    EXPECT_EQ(session.CheckPin(0, pin, &err), expected) << name << ": " << session.GetErrorText();
    if (expected == 1) {
      EXPECT_EQ(err, 0);
    }
    return session;
  }

  static std::string cert(QelPkiSession& session, int number) {
    std::vector<std::uint8_t> buffer(8192);
    int length = static_cast<int>(buffer.size());
    return session.GetCert(number, buffer.data(), &length) != 0 ? bytes(buffer, length) : std::string();
  }

  static int info(QelPkiSession& session, int type, int index) {
    std::int32_t value = -1;
    int length = sizeof value;
    return session.GetInfo(type, index, &value, &length) != 0 ? value : -1;
  }

  static std::string data(QelPkiSession& session, int type, int index, const std::string& input = {},
                          int room = 16384) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(room));
    std::copy(input.begin(), input.end(), buffer.begin());
    int length = room;
    int err = 0;
    return session.GetData(type, index, buffer.data(), &length, &err) != 0 ? bytes(buffer, length)
                                                                            : std::string();
  }

  static int update(QelPkiSession& session, int type, int index, const std::string& value) {
    int err = 0;
    return session.UpdateData(type, index, reinterpret_cast<const std::uint8_t*>(value.data()),
                              static_cast<int>(value.size()), &err);
  }

  std::string p12File(const std::string& name, const Cert& leaf, const std::string& pin,
                      Pkcs12Kind kind = Pkcs12Kind::modern) {
    const std::string path = dir_.file(name);
    qel::test::writePkcs12(path, leaf, pin, {subCa(), root()}, kind);
    return path;
  }

  PkiTestManager manager_;
  TempDir dir_;
  std::vector<std::unique_ptr<QelPkiSession>> sessions_;  // closed before the manager goes
};

TEST_F(SoftCert, NumbersEndEntityCertificatesAndKeysFromZeroAndCasFrom0x10000InFileOrder) {
  QelPkiSession& session = openWithPin(p12File("leaf.p12", rsaLeaf(), "1234"), "1234");

  EXPECT_EQ(cert(session, 0), rsaLeaf().der());
  EXPECT_EQ(cert(session, caBase), subCa().der());
  EXPECT_EQ(cert(session, caBase + 1), root().der());
  EXPECT_EQ(cert(session, 1), "");
  EXPECT_EQ(info(session, 101, 0), 1);
  EXPECT_EQ(info(session, 100, 0), 2048);
  EXPECT_TRUE(PkiTestManager::logged("2: SoftCert: Private Key found Cert 0"));

  // The issuer of each certificate among the held ones; a root has none here.
  std::vector<std::uint8_t> buffer(8192);
  const std::string leaf = rsaLeaf().der();
  int length = static_cast<int>(buffer.size());
  ASSERT_EQ(session.GetIssuerCert(reinterpret_cast<const std::uint8_t*>(leaf.data()), static_cast<int>(leaf.size()),
                                  buffer.data(), &length),
            1);
  EXPECT_EQ(bytes(buffer, length), subCa().der());
  const std::string self = root().der();
  length = static_cast<int>(buffer.size());
  EXPECT_EQ(session.GetIssuerCert(reinterpret_cast<const std::uint8_t*>(self.data()), static_cast<int>(self.size()),
                                  buffer.data(), &length),
            0);

  // A buffer one byte short gets nothing.
  length = static_cast<int>(leaf.size()) - 1;
  EXPECT_EQ(session.GetCert(0, buffer.data(), &length), 0);
  EXPECT_EQ(length, 0);
}

TEST_F(SoftCert, GetInfoAnswersIntegersOnlyIntoFourBytes) {
  const std::string path = p12File("info.p12", ecLeaf(), "pin");
  QelPkiSession& session = openWithPin(path, "pin");
  struct Case {
    int type;
    int index;
    int expected;  // -1: result 0
  };
  const Case cases[] = {{1, 0, 0}, {2, 0, 4}, {3, 0, 32}, {8, 0, 1}, {102, 0, 1}, {100, 0, 256},
                        {101, 0, 2}, {100, 1, -1}, {101, 7, -1}, {5, 0, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(info(session, c.type, c.index), c.expected) << c.type << "/" << c.index;
  }
  std::int64_t wide = 0;
  int length = sizeof wide;
  EXPECT_EQ(session.GetInfo(2, 0, &wide, &length), 0);

  char text[300] = {};
  length = static_cast<int>(path.size());
  EXPECT_EQ(session.GetInfo(300, 0, text, &length), 0) << "no room for the terminator";
  length = sizeof text;
  ASSERT_EQ(session.GetInfo(300, 0, text, &length), 1);
  EXPECT_EQ(std::string(text), path);
}

TEST_F(SoftCert, OpensEveryPkcs12VariantOpenSslReads) {
  const std::string leafPem = dir_.write("leaf.pem", rsaLeaf().pem());
  const std::string keyPem = dir_.write("leaf.key", rsaLeaf().key().privatePem());
  const std::string chainPem = dir_.write("chain.pem", subCa().pem() + root().pem());
  const std::string ecLeafPem = dir_.write("ec.pem", ecLeaf().pem());
  const std::string ecKeyPem = dir_.write("ec.key", ecLeaf().key().privatePem());
  struct Variant {
    const char* what;
    bool ec;
    std::vector<std::string> cliOptions;  // empty: the test PKI builder writes the file
    Pkcs12Kind kind;
  };
  const Variant variants[] = {
      {"AES-256 with PBKDF2 (builder)", false, {}, Pkcs12Kind::modern},
      {"3DES key, RC2-40 certificates (builder)", false, {}, Pkcs12Kind::legacy},
      {"EC key, AES-256 (builder)", true, {}, Pkcs12Kind::modern},
      {"EC key, RC2-40 (builder)", true, {}, Pkcs12Kind::legacy},
      {"openssl defaults", false, {"-macalg", "sha256"}, Pkcs12Kind::modern},
      {"openssl -legacy", false, {"-legacy"}, Pkcs12Kind::modern},
      {"3DES and a SHA-1 MAC", false, {"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"},
       Pkcs12Kind::modern},
      {"AES-128 and a SHA-512 MAC", false, {"-keypbe", "AES-128-CBC", "-certpbe", "AES-128-CBC", "-macalg", "sha512"},
       Pkcs12Kind::modern},
      {"unencrypted key bag and certificates", false, {"-keypbe", "NONE", "-certpbe", "NONE"}, Pkcs12Kind::modern},
  };
  int n = 0;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    const Cert& leaf = v.ec ? ecLeaf() : rsaLeaf();
    const std::string path = dir_.file("variant" + std::to_string(n++) + ".p12");
    if (v.cliOptions.empty()) {
      qel::test::writePkcs12(path, leaf, "s3cret", {subCa(), root()}, v.kind);
    } else {
      std::vector<std::string> args = {"pkcs12", "-export", "-in", v.ec ? ecLeafPem : leafPem,
                                       "-inkey", v.ec ? ecKeyPem : keyPem, "-certfile", chainPem,
                                       "-out", path, "-passout", "pass:s3cret"};
      args.insert(args.end(), v.cliOptions.begin(), v.cliOptions.end());
      const qel::test::CliResult made = qel::test::runOpenSsl(args);
      ASSERT_TRUE(made.ok()) << made.err;
    }
    QelPkiSession& session = openWithPin(path, "s3cret");
    EXPECT_EQ(cert(session, 0), leaf.der());
    const std::string first = cert(session, caBase);
    const std::string second = cert(session, caBase + 1);
    EXPECT_TRUE((first == subCa().der() && second == root().der()) ||
                (first == root().der() && second == subCa().der()));
    EXPECT_TRUE(verifiesSha256(leaf, "hello", signWithKeyObject(session, 0, "hello")));
  }
}

// Every failing operation of the token says why: err, text, and no output.
TEST_F(SoftCert, FailingOperationsReportWhy) {
  using qel::test::FailureReport;
  const std::string path = p12File("report.p12", rsaLeaf(), "1234");
  PaddingParams pss;
  pss.SetHashId(2);
  pss.SetPadding(PaddingParams::pss);
  struct Case {
    const char* what;
    bool opened;  // after a right PIN
    std::function<FailureReport(QelPkiSession&)> run;
    int err;           // 0: any but 0
    const char* text;  // null: any but empty
  };
  const Case cases[] = {
      {"signing before the PIN", false, [](QelPkiSession& s) { return qel::test::signHashReport(s, 0); },
       qel::pki::errNoKey, "PKCS#12: Private Key not found!"},
      {"a wrong PIN", false, [](QelPkiSession& s) { return qel::test::checkPinReport(s, 0, "9999"); },
       qel::pki::errWrongPin, "PKCS#12: Wrong PIN"},
      {"a certificate it does not hold", true, [](QelPkiSession& s) { return qel::test::getCertReport(s, 7); }, 0,
       "PKCS#12: Certificate could not be found!"},
      {"a certificate buffer one byte short", true,
       [](QelPkiSession& s) { return qel::test::getCertReport(s, 0, static_cast<int>(rsaLeaf().der().size()) - 1); }, 0,
       nullptr},
      {"a key it does not hold", true, [](QelPkiSession& s) { return qel::test::signHashReport(s, 3); },
       qel::pki::errNoKey, nullptr},
      {"a signature buffer too small", true,
       [](QelPkiSession& s) { return qel::test::signHashReport(s, 0, 32, nullptr, 16); }, qel::pki::errBufferTooSmall,
       nullptr},
      {"a PSS hash of the wrong length", true,
       [&pss](QelPkiSession& s) { return qel::test::signHashReport(s, 0, 20, &pss); }, qel::pki::errBadParameter,
       nullptr},
      {"a cryptogram that does not decipher", true,
       [](QelPkiSession& s) { return qel::test::rsaPrivateDecryptReport(s, 0, 256); }, qel::pki::errKeyOperation,
       nullptr},
      {"a data type it does not know", true, [](QelPkiSession& s) { return qel::test::getDataReport(s, 77, 0); },
       qel::pki::errNotSupported, "PKCS#12: Not supported!"},
      {"a certificate that does not decode", true,
       [](QelPkiSession& s) { return qel::test::updateDataReport(s, QelPkiInterface::dataCertificate, 5, "junk"); }, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QelPkiSession& session = c.opened ? openWithPin(path, "1234") : open(path);
    qel::test::expectReportedFailure(c.run(session), c.err, c.text);
  }
}

TEST_F(SoftCert, WrongPinGivesError11AndLeavesNoSlotHeld) {
  const std::string path = p12File("pin.p12", rsaLeaf(), "right");
  QelPkiSession& session = openWithPin(path, "right");
  ASSERT_FALSE(cert(session, 0).empty());

  int err = 0;
  EXPECT_EQ(session.CheckPin(0, "wrong", &err), 0);
  EXPECT_EQ(err, qel::pki::errWrongPin);
  EXPECT_STREQ(session.GetErrorText(), "PKCS#12: Wrong PIN");
  EXPECT_TRUE(PkiTestManager::logged("1: SoftCert: wrong PIN"));
  EXPECT_EQ(cert(session, 0), "");
  EXPECT_EQ(info(session, 101, 0), -1);
}

TEST_F(SoftCert, FileNamesByExtension) {
  const std::string p12 = qel::test::pkcs12Der(rsaLeaf(), "pin", {subCa(), root()});
  dir_.write("upper.PFX", p12);
  dir_.write("lower.pfx", p12);
  dir_.write("cert.der", rsaLeaf().der());
  dir_.write("garbage.p12", "not a PKCS#12 file");
  dir_.write("noext", p12);
  struct Case {
    const char* name;
    int initErr;
    int checkResult;
    int checkErr;
    const char* errorText;
  };
  const Case cases[] = {
      {"upper.PFX", 0, 1, 0, ""},
      {"lower.pfx", 0, 1, 0, ""},
      {"cert.der", 41, 0, 41, "PKCS#12: File type not supported!"},
      {"missing.p12", 0, 0, 1001, "PKCS#12: File not found!"},
      {"garbage.p12", 0, 0, 1002, "PKCS#12: Can't open PKCS#12!"},
      {"noext", 0, 0, 41, "PKCS#12: File type not supported!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int initErr = -1;
    QelPkiSession& session = open(dir_.file(c.name), nullptr, &initErr);
    EXPECT_EQ(initErr, c.initErr);
    int err = -1;
    EXPECT_EQ(session.CheckPin(0, "pin", &err), c.checkResult);
    EXPECT_EQ(err, c.checkErr);
    EXPECT_STREQ(session.GetErrorText(), c.errorText);
  }
  EXPECT_TRUE(PkiTestManager::logged("1: SoftCert: File Typ not supported [der]"));
}

TEST_F(SoftCert, MemoryBlobOpensOnce) {
  QelPkiSession& session = open("MEM");
  int err = -1;
  EXPECT_EQ(session.CheckPin(0, "pin", &err), 0) << "no blob yet";
  EXPECT_EQ(err, qel::pki::errFileNotFound);

  const std::string blob = qel::test::pkcs12Der(ecLeaf(), "pin", {subCa()}, Pkcs12Kind::legacy);
  ASSERT_EQ(update(session, SoftCertInterface::dataPkcs12, 0, blob), 1);
  EXPECT_EQ(session.CheckPin(0, "pin", &err), 1);
  EXPECT_EQ(cert(session, 0), ecLeaf().der());
  EXPECT_EQ(cert(session, caBase), subCa().der());
  EXPECT_EQ(session.CheckPin(0, "pin", &err), 0) << "the blob is used up";

  ASSERT_EQ(update(session, SoftCertInterface::dataPkcs12, 0, blob), 1);
  EXPECT_EQ(session.CheckPin(0, "nope", &err), 0);
  EXPECT_EQ(err, qel::pki::errWrongPin);

  ASSERT_EQ(update(session, SoftCertInterface::dataPkcs12, 0, "junk"), 1);
  EXPECT_EQ(session.CheckPin(0, "pin", &err), 0);
  EXPECT_STREQ(session.GetErrorText(), "PKCS#12: File not found!");
  EXPECT_TRUE(PkiTestManager::logged("1: SoftCert: Cant open P12 Buffer"));
}

TEST_F(SoftCert, ExportsThePkcs12AndItOpensAgain) {
  QelPkiSession& session = openWithPin(p12File("source.p12", rsaLeaf(), "1234"), "1234");
  const std::string exported = data(session, SoftCertInterface::dataPkcs12, 0, std::string("abc") + '\0');
  ASSERT_FALSE(exported.empty());

  // The openssl command line reads it with the password, and sees 3DES.
  const std::string file = dir_.write("exported.p12", exported);
  const qel::test::CliResult info = qel::test::runOpenSsl(
      {"pkcs12", "-in", file, "-passin", "pass:abc", "-info", "-noout", "-legacy"});
  EXPECT_TRUE(info.ok()) << info.err;
  EXPECT_NE(info.err.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info.err;

  QelPkiSession& reopened = open("MEM");
  ASSERT_EQ(update(reopened, SoftCertInterface::dataPkcs12, 0, exported), 1);
  int err = 0;
  ASSERT_EQ(reopened.CheckPin(0, "abc", &err), 1);
  EXPECT_EQ(cert(reopened, 0), rsaLeaf().der());
  EXPECT_EQ(cert(reopened, caBase), subCa().der());
  EXPECT_EQ(cert(reopened, caBase + 1), root().der());
  EXPECT_TRUE(verifiesSha256(rsaLeaf(), "data", signWithKeyObject(reopened, 0, "data")));

  // Too small a buffer gets nothing; so does a password without its terminator.
  EXPECT_EQ(data(session, SoftCertInterface::dataPkcs12, 0, std::string("abc") + '\0', 100), "");
  EXPECT_EQ(data(session, SoftCertInterface::dataPkcs12, 0, "abcd", 4), "");

  // Saved to a file under the token's own PIN: a new file gets mode 0600.
  const std::string saved = dir_.file("saved.p12");
  EXPECT_EQ(session.SaveToFile(saved.c_str(), ""), 1);
  struct stat st {};
  ASSERT_EQ(stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cert(openWithPin(saved, "1234"), 0), rsaLeaf().der());
  EXPECT_EQ(session.SaveToFile(dir_.file("saved.pfx").c_str(), "1234"), 0);
}

TEST_F(SoftCert, PemFileWithTwoKeysIsSavedWithEncipheredKeysButNeverExportedAsPkcs12) {
  const std::string path = dir_.write(
      "two.pem", rsaLeaf().pem() + rsaLeaf().key().privatePem("pw") + subCa().pem() + ecLeaf().pem() +
                     ecLeaf().key().privatePem("pw"));
  int initErr = -1;
  QelPkiSession& session = open(path, nullptr, &initErr);
  EXPECT_EQ(initErr, 0);
  EXPECT_EQ(cert(session, 0), rsaLeaf().der()) << "certificates are read by Init";
  EXPECT_EQ(info(session, 101, 0), -1) << "keys only with the PIN";
  int err = 0;
  ASSERT_EQ(session.CheckPin(0, "pw", &err), 1);
  EXPECT_EQ(cert(session, 1), ecLeaf().der());
  EXPECT_EQ(cert(session, caBase), subCa().der());
  EXPECT_EQ(info(session, 101, 0), 1);
  EXPECT_EQ(info(session, 101, 1), 2);

  EXPECT_EQ(data(session, SoftCertInterface::dataPkcs12, 0, std::string("x") + '\0'), "");
  EXPECT_TRUE(PkiTestManager::logged("1: SoftCert: SaveP12File more than one key held"));

  const std::string saved = dir_.file("saved.pem");
  ASSERT_EQ(session.SaveToFile(saved.c_str(), "newpw"), 1);
  const std::string text = TempDir::read(saved);
  EXPECT_NE(text.find("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC"),
            std::string::npos);
  EXPECT_NE(text.find("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC"),
            std::string::npos);
  EXPECT_TRUE(qel::test::runOpenSsl({"rsa", "-in", saved, "-passin", "pass:newpw", "-check", "-noout"}).ok());

  QelPkiSession& reopened = openWithPin(saved, "newpw");
  EXPECT_EQ(cert(reopened, 1), ecLeaf().der());
  EXPECT_TRUE(verifiesSha256(ecLeaf(), "data", signWithKeyObject(reopened, 1, "data")));
}

TEST_F(SoftCert, PemKeysAreNeverWrittenWithoutPin) {
  const Cert self = CertBuilder().subject("/CN=self.example").key(Key::sharedEc(1)).build();
  const std::string path = dir_.write("plain.pem", self.pem() + self.key().privatePem());
  QelPkiSession& session = openWithPin(path, "");
  // A self-signed certificate whose key is in the file is the end entity.
  EXPECT_EQ(cert(session, 0), self.der());
  EXPECT_EQ(info(session, 101, 0), 2);

  const std::string saved = dir_.file("saved.pem");
  EXPECT_EQ(session.SaveToFile(saved.c_str(), ""), 0);
  EXPECT_NE(access(saved.c_str(), F_OK), 0);
  EXPECT_EQ(session.SaveToFile(saved.c_str(), "pin"), 1);
}

TEST_F(SoftCert, SignHashTable) {
  const std::string path = dir_.write("keys.pem", rsaLeaf().pem() + rsaLeaf().key().privatePem() + ecLeaf().pem() +
                                                      ecLeaf().key().privatePem());
  QelPkiSession& session = openWithPin(path, "");
  const std::string hash = sha256("message");
  PaddingParams pss;
  pss.SetHashId(PaddingParams::sha256);
  pss.SetPadding(PaddingParams::pss);
  PaddingParams der;
  der.SetDerSignature(true);
  enum Check { none, pkcs1, pssCheck, ecRaw, ecDer };
  struct Case {
    const char* what;
    int certNr;
    std::string input;
    const PaddingParams* params;
    int room;
    int err;  // 0: success
    int length;
    Check check;
  };
  const Case cases[] = {
      {"RSA PKCS#1 over a DigestInfo", 0, sha256DigestInfo(hash), nullptr, 512, 0, 256, pkcs1},
      {"RSA PSS over SHA-256", 0, hash, &pss, 256, 0, 256, pssCheck},
      {"RSA PSS with a SHA-1 sized hash", 0, hash.substr(0, 20), &pss, 256, 56, 0, none},
      {"RSA into 255 bytes", 0, sha256DigestInfo(hash), nullptr, 255, 66, 0, none},
      {"EC raw r|s", 1, hash, nullptr, 64, 0, 64, ecRaw},
      {"EC DER", 1, hash, &der, 80, 0, -1, ecDer},
      {"EC raw into 63 bytes", 1, hash, nullptr, 63, 66, 0, none},
      {"no such key", 5, hash, nullptr, 512, 53, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> sig(static_cast<std::size_t>(c.room));
    int length = c.room;
    int err = 0;
    const int result = session.SignHash(c.certNr, reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                        static_cast<int>(c.input.size()), c.params, sig.data(), &length, &err);
    EXPECT_EQ(result, c.err == 0 ? 1 : 0);
    EXPECT_EQ(err, c.err);
    if (c.err != 0) {
      continue;
    }
    if (c.length >= 0) {
      EXPECT_EQ(length, c.length);
    }
    const std::string signature = bytes(sig, length);
    switch (c.check) {
      case pkcs1:
        EXPECT_TRUE(verifies(rsaLeaf(), c.input, signature));
        break;
      case pssCheck:
        EXPECT_TRUE(verifies(rsaLeaf(), c.input, signature, RSA_PKCS1_PSS_PADDING));
        break;
      case ecRaw:
        EXPECT_TRUE(verifies(ecLeaf(), c.input, ecdsaRawToDer(signature)));
        break;
      case ecDer:
        EXPECT_TRUE(verifies(ecLeaf(), c.input, signature));
        break;
      case none:
        break;
    }
  }
}

TEST_F(SoftCert, RsaPrivateOperations) {
  const std::string path = dir_.write("keys.pem", rsaLeaf().pem() + rsaLeaf().key().privatePem() + ecLeaf().pem() +
                                                      ecLeaf().key().privatePem());
  QelPkiSession& session = openWithPin(path, "");
  const std::string secret = "a session key";
  std::vector<std::uint8_t> cipher(256);
  std::size_t cipherLength = cipher.size();
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(rsaLeaf().get()), nullptr));
  ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLength,
                               reinterpret_cast<const unsigned char*>(secret.data()), secret.size()) == 1);

  PaddingParams raw;
  raw.SetPadding(PaddingParams::none);
  struct Case {
    const char* what;
    int certNr;
    const PaddingParams* params;
    int room;
    int err;
    std::size_t length;
  };
  const Case cases[] = {
      {"PKCS#1", 0, nullptr, 256, 0, secret.size()},
      {"no padding", 0, &raw, 256, 0, 256},
      {"too small", 0, nullptr, static_cast<int>(secret.size()) - 1, 66, 0},
      {"an EC key", 1, nullptr, 256, 54, 0},
      {"no such key", 9, nullptr, 256, 53, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(c.room, 0)));
    int length = c.room;
    int err = 0;
    EXPECT_EQ(session.RsaPrivateDecrypt(c.certNr, cipher.data(), static_cast<int>(cipherLength), c.params,
                                        out.data(), &length, &err),
              c.err == 0 ? 1 : 0);
    EXPECT_EQ(err, c.err);
    if (c.err == 0) {
      ASSERT_EQ(static_cast<std::size_t>(length), c.length);
      EXPECT_EQ(bytes(out, length).substr(c.length - secret.size()), secret);
    }
  }

  // Private encryption pads with PKCS#1 type 1 and needs room for the whole key.
  const std::string input = sha256DigestInfo(sha256("x"));
  std::vector<std::uint8_t> out(256);
  int length = 255;
  int err = 0;
  EXPECT_EQ(session.RsaPrivateEncrypt(0, reinterpret_cast<const std::uint8_t*>(input.data()),
                                      static_cast<int>(input.size()), out.data(), &length, &err),
            0);
  EXPECT_EQ(err, 66);
  length = 256;
  ASSERT_EQ(session.RsaPrivateEncrypt(0, reinterpret_cast<const std::uint8_t*>(input.data()),
                                      static_cast<int>(input.size()), out.data(), &length, &err),
            1);
  EXPECT_TRUE(verifies(rsaLeaf(), input, bytes(out, length)));
}

// The token keeps blinding values per key between signatures: a key stored under the number
// of one it replaced signs with values of its own, and signatures from several threads at
// once take their turns with them.
TEST_F(SoftCert, KeptBlindingFollowsTheKeyAndItsTurns) {
  QelPkiSession& session = open("MEM");
  const Key other = Key::sharedRsa(4);
  const std::string input = sha256DigestInfo(sha256("x"));
  const auto sign = [&session, &input] {
    std::vector<std::uint8_t> sig(512);
    int length = static_cast<int>(sig.size());
    int err = 0;
    return session.SignHash(0, reinterpret_cast<const std::uint8_t*>(input.data()), static_cast<int>(input.size()),
                            nullptr, sig.data(), &length, &err) == 1
               ? bytes(sig, length)
               : std::string();
  };
  const Cert replacement = CertBuilder().subject("/CN=replacement").key(other).build();
  for (const Cert* owner : {&rsaLeaf(), &replacement, &rsaLeaf()}) {
    ASSERT_EQ(update(session, SoftCertInterface::dataPrivateKey, 0, ""), 1);
    ASSERT_EQ(update(session, SoftCertInterface::dataPrivateKey, 0, owner->key().privateDer()), 1);
    EXPECT_TRUE(verifies(*owner, input, sign()));
    EXPECT_TRUE(verifies(*owner, input, sign()));
  }

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (!verifies(rsaLeaf(), input, sign())) ++bad;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(SoftCert, ChangePinSavesTheFileFirst) {
  const std::string path = p12File("change.p12", rsaLeaf(), "old");
  QelPkiSession& session = openWithPin(path, "old");
  int err = 0;
  EXPECT_EQ(session.ChangePin(0, "wrong", "new", &err), 0);
  EXPECT_EQ(err, qel::pki::errWrongPin);

  const std::string before = TempDir::read(path);
  {
    const FileSizeLimit limit(64);
    EXPECT_EQ(session.ChangePin(0, "old", "new", &err), 0);
  }
  EXPECT_EQ(TempDir::read(path), before) << "a failed write leaves the old file";
  EXPECT_TRUE(PkiTestManager::logged("1: SoftCert: Error opening file"));

  // The old PIN still counts, and now the change goes through.
  ASSERT_EQ(session.ChangePin(0, "old", "new", &err), 1);
  openWithPin(path, "old", 0);
  EXPECT_EQ(cert(openWithPin(path, "new"), 0), rsaLeaf().der());
  EXPECT_EQ(session.ChangePin(0, "new", "newer", &err), 1);
}

TEST_F(SoftCert, ChangePinNeedsAnOpenedToken) {
  const std::string path = dir_.write("cert.pem", rsaLeaf().pem());
  QelPkiSession& session = open(path);
  int err = 0;
  EXPECT_EQ(session.ChangePin(0, "", "new", &err), 0);
  EXPECT_EQ(err, qel::pki::errWrongPin);
  EXPECT_EQ(TempDir::read(path), rsaLeaf().pem());
}

TEST_F(SoftCert, KeysAndCertificatesStoredByNumber) {
  QelPkiSession& session = open("MEM");
  const Key other = Key::sharedRsa(4);
  ASSERT_EQ(update(session, SoftCertInterface::dataPrivateKey, 0, rsaLeaf().key().privateDer()), 1);
  ASSERT_EQ(update(session, SoftCertInterface::dataPrivateKey, 1, ecLeaf().key().privateDer()), 1);
  ASSERT_EQ(update(session, SoftCertInterface::dataPrivateKey, 2, other.privateDer()), 1);
  EXPECT_EQ(update(session, SoftCertInterface::dataPrivateKey, 2, other.privateDer()), 0) << "number in use";
  EXPECT_EQ(update(session, SoftCertInterface::dataPrivateKey, 3, "not a key"), 0);
  EXPECT_TRUE(PkiTestManager::logged("1: SoftCert: updatePrivateKey wrong format"));

  // Removing the middle key keeps the last one.
  ASSERT_EQ(update(session, SoftCertInterface::dataPrivateKey, 1, ""), 1);
  EXPECT_EQ(info(session, 101, 1), -1);
  EXPECT_EQ(info(session, 101, 2), 1);
  EXPECT_EQ(data(session, SoftCertInterface::dataPrivateKey, 2), other.privateDer());

  // A generated key takes the number asked for.
  Mif block;
  block.AddInt(1, std::int32_t{2});
  block.AddStr(3, "prime256v1");
  int err = 0;
  EXPECT_EQ(session.KeyGenerate(2, block.Data(), static_cast<int>(block.Length()), 0, &err), 0);
  EXPECT_EQ(err, qel::pki::errKeyExists);
  ASSERT_EQ(session.KeyGenerate(5, block.Data(), static_cast<int>(block.Length()), 0, &err), 1);
  EXPECT_EQ(info(session, 101, 5), 2);
  EXPECT_EQ(info(session, 100, 5), 256);
  EXPECT_FALSE(data(session, SoftCertInterface::dataPublicKey, 5).empty());

  // A certificate stored under a number finds its key and names its issuer a CA.
  ASSERT_EQ(update(session, SoftCertInterface::dataCertificate, 0, rsaLeaf().der()), 1);
  ASSERT_EQ(update(session, SoftCertInterface::dataCertificate, caBase, subCa().der()), 1);
  EXPECT_EQ(cert(session, 0), rsaLeaf().der());
  EXPECT_TRUE(verifiesSha256(rsaLeaf(), "x", signWithKeyObject(session, 0, "x")));
  ASSERT_EQ(update(session, SoftCertInterface::dataCertificate, 0, ""), 1);
  EXPECT_EQ(cert(session, 0), "");
}

TEST_F(SoftCert, CopiesATokenIntoAnEmptyOneThatThenExports) {
  QelPkiSession& source = openWithPin(p12File("copy.p12", ecLeaf(), "pin"), "pin");
  QelPkiSession& target = open("MEM");
  ASSERT_EQ(target.CopyAllFrom(0x15, &source), 1);
  EXPECT_EQ(cert(target, 0), ecLeaf().der());
  EXPECT_EQ(cert(target, caBase), subCa().der());
  EXPECT_EQ(cert(target, caBase + 1), root().der());
  EXPECT_EQ(info(target, 101, 0), 2);

  const std::string exported = data(target, SoftCertInterface::dataPkcs12, 0, std::string("pw") + '\0');
  ASSERT_FALSE(exported.empty());
  QelPkiSession& reopened = open("MEM");
  ASSERT_EQ(update(reopened, SoftCertInterface::dataPkcs12, 0, exported), 1);
  ASSERT_EQ(reopened.CheckPin(0, "pw", nullptr), 1);
  EXPECT_EQ(cert(reopened, 0), ecLeaf().der());
}

TEST_F(SoftCert, LogoutForgetsTheToken) {
  QelPkiSession& session = openWithPin(p12File("logout.p12", rsaLeaf(), "pin"), "pin");
  int err = 0;
  EXPECT_EQ(session.Logout(0, &err), 1);
  EXPECT_EQ(cert(session, 0), "");
  EXPECT_EQ(session.ChangePin(0, "pin", "new", &err), 0);
}

TEST_F(SoftCert, MutatedBlobsAreRefusedSafely) {
  const std::string good = qel::test::pkcs12Der(rsaLeaf(), "pin", {subCa()}, Pkcs12Kind::legacy);
  std::mt19937 random(12521);
  QelPkiSession& session = open("MEM");
  int opened = 0;
  for (int round = 0; round < 150; ++round) {
    std::string blob = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      blob[random() % blob.size()] = static_cast<char>(random());
    }
    if (round % 5 == 0) {
      blob.resize(random() % blob.size());
    }
    ASSERT_EQ(update(session, SoftCertInterface::dataPkcs12, 0, blob), 1);
    opened += session.CheckPin(0, "pin", nullptr);
    cert(session, 0);
  }
  EXPECT_LT(opened, 150);
}

// The status thread, turning every millisecond rather than every half second.
class QuickSoftCert : public SoftCertInterface {
 protected:
  void WaitTurn(ThreadKind /*kind*/, std::chrono::milliseconds /*period*/) override {
    std::this_thread::sleep_for(1ms);
  }
};

QelPkiInterface* makeQuickSoftCert() { return new QuickSoftCert(); }

std::mutex statesMutex;
std::vector<int> states;

void recordState(QelPkiSession* /*session*/, int state) {
  std::lock_guard lock(statesMutex);
  states.push_back(state);
}

std::vector<int> recordedStates() {
  std::lock_guard lock(statesMutex);
  return states;
}

class SoftCertWatch : public SoftCert {
 protected:
  SoftCertWatch() : SoftCert("[SoftCert]\ncheckP12File=1\n") {
    manager_->RegisterInterface(1, makeQuickSoftCert, "PKCS12 Interface", 1, 1);
    std::lock_guard lock(statesMutex);
    states.clear();
  }
};

TEST_F(SoftCertWatch, FileDeletionIsNoticed) {
  const std::string path = p12File("watched.p12", rsaLeaf(), "pin");
  QelPkiSession& session = open(path, recordState);
  ASSERT_EQ(session.CheckPin(0, "pin", nullptr), 1);
  int polling = 0;
  session.IsStatePollingSupported(&polling);
  EXPECT_EQ(polling, 1);

  ASSERT_EQ(unlink(path.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recordedStates().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(recordedStates(), (std::vector<int>{0, 1}));
}

TEST_F(SoftCert, StatusThreadCanBeSwitchedOff) {
  QelPkiSession& session = open(p12File("quiet.p12", rsaLeaf(), "pin"));
  int polling = -1;
  session.IsStatePollingSupported(&polling);
  EXPECT_EQ(polling, 0);
  EXPECT_TRUE(PkiTestManager::logged("6: SoftCert: status thread disabled"));
}

}  // namespace
