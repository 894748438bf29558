// The key-store token: selection, PINs, changes and their cascades, queries, private-key
// operations and a TLS server whose key lives in the store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/QelKeyStoreInterface.h"
#include "support/FailureReport.h"
#include "support/KeyStoreFixture.h"
#include "support/KeyStoreImage.h"
#include "support/TestPki.h"
#include "support/TlsPair.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Key;
using qel::test::PkiTestManager;
namespace image = qel::test::keystoreimage;

// Short names for the list and data types that the fixture's add, remove, numbers and descriptions
// helpers take; the first three name lists of the key store, the last two are data types defined
// on QelPkiInterface.
constexpr int certificates = QelKeyStoreInterface::entriesCertificates;
constexpr int keys = QelKeyStoreInterface::entriesKeys;
constexpr int requests = QelKeyStoreInterface::dataRequest;
constexpr int certificateData = QelPkiInterface::dataCertificate;
constexpr int keyData = QelPkiInterface::dataPrivateKey;

// Built on the first call and reused by every test; its key is shared RSA key 1, so certificates
// issued by it always verify against the same key.
const Cert& rootDe() {
  static const Cert cert = CertBuilder().subject("/C=DE/CN=Root DE").ca().key(Key::sharedRsa(1)).build();
  return cert;
}

// A second root on its own shared RSA key; leaves issued by it let the issuer filters tell the two
// roots apart.
const Cert& rootAt() {
  static const Cert cert = CertBuilder().subject("/C=AT/CN=Root AT").ca().key(Key::sharedRsa(2)).build();
  return cert;
}

// Signed by issuer with the given notAfter text, which selection compares; the serial keeps
// certificates with the same subject and key distinct, as in the renewal test.
Cert leaf(const std::string& subject, const Cert& issuer, const Key& key, const std::string& notAfter,
          long serial) {
  return CertBuilder().subject(subject).issuedBy(issuer).key(key).notAfterText(notAfter).serial(serial).build();
}

// RSA leaf on shared RSA key 0, valid to the end of 2099; the RSA signing, decryption and TLS
// cases use it.
const Cert& rsaCert() {
  static const Cert cert = leaf("/C=DE/CN=rsa.example", rootDe(), Key::sharedRsa(0), "20991231235959Z", 100);
  return cert;
}

// Same issuer and expiry as the RSA leaf, so between the two only the order in which they are
// added decides selection.
const Cert& ecCert() {
  static const Cert cert = leaf("/C=DE/CN=ec.example", rootDe(), Key::sharedEc(0), "20991231235959Z", 101);
  return cert;
}

// The return of EVP_Digest is not checked, so the 32 bytes are only meaningful when the digest
// succeeds.
std::string sha256(const std::string& data) {
  unsigned char md[32];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// Prepends a fixed 19-byte prefix to the hash; the RSA PKCS#1 cases hand this whole block to the
// token, while the PSS and EC cases pass the bare hash.
std::string digestInfo(const std::string& hash) {
  static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + hash;
}

// SHA-1 over the certificate's DER, written as uppercase hex pairs joined by colons: 20 bytes give
// 40 digits and 19 colons, 59 characters in all. Selection cases match prefixes of it, and one
// description field is compared against it.
std::string fingerprint(const Cert& cert) {
  unsigned char md[20];
  unsigned int length = 0;
  X509_digest(cert.get(), EVP_sha1(), md, &length);
  std::string text;
  // Room for a colon, two digits and the terminator; the first byte is written without the colon.
  char pair[4];
  for (unsigned i = 0; i < length; ++i) {
    snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", md[i]);
    text += pair;
  }
  return text;
}

// A byte-pointer view of the string's data for the session calls; it is valid only while the
// string lives and is unchanged.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class KeyStore : public qel::test::KeyStoreFixture {
 protected:
  // Sets the session to address entries by number, passing a 4-byte int32 to GetInfo. Later calls
  // then take their number argument as an entry number, assigned in adding order; without this,
  // the number is ignored and the selected pair is used. An ASSERT inside this static helper ends
  // only the helper, not the calling test.
  static void numberEntries(QelPkiSession& session) {
    std::int32_t mode = QelKeyStoreInterface::numberingByEntry;
    int length = sizeof mode;
    ASSERT_EQ(session.GetInfo(QelKeyStoreInterface::infoNumberingMode, 0, &mode, &length), 1);
  }
};

// ---- Selection

