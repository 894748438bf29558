// The key-store file: its bytes against a reader and writer made straight from the
// documented format, damaged files, and writes that fail.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pki/QelPkiSession.h"
#include "pki/interfaces/QelKeyStoreInterface.h"
#include "support/ByteMutator.h"
#include "support/FileSizeLimit.h"
#include "support/KeyStoreFixture.h"
#include "support/KeyStoreImage.h"
#include "support/TestPki.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::FileSizeLimit;
using qel::test::Key;
using qel::test::PkiTestManager;
namespace image = qel::test::keystoreimage;
using image::Record;
using image::Records;

// Short names for the entry and data types that the tests pass to the fixture's helpers and to
// session calls. The first three select numbered entries, and the last two select what add and
// remove store.
constexpr int certificates = QelKeyStoreInterface::entriesCertificates;
constexpr int keys = QelKeyStoreInterface::entriesKeys;
constexpr int requests = QelKeyStoreInterface::dataRequest;
constexpr int certificateData = QelPkiInterface::dataCertificate;
constexpr int keyData = QelPkiInterface::dataPrivateKey;

// Built on first call and kept as a function-local static, so the certificates issued from it and
// every test share one CA certificate on shared RSA key 1.
const Cert& root() {
  static const Cert cert = CertBuilder().subject("/CN=Store Root").ca().key(Key::sharedRsa(1)).build();
  return cert;
}

// Issued by root() on shared RSA key 0 with serial 2. Its key is also the key the request below is
// made for.
const Cert& rsaCert() {
  static const Cert cert =
      CertBuilder().subject("/C=DE/CN=rsa.example").issuedBy(root()).key(Key::sharedRsa(0)).serial(2).build();
  return cert;
}

// Issued by root() on shared EC key 0 with serial 3. It gives the store a second, non-RSA pair,
// whose key block records differ from the RSA one (records 23 and 24 in
// WritesTheDocumentedFormat).
const Cert& ecCert() {
  static const Cert cert =
      CertBuilder().subject("/C=DE/CN=ec.example").issuedBy(root()).key(Key::sharedEc(0)).serial(3).build();
  return cert;
}

// A request on the same key and subject as rsaCert(), so its key id equals that of the RSA key
// block, which ReadsAFileMadeFromTheDocumentedFormat checks.
const std::string& request() {
  static const std::string der = qel::test::requestDer(Key::sharedRsa(0), "/C=DE/CN=rsa.example");
  return der;
}

// Two lower-case hex digits per byte, with a colon before each pair but the first: bytes 0x0a 0xff
// give "0a:ff", and empty input gives "". The format is picked by out.empty(), and pair holds
// ":ff" plus its terminating null.
std::string hexWithColons(const std::string& bytes) {
  std::string out;
  char pair[4];
  for (unsigned char b : bytes) {
    snprintf(pair, sizeof pair, out.empty() ? "%02x" : ":%02x", b);
    out += pair;
  }
  return out;
}

// Record oids in their order, so a test can compare a file's layout as one sequence.
std::vector<std::uint16_t> oids(const Records& records) {
  std::vector<std::uint16_t> out;
  for (const Record& r : records) {
    out.push_back(r.oid);
  }
  return out;
}

// The fixed 19-byte prefix followed by the 32-byte SHA-256 of data, 51 bytes in all. This is the
// input that RsaPrivateEncrypt signs in the reading test; EVP_Digest's return value is not
// checked.
std::string sha256DigestInfo(const std::string& data) {
  static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned char md[32];
  EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) +
         std::string(reinterpret_cast<const char*>(md), sizeof md);
}

class KeyStoreFile : public qel::test::KeyStoreFixture {
 protected:
  // The payload of a store with the RSA and EC pairs and a request for the RSA key.
  static std::string fullPayload(const std::string& pin) {
    // Two key blocks (oid 2), two certificates (oid 1) and the request (oid 3), all under one PIN.
    // The reader numbers them in this order, so keys get 1 and 2, certificates 3 and 4, and the
    // request 5.
    return image::chain({{2, image::keyBlock(rsaCert().key(), pin)},
                         {2, image::keyBlock(ecCert().key(), pin)},
                         {1, rsaCert().der()},
                         {1, ecCert().der()},
                         {3, image::requestBlock(request(), 7)}});
  }