TEST_F(KeyStore, SelectsTheValidCertificateWithTheLatestNotAfter) {
  // One stored pair: the label a case expects and the certificate it holds.
  struct Entry {
    const char* name;
    Cert cert;
  };
  // Two roots, one expired entry (the third), and the second and fourth entries sharing the latest
  // notAfter, 2095; the first two subjects share a name up to case and a suffix, so the pattern
  // cases can tell them apart.
  const std::vector<Entry> entries = {
      {"alice smith", leaf("/C=DE/O=Org/CN=alice smith", rootDe(), Key::sharedEc(1), "20900101000000Z", 1)},
      {"Alice", leaf("/C=AT/CN=Alice", rootAt(), Key::sharedEc(2), "20950101000000Z", 2)},
      {"bob", leaf("/C=DE/CN=bob", rootDe(), Key::sharedEc(3), "20200101000000Z", 3)},  // expired
      {"carol", leaf("/C=DE/CN=carol", rootDe(), Key::sharedEc(4), "20950101000000Z", 4)},
      {"dave", leaf("/C=AT/CN=dave", rootAt(), Key::sharedEc(5), "20800101000000Z", 5)},
  };
  {
    // The first open writes every pair to the store file; each later open(c.init) reads it back,
    // so the numbers seen below are those of a store loaded from its file.
    QelPkiSession& session = open();
    for (const Entry& e : entries) {
      addPair(session, e.cert);
    }
  }
  // A store read from its file numbers the keys first, then the certificates.
  const auto nameOf = [&](int number) {
    // With five entries the keys are 1 to 5 and the certificates 6 to 10, so certificate 9 gives
    // index 3, the fourth entry. A negative number means nothing is selected and gives "". A key
    // number such as 3 wraps the unsigned index past the size and gives "?".
    const std::size_t index = static_cast<std::size_t>(number) - entries.size() - 1;
    return number < 0 ? std::string() : index < entries.size() ? entries[index].name : "?";
  };
  // Maps the DER that cert() returns back to its label; an empty answer becomes "" and unknown DER
  // becomes "?", so both checks compare against the same labels.
  const auto nameOfCert = [&](const std::string& der) {
    for (const Entry& e : entries) {
      if (e.cert.der() == der) {
        return std::string(e.name);
      }
    }
    return std::string(der.empty() ? "" : "?");
  };
  // The fourth entry's fingerprint is used three ways: as an 8-character prefix, as the same
  // prefix lower-cased, and whole with extra digits that match nothing.
  const std::string carolPrint = fingerprint(entries[3].cert);
  struct Case {
    Init init;
    const char* selected;  // "" for none
  };
  // The latest valid notAfter wins, and on a tie the entry added later wins. Subject and issuer
  // filters must both match, so a subject under one root combined with the other root's issuer
  // selects nothing.
  const Case cases[] = {
      {Init(), "carol"},  // as late as Alice, and the later entry
      {Init().withSubject("^/C=DE"), "carol"},
      {Init().withSubject("^/C=AT"), "Alice"},
      {Init().withSubject("^/C=DE/O="), "alice smith"},
      {Init().withSubject("Alice*"), "Alice"},
      {Init().withSubject("alice s*"), "alice smith"},
      {Init().withSubject("ALICE"), "Alice"},
      {Init().withSubject("Alic"), ""},
      {Init().withSubject("bob"), ""},  // expired, even as the only candidate
      {Init().withIssuer("^/C=AT/CN=Root AT"), "Alice"},
      {Init().withIssuer("Root DE"), "carol"},
      {Init().withSubject("^/C=AT").withIssuer("Root DE"), ""},
      {Init().withFingerprint(carolPrint.substr(0, 8)), "carol"},
      {Init().withFingerprint(qel::toLowerCopy(carolPrint.substr(0, 8))), "carol"},
      {Init().withFingerprint(carolPrint + "00"), ""},
      {Init().withSubject("^/C=(DE"), ""},  // does not compile
  };
  // Every case opens a fresh session on the same file. It checks both the selected number and the
  // certificate handed out for an arbitrary number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init.subject + " | " + c.init.issuer + " | " + c.init.fingerprint);
    QelPkiSession& session = open(c.init);
    EXPECT_EQ(nameOf(info(session, QelKeyStoreInterface::infoSelectedNumber)), c.selected);
    // Without numbering the number given does not matter.
    EXPECT_EQ(nameOfCert(cert(session, 77)), c.selected);
  }
  // Selection logs each candidate's subject. The invalid pattern of the last case is logged as
  // well, and only the start of that line is compared.
  EXPECT_TRUE(PkiTestManager::logged("9: QEL Key Store:  cert subject: /C=DE/O=Org/CN=alice smith"));
  const std::vector<std::string> log = PkiTestManager::log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("1: QEL Key Store: subjectMatch is no valid regular expression");
  }));
}

// Same subject and key with a later notAfter: adding only the renewed certificate succeeds because
// its key is already stored, and selection then prefers it.
TEST_F(KeyStore, ARenewedCertificateIsTheOneHandedOut) {
  QelPkiSession& session = open();
  const Cert old = leaf("/CN=server", rootDe(), Key::sharedEc(6), "20900101000000Z", 1);
  const Cert renewed = leaf("/CN=server", rootDe(), Key::sharedEc(6), "20950101000000Z", 2);
  addPair(session, old);
  ASSERT_EQ(add(session, certificateData, renewed.der()), 1);
  EXPECT_EQ(cert(session), renewed.der());
  // Key 1, old certificate 2, renewed certificate 3.
  EXPECT_EQ(info(session, QelKeyStoreInterface::infoSelectedNumber), 3);
}