  // Writes the joined records to store.dat, the file that openStore({}) then reads in these tests.
  void writeStore(const Records& file) { dir_.write("store.dat", image::chain(file)); }

  // Key and certificate of the RSA pair through the interface, saved to the file.
  QelPkiSession& openWithRsaPair() {
    // The key gets number 1 and the certificate number 2, which later tests expect from the
    // counter.
    QelPkiSession& session = open();
    addPair(session, rsaCert());
    return session;
  }
};

TEST_F(KeyStoreFile, ReadsAFileMadeFromTheDocumentedFormat) {
  // fileRecords seals the payload under "1234" and adds the header records around it.
  // openStore({}) opens with the default Init, whose PIN must match for anything to load.
  writeStore(image::fileRecords(fullPayload("1234"), "1234"));
  const Opened opened = openStore({});
  ASSERT_EQ(opened.result, 1);
  EXPECT_EQ(opened.err, 0);
  QelPkiSession& session = *opened.session;

  // Numbered in file order from the interface's counter.
  EXPECT_EQ(numbers(session, keys), (std::vector<int>{1, 2}));
  EXPECT_EQ(numbers(session, certificates), (std::vector<int>{3, 4}));
  EXPECT_EQ(numbers(session, requests), (std::vector<int>{5}));
  EXPECT_EQ(info(session, QelKeyStoreInterface::infoLastNumber), 5);

  // The key ids tie keys, certificates and the request together.
  const std::vector<Records> keyBlocks = descriptions(session, keys);
  ASSERT_EQ(keyBlocks.size(), 2u);
  EXPECT_EQ(image::valueOf(keyBlocks[0], 101), hexWithColons(image::keyId(rsaCert().key())));
  EXPECT_EQ(image::valueOf(keyBlocks[1], 101), hexWithColons(image::keyId(ecCert().key())));
  EXPECT_EQ(image::valueOf(descriptions(session, certificates)[0], 101), image::valueOf(keyBlocks[0], 101));
  EXPECT_EQ(image::valueOf(descriptions(session, requests)[0], 101), image::valueOf(keyBlocks[0], 101));

  // numberingByEntry goes in a 4-byte buffer with length set to its size before the certificates
  // and the request are fetched by their entry numbers.
  std::int32_t byNumber = QelKeyStoreInterface::numberingByEntry;
  int length = sizeof byNumber;
  ASSERT_EQ(session.GetInfo(QelKeyStoreInterface::infoNumberingMode, 0, &byNumber, &length), 1);
  EXPECT_EQ(cert(session, 3), rsaCert().der());
  EXPECT_EQ(cert(session, 4), ecCert().der());
  // length goes in as the buffer size and comes back as the bytes written, so the compare trims
  // block to it.
  std::string block(4096, '\0');
  length = static_cast<int>(block.size());
  int err = 0;
  ASSERT_EQ(session.GetData(requests, 5, reinterpret_cast<std::uint8_t*>(block.data()), &length, &err), 1);
  EXPECT_EQ(block.substr(0, static_cast<std::size_t>(length)), image::requestBlock(request(), 7));

  // The key deciphers under the PIN it was stored with.
  const std::string digestInfo = sha256DigestInfo("signed data");
  std::string signature(512, '\0');
  length = static_cast<int>(signature.size());
  ASSERT_EQ(session.RsaPrivateEncrypt(1, reinterpret_cast<const std::uint8_t*>(digestInfo.data()),
                                      static_cast<int>(digestInfo.size()),
                                      reinterpret_cast<std::uint8_t*>(signature.data()), &length, &err),
            1)
      << err;
  signature.resize(static_cast<std::size_t>(length));
  EXPECT_TRUE(qel::test::verifiesSha256(rsaCert(), "signed data", signature));
  // The EC key is entry 2. The PIN is checked for it before its DER is read, and the bytes must
  // equal the key as generated.
  ASSERT_EQ(session.CheckPin(2, "1234", &err), 1);
  std::string der(4096, '\0');
  length = static_cast<int>(der.size());
  ASSERT_EQ(session.GetData(keyData, 2, reinterpret_cast<std::uint8_t*>(der.data()), &length, &err), 1);
  EXPECT_EQ(der.substr(0, static_cast<std::size_t>(length)), image::privateKeyDer(ecCert().key()));
}

TEST_F(KeyStoreFile, WritesTheDocumentedFormat) {
  QelPkiSession& session = open();
  addPair(session, rsaCert());
  addPair(session, ecCert());
  ASSERT_EQ(add(session, requests, image::requestBlock(request(), 7)), 1);

  const std::string file = fileContent(storePath());
  const Records records = image::parse(file);
  // The outer records in file order are format number (1), cipher (2), iteration count (5),
  // 32-byte salt (4), payload (11), and a 32-byte MAC (3) last. A new file uses format 1, cipher 1
  // and 2048 iterations.
  EXPECT_EQ(oids(records), (std::vector<std::uint16_t>{1, 2, 5, 4, 11, 3}));
  EXPECT_EQ(image::toInt32(image::valueOf(records, 1)), 1);
  EXPECT_EQ(image::toInt32(image::valueOf(records, 2)), 1);
  EXPECT_EQ(image::toInt32(image::valueOf(records, 5)), 2048);
  EXPECT_EQ(image::valueOf(records, 4).size(), 32u);
  EXPECT_EQ(image::valueOf(records, 3).size(), 32u);

  // openPayload checks the whole MAC.
  const Records payload = image::openPayload(file, "1234");
  // The payload is grouped by type, keys then certificates then the request, even though each pair
  // was added one after the other.
  ASSERT_EQ(oids(payload), (std::vector<std::uint16_t>{2, 2, 1, 1, 3}));
  const Key* storedKeys[] = {&rsaCert().key(), &ecCert().key()};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Records block = image::parse(payload[i].value);
    // Each key block carries its own cipher, iteration count, salt and MAC, like the outer file.
    // Record 23 is 1 for the RSA key and 2 for the EC key, record 24 is 2048 or 256 bits, and
    // record 21 is the raw key id.
    EXPECT_EQ(oids(block), (std::vector<std::uint16_t>{2, 5, 4, 3, 22, 23, 24, 21}));
    EXPECT_EQ(image::toInt32(image::valueOf(block, 2)), 1);
    EXPECT_EQ(image::toInt32(image::valueOf(block, 5)), 2048);
    EXPECT_EQ(image::valueOf(block, 4).size(), 32u);
    EXPECT_EQ(image::valueOf(block, 3).size(), 32u);
    EXPECT_EQ(image::toInt32(image::valueOf(block, 23)), i == 0 ? 1 : 2);
    EXPECT_EQ(image::toInt32(image::valueOf(block, 24)), i == 0 ? 2048 : 256);
    EXPECT_EQ(image::valueOf(block, 21), image::keyId(*storedKeys[i]));
    // openKeyBlock deciphers one block under the PIN and must return the private key's DER
    // unchanged.
    EXPECT_EQ(image::openKeyBlock(payload[i].value, "1234"), image::privateKeyDer(*storedKeys[i]));
  }
  EXPECT_EQ(payload[2].value, rsaCert().der());
  EXPECT_EQ(payload[3].value, ecCert().der());
  EXPECT_EQ(payload[4].value, image::requestBlock(request(), 7));

  // A new file is for its owner only.
  struct stat info {};
  ASSERT_EQ(stat(storePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(KeyStoreFile, EveryWriteHasAFreshSaltButKeepsTheKeyBlocks) {
  QelPkiSession& session = openWithRsaPair();
  ASSERT_EQ(session.SaveToFile(dir_.file("a.dat").c_str(), nullptr), 1);
  ASSERT_EQ(session.SaveToFile(dir_.file("b.dat").c_str(), nullptr), 1);
  const std::string a = fileContent(dir_.file("a.dat"));
  const std::string b = fileContent(dir_.file("b.dat"));
  // Different salts (record 4) give different derived keys and MACs, so the two files differ as a
  // whole.
  EXPECT_NE(image::valueOf(image::parse(a), 4), image::valueOf(image::parse(b), 4));
  EXPECT_NE(a, b);
  // Keys are enciphered once, when they are stored.
  EXPECT_EQ(image::openPayload(a, "1234")[0].value, image::openPayload(b, "1234")[0].value);
  // Each copy is read by a fresh session with the default PIN. The certificate again gets number
  // 2, after the key's 1.
  for (const char* name : {"a.dat", "b.dat"}) {
    SCOPED_TRACE(name);
    QelPkiSession& copy = open(Init().withPath(dir_.file(name)));
    EXPECT_EQ(numbers(copy, certificates), (std::vector<int>{2}));
    EXPECT_EQ(cert(copy), rsaCert().der());
  }
  // Saved under another PIN: the file opens with that one only.
  ASSERT_EQ(session.SaveToFile(dir_.file("c.dat").c_str(), "other"), 1);
  EXPECT_NO_THROW(image::openPayload(fileContent(dir_.file("c.dat")), "other"));
  EXPECT_EQ(session.SaveToFile(dir_.file("d.dat").c_str(), ""), 0);
}

// A wrong PIN fails with err 11 and its own text and log line, and no entry at all is loaded.
TEST_F(KeyStoreFile, AnotherPinReadsNothing) {
  writeStore(image::fileRecords(fullPayload("1234"), "1234"));
  const Opened opened = openStore(Init().withPin("4321"));
  EXPECT_EQ(opened.result, 0);
  EXPECT_EQ(opened.err, 11);
  EXPECT_STREQ(opened.session->GetErrorText(), "PKCS#12: Wrong PIN");
  EXPECT_TRUE(PkiTestManager::logged("1: QEL Key Store: wrong PIN"));
  EXPECT_EQ(numbers(*opened.session, keys), std::vector<int>{});
  EXPECT_EQ(numbers(*opened.session, certificates), std::vector<int>{});
}

TEST_F(KeyStoreFile, DamagedFiles) {
  // withRecord replaces the value of every record with that oid, and without removes them all.
  // sealed() replaces the whole file by a freshly sealed one around the given payload, so its MAC
  // is right and only the payload is damaged.
  const auto withRecord = [](std::uint16_t oid, std::string value) {
    return [=](Records& file) {
      for (Record& r : file) {
        if (r.oid == oid) {
          r.value = value;
        }
      }
    };
  };
  const auto without = [](std::uint16_t oid) {
    return [=](Records& file) { std::erase_if(file, [&](const Record& r) { return r.oid == oid; }); };
  };
  const auto sealed = [](std::string payload) {
    return [=](Records& file) { file = image::fileRecords(payload, "1234"); };
  };
  // A key block without its bits record, and one that would keep the PIN check deriving keys
  // for many minutes.
  Records damagedBlock = image::parse(image::keyBlock(ecCert().key(), "1234"));
  std::erase_if(damagedBlock, [](const Record& r) { return r.oid == 24; });
  Records slowBlock = image::parse(image::keyBlock(ecCert().key(), "1234"));
  // This sets the block's own iteration count (record 5), not the file's, so only this block asks
  // for 2^31 - 1 rounds.
  withRecord(5, image::int32(INT32_MAX))(slowBlock);

  // Expected outcome per case: return value, err, a log line that must appear, the exact error
  // text, and how many certificates and keys load.
  struct Case {
    const char* what;
    std::function<void(Records&)> damage;
    int result;
    int err;
    const char* logLine;  // "" for none expected
    const char* errorText;
    int certs;
    int keys;
  };
  const char* wrongFormat = "QEL Key Store: Wrong file format!";
  // Header faults (missing records, a 31-byte salt, cipher 2, counts above 100000) give err 0 and
  // the wrong-format text, while MAC mismatches give err 11. The sealed() cases carry a right MAC:
  // an unknown oid, a damaged or slow key block, or a bad certificate drops only that entry. A
  // record running past the end drops it and everything after it, so 0 certificates and 1 key
  // load.
  const Case cases[] = {
      {"intact", [](Records&) {}, 1, 0, "", "", 2, 2},
      {"no iteration count", without(5), 0, 0, "1: QEL Key Store: missing OID in store file", wrongFormat, 0, 0},
      {"no payload", without(11), 0, 0, "1: QEL Key Store: missing OID in store file", wrongFormat, 0, 0},
      {"short salt", withRecord(4, std::string(31, 'x')), 0, 0, "1: QEL Key Store: missing OID in store file",
       wrongFormat, 0, 0},
      {"cipher 2", withRecord(2, image::int32(2)), 0, 0, "1: QEL Key Store: invalid cipher ", wrongFormat, 0, 0},
      // A count near 2^31 would keep the reader deriving keys for many minutes.
      {"2^31 - 1 iterations", withRecord(5, image::int32(INT32_MAX)), 0, 0,
       "1: QEL Key Store: iteration count 2147483647 in store file above 100000", wrongFormat, 0, 0},
      {"100 001 iterations", withRecord(5, image::int32(100001)), 0, 0,
       "1: QEL Key Store: iteration count 100001 in store file above 100000", wrongFormat, 0, 0},
      // Read on: the MAC, made with 2048 iterations, then differs.
      {"100 000 iterations", withRecord(5, image::int32(100000)), 0, 11, "1: QEL Key Store: wrong PIN",
       "PKCS#12: Wrong PIN", 0, 0},
      {"MAC of 33 bytes",
       [](Records& file) {
         // Appending one byte makes the MAC 33 bytes long, and the expected outcome is the
         // wrong-PIN path, not a format error.
         for (Record& r : file) {
           if (r.oid == 3) {
             r.value += 'x';
           }
         }
       },
       0, 11, "1: QEL Key Store: wrong PIN", "PKCS#12: Wrong PIN", 0, 0},
      {"MAC changed in its first 20 bytes",
       [](Records& file) {
         // Byte 19 is the last of the first 20 bytes, and flipping its lowest bit is expected to
         // fail as a wrong PIN.
         for (Record& r : file) {
           if (r.oid == 3) {
             r.value[19] = static_cast<char>(r.value[19] ^ 1);
           }
         }
       },
       0, 11, "1: QEL Key Store: wrong PIN", "PKCS#12: Wrong PIN", 0, 0},
      // Stored files rely on these.
      {"MAC changed behind its first 20 bytes",
       [](Records& file) {
         // The same flip one byte further on is expected to go unnoticed, so the store opens with
         // both pairs.
         for (Record& r : file) {
           if (r.oid == 3) {
             r.value[20] = static_cast<char>(r.value[20] ^ 1);
           }
         }
       },
       1, 0, "", "", 2, 2},
      {"format number 7", withRecord(1, image::int32(7)), 1, 0, "", "", 2, 2},
      {"unknown payload record", sealed(image::chain({{2, image::keyBlock(rsaCert().key(), "1234")},
                                                      {9, "whatever"},
                                                      {1, rsaCert().der()}})),
       1, 0, "", "", 1, 1},
      {"one damaged key block", sealed(image::chain({{2, image::chain(damagedBlock)},
                                                     {2, image::keyBlock(rsaCert().key(), "1234")},
                                                     {1, rsaCert().der()},
                                                     {1, "not a certificate"}})),
       1, 0, "", "", 1, 1},
      {"a key block of 2^31 - 1 iterations", sealed(image::chain({{2, image::chain(slowBlock)},
                                                                  {2, image::keyBlock(rsaCert().key(), "1234")},
                                                                  {1, rsaCert().der()}})),
       1, 0, "", "", 1, 1},
      {"a payload record that runs past the end",
       sealed(image::chain({{2, image::keyBlock(rsaCert().key(), "1234")}}) + std::string("\x01\x00\xff\x7f", 4) +
              rsaCert().der()),
       1, 0, "", "", 0, 1},
      {"payload that does not decipher",
       [withRecord](Records& file) {
         // The salt is kept from the intact file so the MAC made below matches it. file.back() is
         // the MAC record, since fileRecords puts oid 3 last. With a right MAC over 17 junk bytes,
         // the failure can only come from deciphering.
         const std::string salt = image::valueOf(file, 4);
         const std::string junk(17, 'j');
         withRecord(11, junk)(file);
         file.back().value = image::mac("1234", salt, junk);
       },
       0, 0, "1: QEL Key Store: decryption safe bags failed", wrongFormat, 0, 0},
  };
  // Each case starts from a freshly sealed intact file and a cleared log, so logged() sees only
  // this case's lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiTestManager::clearLog();
    Records file = image::fileRecords(fullPayload("1234"), "1234");
    c.damage(file);
    writeStore(file);
    const Opened opened = openStore({});
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.err, c.err);
    EXPECT_STREQ(opened.session->GetErrorText(), c.errorText);
    // An empty logLine skips the log check; it does not assert that nothing was logged.
    if (*c.logLine != '\0') {
      EXPECT_TRUE(PkiTestManager::logged(c.logLine)) << testing::PrintToString(PkiTestManager::log());
    }
    EXPECT_EQ(numbers(*opened.session, certificates).size(), static_cast<std::size_t>(c.certs));
    EXPECT_EQ(numbers(*opened.session, keys).size(), static_cast<std::size_t>(c.keys));
  }
}