// ---- PINs

TEST_F(KeyStore, CheckPinOpensKeysStoredUnderAnotherPin) {
  // The key was stored under 5678 while the file's PIN is 1234.
  const Cert own = leaf("/CN=own pin", rootDe(), Key::sharedRsa(0), "20991231235959Z", 5);
  // A file built by hand. Its outer records are sealed with the file PIN 1234 and the key block
  // inside with 5678, so the file opens with the usual PIN but the key does not. The records
  // tagged 2 and 1 carry the key block and the certificate.
  dir_.write("store.dat", image::chain(image::fileRecords(
                              image::chain({{2, image::keyBlock(own.key(), "5678")}, {1, own.der()}}), "1234")));
  QelPkiSession& session = open();
  ASSERT_EQ(cert(session), own.der());  // selects it and its key
  const std::string input = digestInfo(sha256("data"));
  // Signs the prefixed hash through RsaPrivateEncrypt into a 256-byte buffer; it returns the
  // call's result and leaves the error code in *err.
  const auto sign = [&](int* err) {
    std::string sig(256, '\0');
    int length = 256;
    return session.RsaPrivateEncrypt(0, u8(input), static_cast<int>(input.size()),
                                     reinterpret_cast<std::uint8_t*>(sig.data()), &length, err);
  };
  int err = 0;
  // Before any CheckPin is accepted the key cannot be opened, so signing fails with err 11.
  EXPECT_EQ(sign(&err), 0);
  EXPECT_EQ(err, 11);
  // The file PIN does not open this key, and a 256-character PIN is refused with a different code,
  // 56.
  EXPECT_EQ(session.CheckPin(0, "1234", &err), 0);
  EXPECT_EQ(err, 11);
  EXPECT_EQ(session.CheckPin(0, std::string(256, '5').c_str(), &err), 0);
  EXPECT_EQ(err, 56);
  EXPECT_EQ(session.CheckPin(0, "5678", &err), 1);
  EXPECT_EQ(err, 0);
  // Once 5678 is accepted it is kept and opens the key for signing.
  EXPECT_EQ(sign(&err), 1);
  // A wrong PIN leaves the last right one in place.
  EXPECT_EQ(session.CheckPin(0, "0000", &err), 0);
  EXPECT_EQ(err, 11);
  EXPECT_EQ(sign(&err), 1);

  // A key added now is protected with the last PIN; the file with the global one.
  ASSERT_EQ(add(session, keyData, image::privateKeyDer(Key::sharedEc(0))), 1);
  // The saved file still opens with the global PIN 1234, and its second record must be the new
  // key's block, sealed with the kept 5678.
  const image::Records payload = image::openPayload(fileContent(storePath()), "1234");
  EXPECT_EQ(image::openKeyBlock(payload[1].value, "5678"), image::privateKeyDer(Key::sharedEc(0)));
}

// With no key at all CheckPin fails with err 22. With a key but no certificate selecting it,
// nothing is selected and it fails with err 53.
TEST_F(KeyStore, CheckPinNeedsAKey) {
  QelPkiSession& session = open();
  int err = 0;
  EXPECT_EQ(session.CheckPin(0, "1234", &err), 0);
  EXPECT_EQ(err, 22);
  // A key, but no certificate that selects it.
  ASSERT_EQ(add(session, keyData, image::privateKeyDer(Key::sharedEc(0))), 1);
  EXPECT_EQ(session.CheckPin(0, "1234", &err), 0);
  EXPECT_EQ(err, 53);
  // With numbering on, number 1 names the key itself, which needs no selecting certificate.
  numberEntries(session);
  EXPECT_EQ(session.CheckPin(1, "1234", &err), 1);
}

// An empty store: every failing operation says why, and hands out nothing.
TEST_F(KeyStore, FailingOperationsReportWhy) {
  using qel::test::FailureReport;
  // One failing call, and the error code and error text its report must carry.
  struct Case {
    const char* what;
    std::function<FailureReport(QelPkiSession&)> run;
    int err;  // 0: any but 0
    const char* text;
  };
  const Case cases[] = {
      {"a PIN check without a key", [](QelPkiSession& s) { return qel::test::checkPinReport(s, 0, "1234"); },
       qel::pki::errNoKeyEntry, "QEL Key Store: Private Key not found!"},
      {"a certificate it does not hold", [](QelPkiSession& s) { return qel::test::getCertReport(s, 0); }, 0,
       "QEL Key Store: Certificate could not be found!"},
      {"signing without a key", [](QelPkiSession& s) { return qel::test::signHashReport(s, 0); }, qel::pki::errNoKey,
       "QEL Key Store: Private Key not found!"},
      {"a data type it does not know", [](QelPkiSession& s) { return qel::test::getDataReport(s, 77, 0); },
       qel::pki::errNotSupported, "QEL Key Store: Not supported!"},
      {"a certificate that does not decode",
       [](QelPkiSession& s) { return qel::test::updateDataReport(s, certificateData, 0, "junk"); },
       qel::pki::errBadParameter, "QEL Key Store: Invalid Certificate format!"},
  };
  // All cases share one empty session, and every call fails, so the store stays empty throughout.
  QelPkiSession& session = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::expectReportedFailure(c.run(session), c.err, c.text);
  }
}