TEST_F(KeyStoreFile, MissingOrUnreadableFiles) {
  // A missing file is no error: result 0 with err 0 and an empty error text.
  const Opened missing = openStore({});
  EXPECT_EQ(missing.result, 0);
  EXPECT_EQ(missing.err, 0);
  EXPECT_STREQ(missing.session->GetErrorText(), "");

  // A directory in place of the file fails to read. The text says "File not found!" and the log
  // says it could not be read.
  dir_.makeDir("directory.dat");
  const Opened directory = openStore(Init().withPath(dir_.file("directory.dat")));
  EXPECT_EQ(directory.result, 0);
  EXPECT_STREQ(directory.session->GetErrorText(), "QEL Key Store: File not found!");
  EXPECT_TRUE(PkiTestManager::logged("1: QEL Key Store: Cant read key store file"));

  // Without a global PIN nothing is read.
  writeStore(image::fileRecords(fullPayload("1234"), "1234"));
  // An empty PIN loads nothing, even from a file sealed under "1234".
  const Opened noPin = openStore(Init().withPin(""));
  EXPECT_EQ(noPin.result, 0);
  EXPECT_EQ(numbers(*noPin.session, certificates), std::vector<int>{});
}

TEST_F(KeyStoreFile, AFailedWriteLeavesFileAndEntriesAsTheyWere) {
  QelPkiSession& session = openWithRsaPair();
  const std::string before = fileContent(storePath());
  {
    // The limit lasts only for this block, so both the add and the removal of certificate 2 hit a
    // failing write and return 0. After the block the file bytes and entries must equal those
    // before.
    const FileSizeLimit limit(64);
    int err = 0;
    EXPECT_EQ(add(session, keyData, image::privateKeyDer(ecCert().key()), &err), 0);
    EXPECT_EQ(remove(session, certificateData, 2, &err), 0);
  }
  EXPECT_EQ(fileContent(storePath()), before);
  EXPECT_EQ(numbers(session, keys), (std::vector<int>{1}));
  EXPECT_EQ(numbers(session, certificates), (std::vector<int>{2}));
  // The last log line is the write failure, so nothing was logged after it.
  EXPECT_TRUE(PkiTestManager::log().back().starts_with("1: QEL Key Store: Cant write key store file"));

  // Numbers are never given twice: the undone key had number 3.
  ASSERT_EQ(add(session, keyData, image::privateKeyDer(ecCert().key())), 1);
  EXPECT_EQ(numbers(session, keys), (std::vector<int>{1, 4}));
  EXPECT_EQ(image::openPayload(fileContent(storePath()), "1234").size(), 3u);
}

TEST_F(KeyStoreFile, AStoreThatOutgrowsItsFileIsRefused) {
  QelPkiSession& session = open();
  // One EC key both as a stored key and as the key of every large certificate, so only the
  // certificates make the store grow.
  const Key key = Key::sharedEc(1);
  ASSERT_EQ(add(session, keyData, image::privateKeyDer(key)), 1);
  // Certificates of 20 KB each: the store's payload record holds three, not four.
  std::string filler(20004, 'f');  // an OCTET STRING of 20000 bytes
  filler[0] = 0x04;
  filler[1] = static_cast<char>(0x82);
  filler[2] = 0x4e;
  filler[3] = 0x20;
  std::string lastSaved;
  int added = 0;
  // Each certificate gets a new serial so all four are distinct. The loop stops at the first
  // refused add, and lastSaved keeps the file as it was after the last add that succeeded.
  for (int serial = 1; serial <= 4; ++serial) {
    const Cert big =
        CertBuilder().subject("/CN=big").key(key).serial(serial).extensionDer("1.2.3.4.5", filler).build();
    if (add(session, certificateData, big.der()) != 1) {
      break;
    }
    ++added;
    lastSaved = fileContent(storePath());
  }
  // The fourth add is refused with its own log line, leaves the file unchanged, and a fresh
  // session reads back the same three certificates.
  ASSERT_EQ(added, 3);
  EXPECT_TRUE(PkiTestManager::logged("1: QEL Key Store: the store no longer fits its file"));
  EXPECT_EQ(fileContent(storePath()), lastSaved);
  EXPECT_EQ(numbers(session, certificates).size(), 3u);
  QelPkiSession& reread = open();
  EXPECT_EQ(numbers(reread, certificates).size(), 3u);
}