// ---- Changes

TEST_F(KeyStore, AddingAndRemovingKeepsKeysWithTheirUsers) {
  // Steps run in order on one session. Each one checks the result, err, the numbers each list
  // holds afterwards and the record count in the file.
  QelPkiSession& session = open();
  const Key key = Key::sharedRsa(0);
  const Cert first = leaf("/CN=first", rootDe(), key, "20991231235959Z", 11);
  const Cert second = leaf("/CN=second", rootDe(), key, "20991231235959Z", 12);
  const std::string requestBlock = image::requestBlock(qel::test::requestDer(key, "/CN=request"), 3);
  const std::string otherRequest = image::requestBlock(qel::test::requestDer(Key::sharedEc(0), "/CN=other"), 0);
  // A change and the store it must leave: keys, certs and requests are the numbers each list must
  // hold once the step is done.
  struct Step {
    const char* what;
    int type;
    std::string data;  // empty: remove number
    int number;
    int result;
    int err;
    std::vector<int> keys;
    std::vector<int> certs;
    std::vector<int> requests;
  };
  // Numbers follow adding order and are never reused: key 1, certificates 2 and 3, request 4, then
  // key 5 and certificate 6 after everything is gone. Removing the last certificate or request of
  // a key removes the key too. A key still in use is refused with 69, and a duplicate with 68.
  const Step steps[] = {
      {"certificate before its key", certificateData, first.der(), 0, 0, 22, {}, {}, {}},
      {"request before its key", requests, otherRequest, 0, 0, 22, {}, {}, {}},
      {"key", keyData, image::privateKeyDer(key), 0, 1, 0, {1}, {}, {}},
      {"the same key again", keyData, image::privateKeyDer(key), 0, 0, 68, {1}, {}, {}},
      {"not a key", keyData, "junk", 0, 0, 56, {1}, {}, {}},
      {"certificate", certificateData, first.der(), 0, 1, 0, {1}, {2}, {}},
      {"the same certificate again", certificateData, first.der(), 0, 0, 68, {1}, {2}, {}},
      {"second certificate", certificateData, second.der(), 0, 1, 0, {1}, {2, 3}, {}},
      {"request", requests, requestBlock, 0, 1, 0, {1}, {2, 3}, {4}},
      {"key in use", keyData, "", 1, 0, 69, {1}, {2, 3}, {4}},
      {"one of two certificates", certificateData, "", 2, 1, 0, {1}, {3}, {4}},
      {"the last certificate, a request still uses the key", certificateData, "", 3, 1, 0, {1}, {}, {4}},
      {"key in use by a request", keyData, "", 1, 0, 69, {1}, {}, {4}},
      {"the request, the key goes with it", requests, "", 4, 1, 0, {}, {}, {}},
      {"no such entry", certificateData, "", 2, 0, 52, {}, {}, {}},
      {"key again", keyData, image::privateKeyDer(key), 0, 1, 0, {5}, {}, {}},
      {"certificate again", certificateData, first.der(), 0, 1, 0, {5}, {6}, {}},
      {"the only certificate, the key goes with it", certificateData, "", 6, 1, 0, {}, {}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    int err = 0;
    // A step without data removes entry number; otherwise it adds data as type.
    EXPECT_EQ(s.data.empty() ? remove(session, s.type, s.number, &err) : add(session, s.type, s.data, &err),
              s.result);
    EXPECT_EQ(err, s.err);
    EXPECT_EQ(numbers(session, keys), s.keys);
    EXPECT_EQ(numbers(session, certificates), s.certs);
    EXPECT_EQ(numbers(session, requests), s.requests);
    // The file holds what memory holds.
    const std::vector<image::Record> payload =
        s.keys.empty() && !std::filesystem::exists(storePath()) ? std::vector<image::Record>{}
                                                                 : image::openPayload(fileContent(storePath()), "1234");
    // A file missing after the last entry is gone counts as no records. Otherwise the file, opened
    // with the global PIN, must hold one record per entry in memory.
    EXPECT_EQ(payload.size(), s.keys.size() + s.certs.size() + s.requests.size());
  }
}

TEST_F(KeyStore, KeyGenerateAddsTheKeyWithoutSavingIt) {
  QelPkiSession& session = open();
  addPair(session, rsaCert());
  const std::string saved = fileContent(storePath());
  // KeyGenerate takes its parameters as a Mif: tag 1 set to 2 and tag 3 naming the curve, passed
  // as they are.
  Mif parameters;
  parameters.AddInt(1, 2);
  parameters.AddStr(3, "prime256v1");
  int err = -1;
  ASSERT_EQ(session.KeyGenerate(0, parameters.Data(), static_cast<int>(parameters.Length()), 0, &err), 1);
  EXPECT_EQ(err, 0);
  // addPair gave key 1 and certificate 2, so the generated key becomes number 3.
  EXPECT_EQ(numbers(session, keys), (std::vector<int>{1, 3}));
  // The file is byte for byte what it was before generating.
  EXPECT_EQ(fileContent(storePath()), saved);
  // The next change that is saved takes it along.
  ASSERT_EQ(session.SaveToFile(storePath().c_str(), nullptr), 1);
  EXPECT_EQ(numbers(open(), keys).size(), 2u);

  // The same Mif, reset, names an unknown curve; generation fails and is logged.
  parameters.Reset();
  parameters.AddInt(1, 2);
  parameters.AddStr(3, "no such curve");
  EXPECT_EQ(session.KeyGenerate(0, parameters.Data(), static_cast<int>(parameters.Length()), 0, &err), 0);
  EXPECT_TRUE(PkiTestManager::logged("1: QEL Key Store: KeyGenerateIntern failed"));
}

// With an empty global PIN, adding a key fails with err 11 and an explicit save is refused, so
// nothing reaches the file.
TEST_F(KeyStore, ChangesNeedTheGlobalPinToBeSaved) {
  QelPkiSession& session = open(Init().withPin(""));
  int err = 0;
  EXPECT_EQ(add(session, keyData, image::privateKeyDer(Key::sharedEc(0)), &err), 0);
  EXPECT_EQ(err, 11);
  EXPECT_EQ(session.SaveToFile(storePath().c_str(), nullptr), 0);
  EXPECT_TRUE(PkiTestManager::logged("1: QEL Key Store: cant save without global PIN"));
}

// ---- Queries

TEST_F(KeyStore, DescribesItsEntries) {
  // The pair and the request all use shared RSA key 0, so their descriptions refer to one key.
  QelPkiSession& session = open();
  addPair(session, rsaCert());
  ASSERT_EQ(add(session, requests, image::requestBlock(qel::test::requestDer(Key::sharedRsa(0), "/CN=req"), 9)), 1);
  cert(session);  // selects

  // Field 101 of the key's description is 59 characters, the length fingerprint() gives for 20
  // bytes. The certificate and the request carry the same text, which ties them to this key.
  const std::string keyIdText = image::valueOf(descriptions(session, keys)[0], 101);
  ASSERT_EQ(keyIdText.size(), 59u);
  const image::Records certBlock = descriptions(session, certificates)[0];
  std::vector<std::uint16_t> order;
  for (const image::Record& r : certBlock) {
    order.push_back(r.oid);
  }
  // The certificate's description must list its fields in exactly this order.
  EXPECT_EQ(order, (std::vector<std::uint16_t>{301, 11, 12, 31, 32, 51, 52, 62, 101, 54, 304}));
  // Field 301 holds the entry number in every description: 2 for this certificate, 1 for the key
  // and 3 for the request.
  EXPECT_EQ(image::toInt32(image::valueOf(certBlock, 301)), 2);
  EXPECT_EQ(image::valueOf(certBlock, 11), "/C=DE/CN=Root DE");
  EXPECT_EQ(image::valueOf(certBlock, 12), "Root DE");
  EXPECT_EQ(image::valueOf(certBlock, 31), "/C=DE/CN=rsa.example");
  EXPECT_EQ(image::valueOf(certBlock, 32), "rsa.example");
  EXPECT_NE(image::valueOf(certBlock, 52).find("2099 23:59:59"), std::string::npos);
  EXPECT_EQ(image::valueOf(certBlock, 62), fingerprint(rsaCert()));
  EXPECT_EQ(image::valueOf(certBlock, 101), keyIdText);
  EXPECT_EQ(image::toInt32(image::valueOf(certBlock, 54)), 0);
  EXPECT_EQ(image::toInt32(image::valueOf(certBlock, 304)), 1);

  const image::Records keyBlock = descriptions(session, keys)[0];
  EXPECT_EQ(image::toInt32(image::valueOf(keyBlock, 301)), 1);
  EXPECT_EQ(image::toInt32(image::valueOf(keyBlock, 302)), 1);
  const image::Records requestBlock = descriptions(session, requests)[0];
  EXPECT_EQ(image::toInt32(image::valueOf(requestBlock, 301)), 3);
  EXPECT_EQ(image::valueOf(requestBlock, 31), "/CN=req");
  EXPECT_EQ(image::valueOf(requestBlock, 32), "req");
  EXPECT_EQ(image::valueOf(requestBlock, 101), keyIdText);
  // Field 303 returns the 9 given to requestBlock.
  EXPECT_EQ(image::toInt32(image::valueOf(requestBlock, 303)), 9);

  // An answer that does not fit gives nothing.
  std::string answer(1 << 16, '\0');
  int length = static_cast<int>(answer.size());
  // The first call, with 64 KiB of room, learns the length the certificate list needs.
  ASSERT_EQ(session.GetAvailableEntries(certificates, nullptr, 0, answer.data(), &length), 1);
  const int needed = length;
  // One byte less fails and reports length 0 instead of a partial answer.
  length = needed - 1;
  EXPECT_EQ(session.GetAvailableEntries(certificates, nullptr, 0, answer.data(), &length), 0);
  EXPECT_EQ(length, 0);
  length = 0;
  // An unknown list type succeeds with an empty answer, even with length 0.
  EXPECT_EQ(session.GetAvailableEntries(0x1234, nullptr, 0, answer.data(), &length), 1);
  EXPECT_EQ(length, 0);
}

TEST_F(KeyStore, GetInfoTable) {
  QelPkiSession& session = open();
  addPair(session, rsaCert());
  addPair(session, ecCert());
  cert(session);  // selects the later of the two: the EC pair
  struct Case {
    int id;
    int index;
    int expected;  // -1: fails
  };
  // GetInfo answers for the selected EC pair by info id, with index 0; -1 marks the ids the store
  // refuses.
  const Case cases[] = {{2, 0, 4},    {3, 0, 32},  {8, 0, 9},   {100, 0, 256}, {101, 0, 2},
                        {102, 0, 1},  {1002, 0, 4}, {1003, 0, 4}, {1, 0, -1},  {9999, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(info(session, c.id, c.index), c.expected);
  }
  numberEntries(session);
  EXPECT_EQ(info(session, 100, 1), 2048);
  EXPECT_EQ(info(session, 101, 1), 1);
  // Integer answers need room for exactly four bytes.
  std::int64_t wide = 0;
  int length = sizeof wide;
  // An 8-byte buffer is refused even though it could hold the value.
  EXPECT_EQ(session.GetInfo(2, 0, &wide, &length), 0);

  // The path answer needs room for its terminating NUL. A length equal to the path's own length
  // fails; one more succeeds and leaves a C string equal to the path.
  const std::string path = storePath();
  std::string text(path.size() + 1, 'x');
  length = static_cast<int>(path.size());
  EXPECT_EQ(session.GetInfo(QelKeyStoreInterface::infoStorePath, 0, text.data(), &length), 0);
  length = static_cast<int>(text.size());
  ASSERT_EQ(session.GetInfo(QelKeyStoreInterface::infoStorePath, 0, text.data(), &length), 1);
  EXPECT_STREQ(text.c_str(), path.c_str());
}

TEST_F(KeyStore, NumbersGoOnAcrossLogoutAndInit) {
  {
    // The writer leaves key 1, certificate 2 and request 3 in the file.
    QelPkiSession& writer = open();
    addPair(writer, rsaCert());
    ASSERT_EQ(add(writer, requests, image::requestBlock(qel::test::requestDer(Key::sharedRsa(0), "/CN=r"), 0)), 1);
  }
  QelPkiSession& session = open();
  // A session loaded from the file continues from the highest number it handed out.
  EXPECT_EQ(info(session, QelKeyStoreInterface::infoLastNumber), 3);
  int err = 0;
  // Logout empties the lists and the selection without touching the file.
  EXPECT_EQ(session.Logout(0, &err), 1);
  EXPECT_EQ(numbers(session, certificates), std::vector<int>{});
  EXPECT_EQ(cert(session), "");
  // Re-initialising the same interface with path and PIN reads the entries again. They are
  // numbered 4, 5 and 6, keys before certificates before requests, continuing from 3 instead of
  // starting over.
  Mif block;
  block.AddStr(QelKeyStoreInterface::initStorePath, storePath());
  block.AddStr(QelKeyStoreInterface::initGlobalPin, "1234");
  ASSERT_EQ(session.GetInterface()->Init(reinterpret_cast<const char*>(block.Data()),
                                         static_cast<int>(block.Length()), 0, &err),
            1);
  EXPECT_EQ(info(session, QelKeyStoreInterface::infoLastNumber), 6);
  EXPECT_EQ(numbers(session, keys), (std::vector<int>{4}));
  EXPECT_EQ(numbers(session, certificates), (std::vector<int>{5}));
  EXPECT_EQ(numbers(session, requests), (std::vector<int>{6}));
}

TEST_F(KeyStore, KeyData) {
  QelPkiSession& session = open();
  addPair(session, rsaCert());
  addPair(session, ecCert());
  // With numbering on: RSA key 1, its certificate 2, EC key 3, its certificate 4.
  numberEntries(session);
  // Reads one entry of the given type into room bytes, 4096 by default. Any failure gives "-", so
  // a failed read never equals real data.
  const auto data = [&](int type, int number, int* err, int room = 4096) {
    std::string buffer(static_cast<std::size_t>(room), '\0');
    int length = room;
    return session.GetData(type, number, reinterpret_cast<std::uint8_t*>(buffer.data()), &length, err) == 1
               ? buffer.substr(0, static_cast<std::size_t>(length))
               : std::string("-");
  };
  int err = 0;
  unsigned char* der = nullptr;
  // The RSA public key as i2d_PublicKey encodes it, copied into a string and freed at once.
  const int rsaLength = i2d_PublicKey(rsaCert().key().get(), &der);
  const std::string rsaPublic(reinterpret_cast<char*>(der), static_cast<std::size_t>(rsaLength));
  OPENSSL_free(der);
  EXPECT_EQ(data(QelPkiInterface::dataPublicKey, 1, &err), rsaPublic);
  // The EC key is expected in the form the test key's publicDer() gives.
  EXPECT_EQ(data(QelPkiInterface::dataPublicKey, 3, &err), ecCert().key().publicDer());
  // Room one byte short of the key's length fails.
  EXPECT_EQ(data(QelPkiInterface::dataPublicKey, 1, &err, rsaLength - 1), "-");
  // The private key only with a PIN that CheckPin accepted.
  EXPECT_EQ(data(keyData, 1, &err), "-");
  EXPECT_EQ(err, 11);
  // Accepting the global PIN for key 1 lets its private key be read out.
  ASSERT_EQ(session.CheckPin(1, "1234", &err), 1);
  EXPECT_EQ(data(keyData, 1, &err), image::privateKeyDer(rsaCert().key()));
  EXPECT_EQ(data(certificateData, 4, &err), ecCert().der());
}

// ---- Private-key operations

TEST_F(KeyStore, SignHashTable) {
  QelPkiSession& session = open();
  addPair(session, rsaCert());
  addPair(session, ecCert());
  // RSA key 1 and EC key 3 are addressed directly; certificates 2 and 4 are not used here.
  numberEntries(session);
  const std::string data = "message";
  const std::string hash = sha256(data);
  // PSS over SHA-256 for the RSA key; the second parameter set asks for the EC signature as DER
  // instead of raw r|s.
  PaddingParams pss;
  pss.SetHashId(PaddingParams::sha256);
  pss.SetPadding(PaddingParams::pss);
  PaddingParams der;
  der.SetDerSignature(true);
  enum Check { none, pkcs1, pssCheck, ecRaw, ecDer };
  struct Case {
    const char* what;
    int number;
    std::string input;
    const PaddingParams* params;
    int room;
    int err;  // 0: success
    Check check;
  };
  // The RSA signature fills 256 bytes, so 255 fails with err 66. Raw EC output is r and s of 32
  // bytes each, 64 bytes, so 63 fails the same way. PSS checks the input against the hash length:
  // 20 bytes for SHA-256's 32 fails with err 56 and is logged.
  const Case cases[] = {
      {"RSA PKCS#1 over a DigestInfo", 1, digestInfo(hash), nullptr, 256, 0, pkcs1},
      {"RSA PSS over SHA-256", 1, hash, &pss, 256, 0, pssCheck},
      {"RSA PSS with a SHA-1 sized hash", 1, hash.substr(0, 20), &pss, 256, 56, none},
      {"RSA into 255 bytes", 1, digestInfo(hash), nullptr, 255, 66, none},
      {"EC raw r|s", 3, hash, nullptr, 64, 0, ecRaw},
      {"EC DER", 3, hash, &der, 80, 0, ecDer},
      {"EC raw into 63 bytes", 3, hash, nullptr, 63, 66, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sig(static_cast<std::size_t>(c.room), '\0');
    int length = c.room;
    int err = 0;
    EXPECT_EQ(session.SignHash(c.number, u8(c.input), static_cast<int>(c.input.size()), c.params,
                               reinterpret_cast<std::uint8_t*>(sig.data()), &length, &err),
              c.err == 0 ? 1 : 0);
    EXPECT_EQ(err, c.err);
    // On failure the buffer is cut to nothing, so no stale bytes are checked.
    sig.resize(c.err == 0 ? static_cast<std::size_t>(length) : 0);
    // Each check verifies with the matching certificate over the original message, not the hash;
    // raw EC output is converted to DER first.
    switch (c.check) {
      case pkcs1:
        EXPECT_TRUE(qel::test::verifiesSha256(rsaCert(), data, sig));
        break;
      case pssCheck:
        EXPECT_TRUE(qel::test::verifiesSha256(rsaCert(), data, sig, RSA_PKCS1_PSS_PADDING));
        break;
      case ecRaw:
        EXPECT_EQ(sig.size(), 64u);
        EXPECT_TRUE(qel::test::verifiesSha256(ecCert(), data, qel::test::ecdsaRawToDer(sig)));
        break;
      case ecDer:
        EXPECT_TRUE(qel::test::verifiesSha256(ecCert(), data, sig));
        break;
      case none:
        break;
    }
  }
  EXPECT_TRUE(PkiTestManager::logged("1:   invalid input length. in=20, hashLen=32"));
}

TEST_F(KeyStore, RsaPrivateOperations) {
  QelPkiSession& session = open();
  addPair(session, rsaCert());
  addPair(session, ecCert());
  numberEntries(session);
  // Enciphered with the certificate's public key, PKCS#1 v1.5.
  const std::string secret = "the premaster secret";
  // Encrypts with the certificate's public key under the context's default padding.
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(rsaCert().get()), nullptr));
  std::string enciphered(256, '\0');
  std::size_t size = enciphered.size();
  ASSERT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(enciphered.data()), &size, u8(secret),
                               secret.size()) == 1);
  // Asks for no padding removal, so the full 256-byte block comes back with the secret at its end.
  PaddingParams raw;
  raw.SetPadding(PaddingParams::none);
  struct Case {
    const char* what;
    int number;
    const PaddingParams* params;
    int room;
    int err;
    std::size_t length;
  };
  // The secret is 20 bytes, so 19 bytes of room fail with err 66; number 3 is the EC key and fails
  // with err 54.
  const Case cases[] = {
      {"PKCS#1", 1, nullptr, 256, 0, secret.size()},
      {"no padding", 1, &raw, 256, 0, 256},
      {"PKCS#1 into too little room", 1, nullptr, 19, 66, 0},
      {"an EC key", 3, nullptr, 256, 54, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out(static_cast<std::size_t>(c.room), '\0');
    int length = c.room;
    int err = 0;
    EXPECT_EQ(session.RsaPrivateDecrypt(c.number, u8(enciphered), 256, c.params,
                                        reinterpret_cast<std::uint8_t*>(out.data()), &length, &err),
              c.err == 0 ? 1 : 0);
    EXPECT_EQ(err, c.err);
    if (c.err == 0) {
      EXPECT_EQ(static_cast<std::size_t>(length), c.length);
      // Both successful cases end in the secret: PKCS#1 returns it alone, while no padding returns
      // it at the end of the block.
      EXPECT_TRUE(out.substr(0, static_cast<std::size_t>(length)).ends_with(secret));
    }
  }
  // Without a selected certificate there is no key.
  QelPkiSession& unselected = open(Init().withSubject("nobody"));
  std::string out(256, '\0');
  int length = 256;
  int err = 0;
  EXPECT_EQ(unselected.RsaPrivateEncrypt(0, u8(secret), static_cast<int>(secret.size()),
                                         reinterpret_cast<std::uint8_t*>(out.data()), &length, &err),
            0);
  EXPECT_EQ(err, 53);
}

// ---- As the server uses it

TEST_F(KeyStore, ServesTlsWithItsKey) {
  struct Case {
    const char* what;
    Cert cert;
    int version;
  };
  const Case cases[] = {
      {"RSA, TLS 1.2", rsaCert(), TLS1_2_VERSION},
      {"RSA, TLS 1.0", rsaCert(), TLS1_VERSION},
      {"P-256, TLS 1.2", ecCert(), TLS1_2_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a store file, so the store holds only this pair and selects it.
    std::filesystem::remove(storePath());
    addPair(open(), c.cert);
    // Opened as the server opens its token (by media type, through the registration that
    // QelPkiInit makes), then the certificate, then the key.
    int err = 0;
    Mif block;
    block.AddStr(QelKeyStoreInterface::initStorePath, storePath());
    block.AddStr(QelKeyStoreInterface::initGlobalPin, "1234");
    // The init data is a Mif with path and global PIN, as a re-Init uses. The session is owned
    // here and closed at the end of each case.
    const std::unique_ptr<QelPkiSession> session(manager_->OpenSession(
        QelKeyStoreInterface::mediaType, reinterpret_cast<const char*>(block.Data()),
        static_cast<int>(block.Length()), 0, nullptr, &err));
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(cert(*session), c.cert.der());
    // GetSigningKey(0) gives an OpenSSL key for the selected pair. The server pairs it with the
    // certificate, and the client verifies the chain against the DE root, so the handshake
    // exercises the store's key for that certificate.
    EVP_PKEY* key = session->GetSigningKey(0);
    ASSERT_NE(key, nullptr);
    const qel::test::SslCtxPtr server = qel::test::tokenServerContext(c.cert, key);
    const qel::test::SslCtxPtr client = qel::test::verifyingClientContext(c.version, rootDe());
    ASSERT_TRUE(server && client);
    EXPECT_TRUE(qel::test::runHandshake(client.get(), server.get())) << qel::test::takeOpenSslErrors();
  }
}

}  // namespace