TEST_F(KeyStoreFile, KeysOfUpTo3984BytesAreTaken) {
  QelPkiSession& session = open();
  // Bytes behind the key's DER travel with it, as given.
  const std::string der = image::privateKeyDer(rsaCert().key());
  ASSERT_LT(der.size(), 3984u);
  int err = 0;
  // The key is padded with zeros to 3985 bytes, which is refused, and then to exactly 3984 bytes,
  // which is taken. A 1190-byte DER, for example, gets 2794 zeros.
  EXPECT_EQ(add(session, keyData, der + std::string(3985 - der.size(), '\0'), &err), 0);
  EXPECT_EQ(add(session, keyData, der + std::string(3984 - der.size(), '\0'), &err), 1) << err;
  const Records payload = image::openPayload(fileContent(storePath()), "1234");
  // payload[0] is the only key block, and it deciphers to all 3984 bytes, padding included.
  EXPECT_EQ(image::openKeyBlock(payload[0].value, "1234").size(), 3984u);
}

// Damaged stores, at random: the payload behind a right MAC (which only a holder of the PIN
// can write) and the records behind the iteration count. Whatever is read must describe
// itself. The iteration count is left alone: a file may ask for up to 100,000 rounds of key
// derivation, which would make each store slow to read.
TEST_F(KeyStoreFile, MutatedStoresAreReadSafely) {
  // Each call mutates a copy of the given bytes and returns them as a string. mutator is shared by
  // reference, so every round gets a new mutation.
  qel::test::ByteMutator mutator(19);
  const auto mutated = [&](const std::string& bytes) {
    const std::vector<std::uint8_t> out = mutator.mutate(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return std::string(out.begin(), out.end());
  };
  const std::string payload = fullPayload("1234");
  const std::string intact = image::chain(image::fileRecords(payload, "1234"));
  constexpr std::size_t behindIterations = 24;  // records 1 and 2, then record 5 with its value
  // Even rounds mutate the payload and seal it afresh, so the MAC is right. Odd rounds keep the
  // header up to and including the iteration count and mutate everything after it.
  for (int round = 0; round < 240; ++round) {
    SCOPED_TRACE(round);
    dir_.write("store.dat", round % 2 == 0 ? image::chain(image::fileRecords(mutated(payload), "1234"))
                                           : intact.substr(0, behindIterations) +
                                                 mutated(intact.substr(behindIterations)));
    // The open result is not checked; the round only requires that opening, describing every entry
    // type and reading a certificate all return.
    QelPkiSession& session = *openStore(Init()).session;
    for (int type : {certificates, keys, requests}) {
      descriptions(session, type);
    }
    cert(session);
    // Drops the sessions the fixture holds, so the 240 rounds do not pile up open sessions.
    sessions_.clear();
  }
}

}  // namespace
