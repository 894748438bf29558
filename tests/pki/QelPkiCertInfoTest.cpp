/*
 * Tests the QelPki C interface on certificates and CRLs: property lookups by numeric id, days
 * left, the issuer relation, certificate and CRL files, description blocks, directory searches and
 * chain verification. Expected values are either literal or come from the openssl command line run
 * on the same DER, so the library is compared with an independent decoder. Certificates come from
 * CertBuilder. root(), leaf() and chain() are built once and shared by all tests. Chain tests lay
 * out a fresh temporary directory per case in verify(), record progress events through a global
 * callback, and restore the certificate store settings in TearDown.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pki/QelPki.h"
#include "pki/WinCertificateStore.h"
#include "support/OpenSslCli.h"
#include "support/OpenSslTest.h"
#include "support/PkiTestManager.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "x509/X509MifCert.h"
#include "x509/X509MifCrl.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Crl;
using qel::test::CrlBuilder;
using qel::test::Key;
using qel::test::runOpenSsl;
using qel::test::TempDir;

// bytes and size adapt a std::string holding DER to the pointer and int length the C interface
// takes.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
int size(const std::string& s) { return static_cast<int>(s.size()); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Uppercase hex bytes joined by colons, e.g. "AB:CD", the form openssl prints key identifiers in.
std::string hexPairs(const std::string& raw) {
  std::string out;
  char pair[3];
  for (unsigned char c : raw) {
    // Two digits plus the NUL fill the 3-byte pair exactly.
    std::snprintf(pair, sizeof pair, "%02X", c);
    if (!out.empty()) {
      out += ':';
    }
    out += pair;
  }
  return out;
}

// Runs openssl x509 on the DER with the given options and returns the value after prefix. A failed
// run is recorded as a test failure but still returns, so table construction goes on.
std::string oracleField(const std::string& der, const std::vector<std::string>& args, const std::string& prefix) {
  std::vector<std::string> all = {"x509", "-inform", "DER", "-noout"};
  all.insert(all.end(), args.begin(), args.end());
  const auto result = runOpenSsl(all, der);
  EXPECT_TRUE(result.ok()) << result.err;
  return qel::test::cliField(result.out, prefix);
}

// The line after "name:" in `openssl x509 -text`, trimmed.
std::string oracleExtensionLine(const std::string& der, const std::string& name) {
  // Returns empty when the extension is absent; otherwise the value is taken from the line after
  // the name, with leading spaces removed.
  const auto result = runOpenSsl({"x509", "-inform", "DER", "-noout", "-text"}, der);
  const auto at = result.out.find(name + ":");
  if (at == std::string::npos) {
    return {};
  }
  // The search for a newline starts at the extension name, so +1 lands on the first character of
  // the following line.
  const auto begin = result.out.find_first_not_of(' ', result.out.find('\n', at) + 1);
  return result.out.substr(begin, result.out.find('\n', begin) - begin);
}

class CertInfo : public qel::test::OpenSslTest {
 protected:
  // Built on first use and shared. The serial 0BAD and the many name attributes are checked
  // through the issuer property ids of certificates it issued.
  static const Cert& root() {
    static const Cert cert = CertBuilder()
                                 .subject("/C=DE/ST=Bavaria/L=Munich/O=Qel/OU=Trust/OU=Second/CN=Info Root/"
                                          "emailAddress=root@example.org/title=CA")
                                 .serialHex("0BAD")
                                 .ca()
                                 .key(Key::sharedRsa(1))
                                 .build();
    return cert;
  }
  // Returns the builder rather than a certificate, so tests can vary the validity or extensions.
  // notBefore is a UTCTime and notAfter a GeneralizedTime, so both time encodings are read.
  static CertBuilder leafBuilder() {
    return CertBuilder()
        .subject("/C=DE/O=Qel/OU=One/OU=Two/OU=Three/OU=Four/OU=Five/CN=Info Leaf/SN=Doe/GN=Jane/title=Dr")
        .issuedBy(root())
        .serialHex("01A2")
        .notBeforeText("240105120005Z")
        .notAfterText("20500101000000Z");
  }
  // The builder's own authority key identifier is switched off, and one with both key id and
  // issuer name and serial is added. That is why the root's serial appears among the leaf's
  // properties.
  static const Cert& leaf() {
    static const Cert cert = leafBuilder()
                                 .keyUsage("digitalSignature,keyEncipherment")
                                 .extKeyUsage("serverAuth,clientAuth")
                                 .authorityKeyId(false)
                                 .extension("authorityKeyIdentifier", "keyid:always,issuer:always")
                                 .build();
    return cert;
  }

  // Each entry is pre-filled with 'x' and length -1, so a field the library leaves unset shows up
  // in the comparison. The call itself must return 1.
  static std::vector<CertPropertyEntry> properties(const Cert& cert, const std::vector<int>& ids) {
    std::vector<CertPropertyEntry> entries(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      entries[i].id = ids[i];
      entries[i].length = -1;
      std::memset(entries[i].value, 'x', sizeof entries[i].value);
    }
    const std::string der = cert.der();
    EXPECT_EQ(QelPkiGetCertProperties(bytes(der), size(der), entries.data(), static_cast<int>(entries.size())), 1);
    return entries;
  }
  // Value of one property, read as a NUL-terminated string.
  static std::string property(const Cert& cert, int id) { return properties(cert, {id})[0].value; }
};

// ---- properties

TEST_F(CertInfo, TextPropertiesTable) {
  const std::string der = leaf().der();
  const std::string rootDer = root().der();
  struct Case {
    int id;
    std::string expected;
  };
  // The expected values also show the encodings. Serial 0x01A2 is read as "01:A2" and "01A2".
  // notBefore 240105120005Z becomes 20240105120005 and a display form. The sha256 fingerprint is
  // lowercase while md5 and sha1 keep openssl's case. Key usage 5 matches digitalSignature (bit 0,
  // value 1) plus keyEncipherment (bit 2, value 4). Ids 0, 999 and -5 give empty text.
  const Case cases[] = {
      {11, oracleField(der, {"-issuer", "-nameopt", "compat"}, "issuer")},
      {12, "Info Root"},
      {13, "DE"},
      {14, "Bavaria"},
      {15, "Munich"},
      {16, "Trust"},
      {17, "Qel"},
      {18, "root@example.org"},
      {19, ""},  // the issuer's further units are not given
      {22, ""},
      {23, ""},
      {25, "CA"},
      {31, oracleField(der, {"-subject", "-nameopt", "compat"}, "subject")},
      {32, "Info Leaf"},
      {33, "DE"},
      {36, "One"},
      {37, "Qel"},
      {39, "Two"},
      {40, "Three"},
      {41, "Four"},
      {42, "Five"},
      {43, "Doe"},
      {44, "Jane"},
      {45, "Dr"},
      {46, ""},
      {47, ""},
      {48, ""},
      {49, ""},
      {50, ""},
      {51, "Jan. 5.2024 12:00:05  GMT"},
      {111, "20240105120005"},
      {112, "20500101000000"},
      {53, "01:A2"},
      {55, "01A2"},
      {56, "1"},
      {61, oracleField(der, {"-fingerprint", "-md5"}, "md5 Fingerprint")},
      {62, oracleField(der, {"-fingerprint", "-sha1"}, "sha1 Fingerprint")},
      {63, lower(oracleField(der, {"-fingerprint", "-sha256"}, "sha256 Fingerprint"))},
      {71, "RSA (2048 Bits)"},
      {74, upper(runOpenSsl({"dgst", "-md5", "-r"}, Key::sharedRsa().publicDer()).out.substr(0, 32))},
      {101, oracleExtensionLine(der, "X509v3 Subject Key Identifier")},
      {102, oracleExtensionLine(rootDer, "X509v3 Subject Key Identifier")},
      {104, "0B:AD"},
      {121, "5"},
      {122, "1.3.6.1.5.5.7.3.1;1.3.6.1.5.5.7.3.2;"},
      {0, ""},
      {999, ""},
      {-5, ""},
  };
  std::vector<int> ids;
  for (const Case& c : cases) {
    ids.push_back(c.id);
  }
  // All ids are asked in one call, so entries come back in table order.
  const auto entries = properties(leaf(), ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    // Openssl-derived values must be non-empty, or a failed openssl run would let an empty library
    // value pass.
    const std::vector<int> fromOracle = {11, 31, 61, 62, 63, 74, 101, 102};
    if (std::find(fromOracle.begin(), fromOracle.end(), cases[i].id) != fromOracle.end()) {
      EXPECT_FALSE(cases[i].expected.empty()) << "the oracle gave nothing";
    }
    EXPECT_EQ(std::string(entries[i].value), cases[i].expected);
    // Every text property in this table reports length 0.
    EXPECT_EQ(entries[i].length, 0);
  }
  // The display form of a GeneralizedTime.
  EXPECT_EQ(property(leaf(), 52).substr(0, 11), "Jan  1.2050");
}

TEST_F(CertInfo, BinaryProperties) {
  // For an RSA key, 75 is empty. 105 and 106 are 20 binary bytes that must equal the text ids 101
  // and 102 in colon-hex form. The table expects 102 to be the root's subject key identifier, so
  // 106 carries the leaf's authority key id.
  const auto rsa = properties(leaf(), {75, 105, 106});
  EXPECT_EQ(rsa[0].length, 0);
  ASSERT_EQ(rsa[1].length, 20);
  EXPECT_EQ(hexPairs(std::string(rsa[1].value, 20)), property(leaf(), 101));
  ASSERT_EQ(rsa[2].length, 20);
  EXPECT_EQ(hexPairs(std::string(rsa[2].value, 20)), property(leaf(), 102));

  const Cert ec = CertBuilder().subject("/CN=EC").issuedBy(root()).key(Key::sharedEc()).build();
  // For an EC key, 71 names the curve and 75 holds 10 binary bytes.
  const auto ecEntries = properties(ec, {71, 75});
  EXPECT_EQ(std::string(ecEntries[0].value), "EC prime256v1");
  ASSERT_EQ(ecEntries[1].length, 10);
  EXPECT_EQ(std::string(ecEntries[1].value, 10), std::string("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10));

  // Without an authority key identifier the key id stays empty and 20 zero bytes.
  const auto none = properties(CertBuilder().subject("/CN=No Akid").authorityKeyId(false).build(), {106, 102});
  EXPECT_EQ(none[0].length, 0);
  EXPECT_EQ(std::string(none[0].value, 20), std::string(20, '\0'));
  EXPECT_EQ(std::string(none[1].value), "");
}

TEST_F(CertInfo, KeyUsageAndExtendedKeyUsageTable) {
  std::string manyPurposes;
  std::vector<std::string> oids;
  // Twenty private OIDs, comma-joined for the extension.
  for (int i = 1; i <= 20; ++i) {
    oids.push_back("1.3.6.1.4.1.99999.1." + std::to_string(i));
    manyPurposes += (i > 1 ? "," : "") + oids.back();
  }
  // The text stops growing once it is longer than 218 characters.
  std::string cutPurposes;
  for (const std::string& oid : oids) {
    if (cutPurposes.size() > 218) {
      break;
    }
    cutPurposes += oid + ";";
  }
  // Makes sure the cut really drops some of the twenty purposes.
  ASSERT_LT(cutPurposes.size(), manyPurposes.size());

  struct Case {
    const char* what;
    Cert cert;
    int id;
    std::string expected;
  };
  // Key usage 96 fits keyCertSign (bit 5, value 32) plus cRLSign (bit 6, value 64). 272 fits
  // keyAgreement (16) plus decipherOnly (256).
  const Case cases[] = {
      {"no key usage", CertBuilder().subject("/CN=K").build(), 121, ""},
      {"CA bits", CertBuilder().subject("/CN=K").ca().build(), 121, "96"},
      {"decipherOnly is bit 8",
       CertBuilder().subject("/CN=K").keyUsage("keyAgreement,decipherOnly").key(Key::sharedEc()).build(), 121, "272"},
      {"no extended key usage", CertBuilder().subject("/CN=K").build(), 122, ""},
      {"twenty purposes", CertBuilder().subject("/CN=K").extKeyUsage(manyPurposes).build(), 122, cutPurposes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(property(c.cert, c.id), c.expected);
  }
}

TEST_F(CertInfo, LongNamesAreCutToTheField) {
  const std::string longCn(64, 'c');
  // Every attribute value is 64 characters long, so only some of the entries fit the one-line
  // field.
  const Cert cert = CertBuilder()
                        .subject("/O=" + std::string(64, 'o') + "/OU=" + std::string(64, 'u') + "/L=" +
                                 std::string(64, 'l') + "/ST=" + std::string(64, 's') + "/CN=" + longCn)
                        .build();
  // The one-line form keeps the entries that fit the field whole.
  EXPECT_EQ(property(cert, 31), "/O=" + std::string(64, 'o') + "/OU=" + std::string(64, 'u') + "/L=" + std::string(64, 'l'));
  // The common name alone is 64 characters and is returned whole.
  EXPECT_EQ(property(cert, 32), longCn);
}

TEST_F(CertInfo, PropertyFunctionsRefuseWhatDoesNotDecode) {
  // A few bytes that do not decode as a certificate.
  const std::string garbage = "\x30\x03\x02\x01\x00";
  CertPropertyEntry entry{32, 7, 0, "stale"};
  // On failure the entry's stale value and length are cleared, not left as given.
  EXPECT_EQ(QelPkiGetCertProperties(bytes(garbage), size(garbage), &entry, 1), 0);
  EXPECT_EQ(std::string(entry.value), "");
  EXPECT_EQ(entry.length, 0);
  EXPECT_EQ(QelPkiGetNameEntries(bytes(garbage), size(garbage), &entry, 1), 0);
  char text[16] = "stale";
  // The single-property call also empties the caller's text on failure, and refuses a null
  // certificate.
  EXPECT_EQ(QelPkiGetCertProperty(bytes(garbage), size(garbage), 32, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(QelPkiGetCertProperty(nullptr, 0, 32, text, sizeof text), 0);
}

TEST_F(CertInfo, OnePropertyNeedsRoomForItsNul) {
  const std::string der = leaf().der();
  struct Case {
    int id;
    int room;
    int result;
    std::string text;
  };
  // room counts the terminating NUL. "Info Leaf" has 9 characters, so room 10 succeeds and room 9
  // fails with an empty string. An empty property needs only 1, and a binary id yields empty text
  // with result 1.
  const Case cases[] = {
      {32, 10, 1, "Info Leaf"},  // 9 characters and the NUL
      {32, 9, 0, ""},
      {55, 5, 1, "01A2"},
      {55, 4, 0, ""},
      {46, 1, 1, ""},
      {105, 64, 1, ""},  // a binary property has no text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.room));
    char text[80];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(QelPkiGetCertProperty(bytes(der), size(der), c.id, text, c.room), c.result);
    EXPECT_EQ(std::string(text), c.text);
    // The byte at text[room] keeps its 'x', so nothing is written past the given room, even on
    // failure.
    EXPECT_EQ(text[c.room], 'x');
  }
}

// Works on the DER of the subject name alone. Name entry id n yields what certificate property 30
// + n yields for the subject: 1 is the one-line form (property 31), 2 the common name (32), 13 the
// surname (43).
TEST_F(CertInfo, NameEntries) {
  unsigned char* raw = nullptr;
  // i2d_X509_NAME allocates the encoding; it is copied into nameDer and then freed.
  const int length = i2d_X509_NAME(X509_get_subject_name(leaf().get()), &raw);
  ASSERT_GT(length, 0);
  const std::string nameDer(reinterpret_cast<char*>(raw), static_cast<std::size_t>(length));
  OPENSSL_free(raw);

  const std::vector<std::pair<int, std::string>> expected = {
      {1, property(leaf(), 31)}, {2, "Info Leaf"}, {3, "DE"},    {4, ""},     {5, ""},   {6, "One"},
      {7, "Qel"},                {8, ""},          {9, "Two"},   {10, "Three"}, {11, "Four"}, {12, "Five"},
      {13, "Doe"},               {14, "Jane"},     {15, "Dr"},   {16, ""},    {31, ""},
  };
  std::vector<CertPropertyEntry> entries(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    entries[i].id = expected[i].first;
    // Pre-filled with "stale", so every id, empty ones included, must be overwritten.
    std::strcpy(entries[i].value, "stale");
  }
  ASSERT_EQ(QelPkiGetNameEntries(bytes(nameDer), size(nameDer), entries.data(), static_cast<int>(entries.size())), 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(std::string(entries[i].value), expected[i].second);
  }
}

// ---- days left and issuer relation

TEST_F(CertInfo, DaysLeftTable) {
  // Seconds from now until the UTC time, measured around the call.
  auto daysUntil = [](int year, int month, int day, int hour, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads tm as UTC. Dividing by 86400 truncates toward zero, which gives whole days
    // left.
    return static_cast<int>((timegm(&tm) - std::time(nullptr)) / 86400);
  };
  struct Case {
    const char* what;
    std::function<Cert()> make;
    int result;
    std::function<int()> days;  // expected when result is 1
  };
  // 36 hours left counts as 1 day and 49 hours as 2, so partial days are dropped. UTCTime year 49
  // is read as 2049. The +0100 offset makes 2051-01-01 00:00 equal 2050-12-31 23:00 UTC.
  const Case cases[] = {
      {"expired yesterday", [] { return CertBuilder().subject("/CN=D").notBefore(-72h).notAfter(-24h).build(); }, 0,
       nullptr},
      {"36 hours left", [] { return CertBuilder().subject("/CN=D").notAfter(36h).build(); }, 1, [] { return 1; }},
      {"49 hours left", [] { return CertBuilder().subject("/CN=D").notAfter(49h).build(); }, 1, [] { return 2; }},
      {"UTCTime 49 is 2049",
       [] { return CertBuilder().subject("/CN=D").notBeforeText("240101000000Z").notAfterText("491231235959Z").build(); },
       1, [&] { return daysUntil(2049, 12, 31, 23, 59, 59); }},
      {"GeneralizedTime", [] { return CertBuilder().subject("/CN=D").notAfterText("20510101000000Z").build(); }, 1,
       [&] { return daysUntil(2051, 1, 1, 0); }},
      {"GeneralizedTime with an offset",
       [] { return CertBuilder().subject("/CN=D").notAfterText("20510101000000+0100").build(); }, 1,
       [&] { return daysUntil(2050, 12, 31, 23); }},
      {"GeneralizedTime in the past",
       [] { return CertBuilder().subject("/CN=D").notBeforeText("19980101000000Z").notAfterText("19991231235959Z").build(); },
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string der = c.make().der();
    // -7 must survive a failed call, since before and after are also -7 then; so days is left
    // untouched on failure.
    int days = -7;
    // The expectation is computed before and after the call, so a day boundary passed during the
    // call still matches one of them.
    const int before = c.days ? c.days() : -7;
    EXPECT_EQ(QelPkiGetCertDaysLeft(bytes(der), size(der), &days), c.result);
    const int after = c.days ? c.days() : -7;
    EXPECT_TRUE(days == before || days == after) << days;
  }
  int days = 0;
  EXPECT_EQ(QelPkiGetCertDaysLeft(nullptr, 0, &days), 0);
}

TEST_F(CertInfo, IssuerRelationTable) {
  // sameNameOtherKey has the root's exact subject but another key, so the leaf's authority key id
  // fails to match it. noCertSign has a key usage without keyCertSign.
  const Cert otherCa = CertBuilder().subject("/CN=Other CA").ca().key(Key::sharedRsa(2)).build();
  const Cert sameNameOtherKey = CertBuilder()
                                    .subject("/C=DE/ST=Bavaria/L=Munich/O=Qel/OU=Trust/OU=Second/CN=Info Root/"
                                             "emailAddress=root@example.org/title=CA")
                                    .ca()
                                    .key(Key::sharedRsa(2))
                                    .build();
  const Cert noCertSign = CertBuilder().subject("/CN=No Sign").keyUsage("digitalSignature").build();
  const Cert underNoCertSign = CertBuilder().subject("/CN=Under").issuedBy(noCertSign).build();
  const std::string garbage = "\x30\x00";
  struct Case {
    const char* what;
    std::string cert;
    std::string issuer;
    int result;
  };
  const Case cases[] = {
      {"root issued the leaf", leaf().der(), root().der(), 1},
      {"the root issued itself", root().der(), root().der(), 1},
      {"the other way round", root().der(), leaf().der(), 0},
      {"another CA", leaf().der(), otherCa.der(), 0},
      {"same name, other key identifier", leaf().der(), sameNameOtherKey.der(), 0},
      {"issuer without keyCertSign", underNoCertSign.der(), noCertSign.der(), 0},
      {"undecodable issuer", leaf().der(), garbage, 0},
      {"undecodable certificate", garbage, root().der(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QelPkiIsIssuerOf(bytes(c.cert), size(c.cert), bytes(c.issuer), size(c.issuer)), c.result);
  }
}

// ---- files

TEST_F(CertInfo, CertificateFilesTable) {
  TempDir dir;
  const std::string der = leaf().der();
  struct Case {
    const char* name;
    int written;
    bool pem;
  };
  // The extension alone picks the encoding, in any case: .pem is written as PEM; .der, .cer and
  // .crt as DER. Any other name is refused and no file is created.
  const Case cases[] = {
      {"a.pem", 1, true}, {"b.PEM", 1, true}, {"c.der", 1, false}, {"d.cer", 1, false},
      {"e.CRT", 1, false}, {"f.txt", 0, false}, {"noextension", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_EQ(QelPkiWriteCertFile(path.c_str(), bytes(der), size(der)), c.written);
    if (c.written == 0) {
      EXPECT_EQ(TempDir::read(path), "");
      continue;
    }
    const auto check = runOpenSsl({"x509", "-in", path, "-inform", c.pem ? "PEM" : "DER", "-noout", "-serial"});
    EXPECT_EQ(qel::test::cliField(check.out, "serial"), "01A2");
    std::vector<std::uint8_t> out(der.size());
    // length is in and out: room one byte short gives 0 and leaves length as it was; the exact
    // size succeeds.
    int length = size(der) - 1;
    EXPECT_EQ(QelPkiReadCertFile(path.c_str(), out.data(), &length), 0);
    EXPECT_EQ(length, size(der) - 1);
    length = size(der);
    ASSERT_EQ(QelPkiReadCertFile(path.c_str(), out.data(), &length), 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), der);
  }
  const std::string garbage = "\x30\x01\x00";
  // DER that does not decode is not written, even under a valid name.
  EXPECT_EQ(QelPkiWriteCertFile(dir.file("g.pem").c_str(), bytes(garbage), size(garbage)), 0);
  int length = 100;
  std::uint8_t out[100];
  // A missing file and a file that holds no certificate both give 0.
  EXPECT_EQ(QelPkiReadCertFile(dir.file("missing.pem").c_str(), out, &length), 0);
  EXPECT_EQ(QelPkiReadCertFile(dir.write("junk.pem", "no certificate").c_str(), out, &length), 0);
}

TEST_F(CertInfo, CrlFilesTable) {
  TempDir dir;
  const Crl crl = CrlBuilder(root()).revoke(0x01A2).build();
  const std::string der = crl.der();
  struct Case {
    const char* name;
    int written;
    bool pem;
  };
  // For CRLs, only .crl (written as DER) and .pem (written as PEM) are accepted, in any case;
  // unlike certificates, .der is refused.
  const Case cases[] = {
      {"a.crl", 1, false}, {"b.CRL", 1, false}, {"c.pem", 1, true}, {"d.Pem", 1, true},
      {"e.der", 0, false}, {"noextension", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_EQ(QelPkiWriteCrlFile(path.c_str(), bytes(der), static_cast<unsigned>(der.size())), c.written);
    if (c.written == 0) {
      EXPECT_EQ(TempDir::read(path), "");
      continue;
    }
    const auto check = runOpenSsl({"crl", "-in", path, "-inform", c.pem ? "PEM" : "DER", "-noout", "-hash"});
    EXPECT_TRUE(check.ok()) << check.err;
    std::vector<std::uint8_t> out(der.size());
    int length = size(der) - 1;
    EXPECT_EQ(QelPkiReadCrlFile(path.c_str(), out.data(), &length), 0);
    EXPECT_EQ(length, size(der) - 1);
    length = size(der);
    ASSERT_EQ(QelPkiReadCrlFile(path.c_str(), out.data(), &length), 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), der);
  }

  // Any name but .crl is read as PEM; DER under such a name is no CRL.
  std::vector<std::uint8_t> out(der.size());
  int length = size(der);
  EXPECT_EQ(QelPkiReadCrlFile(dir.write("pem.txt", crl.pem()).c_str(), out.data(), &length), 1);
  // DER content under .pem is read as PEM and so gives no CRL.
  EXPECT_EQ(QelPkiReadCrlFile(dir.write("der.pem", der).c_str(), out.data(), &length), 0);

  // What does not decode leaves an existing file as it was.
  const std::string kept = dir.file("a.crl");
  const std::string garbage = "\x30\x03\x02\x01\x01";
  EXPECT_EQ(QelPkiWriteCrlFile(kept.c_str(), bytes(garbage), static_cast<unsigned>(garbage.size())), 0);
  EXPECT_EQ(TempDir::read(kept), der);
  // A file that cannot be written is a failure.
  EXPECT_EQ(QelPkiWriteCrlFile(dir.file("missing/x.crl").c_str(), bytes(der), static_cast<unsigned>(der.size())), 0);
}

// ---- description blocks

TEST_F(CertInfo, InformationBlocksTable) {
  // The expected blocks come from X509MifCert and X509MifCrl built from the same DER, so the C
  // calls must return exactly those bytes.
  const std::string certDer = leaf().der();
  const std::string crlDer = CrlBuilder(root()).revoke(5).build().der();
  X509MifCert certInfo;
  ASSERT_EQ(certInfo.setCertificate(bytes(certDer), size(certDer)), 1);
  X509MifCrl crlInfo;
  ASSERT_EQ(crlInfo.setCrl(bytes(crlDer), size(crlDer)), 1);
  const std::string garbage = "\x30\x03\x02\x01\x01";

  struct Case {
    const char* what;
    std::function<int(void*, unsigned*)> call;
    std::string block;  // empty: the DER does not decode
  };
  const Case cases[] = {
      {"certificate", [&](void* o, unsigned* l) { return QelPkiGetCertInfo(bytes(certDer), size(certDer), o, l); },
       std::string(reinterpret_cast<const char*>(certInfo.info().Data()), certInfo.info().Length())},
      {"CRL", [&](void* o, unsigned* l) { return QelPkiGetCrlInfo(bytes(crlDer), size(crlDer), o, l); },
       std::string(reinterpret_cast<const char*>(crlInfo.info().Data()), crlInfo.info().Length())},
      {"no certificate", [&](void* o, unsigned* l) { return QelPkiGetCertInfo(bytes(garbage), size(garbage), o, l); },
       ""},
      {"no CRL", [&](void* o, unsigned* l) { return QelPkiGetCrlInfo(bytes(garbage), size(garbage), o, l); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0x55 so that any write on a refused call shows.
    std::string out(4096, '\x55');
    unsigned length = 4096;
    if (c.block.empty()) {
      EXPECT_EQ(c.call(out.data(), &length), 0);
      EXPECT_EQ(length, 4096u);
      EXPECT_EQ(out, std::string(4096, '\x55'));
      continue;
    }
    ASSERT_LT(c.block.size(), out.size());
    unsigned sizeOnly = 0;
    // A null output buffer asks only for the size, which is returned through the length.
    EXPECT_EQ(c.call(nullptr, &sizeOnly), 1);
    EXPECT_EQ(sizeOnly, c.block.size());
    // Room one byte short returns 0, keeps length and writes nothing; exact room returns 1.
    length = static_cast<unsigned>(c.block.size()) - 1;
    EXPECT_EQ(c.call(out.data(), &length), 0);
    EXPECT_EQ(length, c.block.size() - 1);
    EXPECT_EQ(out, std::string(4096, '\x55'));
    length = static_cast<unsigned>(c.block.size());
    ASSERT_EQ(c.call(out.data(), &length), 1);
    EXPECT_EQ(out.substr(0, length), c.block);
  }
  // Without FIPS mode every certificate conforms.
  EXPECT_EQ(QelPkiIsCertFipsConform(bytes(certDer), size(certDer)), 1);
  // Even undecodable DER gives 1 here.
  EXPECT_EQ(QelPkiIsCertFipsConform(bytes(garbage), size(garbage)), 1);
}

TEST_F(CertInfo, MutatedDerIsReadSafely) {
  // Bounded: every query on a few hundred damaged certificates and CRLs (the sanitizer build
  // turns a stray read into a failure).
  const std::string certDer = CertBuilder()
                                  .subject("/C=DE/OU=A/OU=B/CN=Mutant")
                                  .issuedBy(root())
                                  .extKeyUsage("serverAuth")
                                  .subjectAltName("DNS:m.example,email:m@example.org")
                                  .extension("crlDistributionPoints", "URI:http://m.example/ca.crl")
                                  .extension("certificatePolicies", "1.2.3.4")
                                  .keyUsage("digitalSignature")
                                  .build()
                                  .der();
  const std::string crlDer = CrlBuilder(root()).revoke(1).revoke(0x01A2).build().der();
  // Ids 0 to 130 are all queried on every mutated input.
  std::vector<CertPropertyEntry> entries(131);
  for (int id = 0; id < 131; ++id) {
    entries[static_cast<std::size_t>(id)].id = id;
  }
  // A fixed seed makes every damaged input the same on each run.
  std::mt19937 random(17);
  for (int round = 0; round < 300; ++round) {
    for (const std::string* original : {&certDer, &crlDer}) {
      std::string der = *original;
      // One to four random bytes are overwritten. Every tenth round also truncates the DER to a
      // random shorter length, possibly zero.
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) {
        der[random() % der.size()] = static_cast<char>(random());
      }
      if (round % 10 == 0) {
        der.resize(random() % der.size());
      }
      std::vector<std::uint8_t> out(65536);
      unsigned length = static_cast<unsigned>(out.size());
      QelPkiGetCertInfo(bytes(der), size(der), out.data(), &length);
      length = static_cast<unsigned>(out.size());
      QelPkiGetCrlInfo(bytes(der), size(der), out.data(), &length);
      QelPkiGetCertProperties(bytes(der), size(der), entries.data(), static_cast<int>(entries.size()));
      for (const CertPropertyEntry& e : entries) {
        // Each entry's length stays at most 256 and its value is NUL-terminated inside the field.
        ASSERT_LE(e.length, 256);
        ASSERT_LT(strnlen(e.value, sizeof e.value), sizeof e.value);
      }
      int days = 0;
      QelPkiGetCertDaysLeft(bytes(der), size(der), &days);
    }
  }
}

// ---- directory searches

TEST_F(CertInfo, CertificateFilesOfADirectoryInNameOrder) {
  TempDir dir;
  const Cert a = CertBuilder().subject("/CN=A").build();
  const Cert b = CertBuilder().subject("/CN=B").build();
  const Cert d = CertBuilder().subject("/CN=D").build();
  // c.txt is skipped for its extension and e.pem for holding no certificate; A.der, b.pem and
  // d.crt are found in that order.
  qel::test::writeDer(dir.file("A.der"), a);
  qel::test::writePem(dir.file("b.pem"), b);
  qel::test::writePem(dir.file("c.txt"), b);
  qel::test::writeDer(dir.file("d.crt"), d);
  dir.write("e.pem", "not a certificate");

  FindState search;
  std::vector<std::string> found;
  std::vector<std::uint8_t> out(4096);
  int length = static_cast<int>(out.size());
  // FindFirst starts the search and FindNext continues it through the shared FindState until a
  // call returns something other than 1. length is in and out, so it is reset to the full room
  // before every call.
  for (int more = QelPkiFindFirstCertFile(dir.path().c_str(), &search, out.data(), &length); more == 1;
       more = QelPkiFindNextCertFile(dir.path().c_str(), &search, out.data(), &length)) {
    found.emplace_back(out.begin(), out.begin() + length);
    length = static_cast<int>(out.size());
  }
  EXPECT_EQ(found, (std::vector<std::string>{a.der(), b.der(), d.der()}));

  // A buffer one byte short gives nothing for that file.
  length = size(a.der()) - 1;
  EXPECT_EQ(QelPkiFindFirstCertFile(dir.path().c_str(), &search, out.data(), &length), 0);
  EXPECT_EQ(length, size(a.der()) - 1);
  // An empty directory path finds nothing.
  EXPECT_EQ(QelPkiFindFirstCertFile("", &search, out.data(), &length), 0);
}

TEST_F(CertInfo, IssuerAndSubjectSearchesTable) {
  TempDir dir;
  const Cert otherCa = CertBuilder().subject("/CN=Other CA").ca().key(Key::sharedRsa(2)).build();
  // Numeric prefixes fix the order the directory is searched in.
  qel::test::writePem(dir.file("1-other.pem"), otherCa);
  qel::test::writeDer(dir.file("2-root.der"), root());
  qel::test::writePem(dir.file("3-leaf.pem"), leaf());
  const std::string leafSubject = property(leaf(), 31);
  const std::string stranger = CertBuilder().subject("/CN=Stranger").issuedBy(otherCa).build().der();
  // The orphan names an issuer that no file in the directory holds.
  const std::string orphan = CertBuilder().subject("/CN=Orphan").issuerName("/CN=Nobody").build().der();

  struct Case {
    const char* what;
    std::function<int(std::uint8_t*, int*)> call;
    std::string found;  // empty: nothing
  };
  const std::string leafDer = leaf().der();
  // Subject search needs the exact one-line subject: upper case or a mere prefix find nothing.
  const Case cases[] = {
      {"issuer of the leaf",
       [&](std::uint8_t* o, int* l) { return QelPkiFindIssuerInDirectory(dir.path().c_str(), bytes(leafDer), size(leafDer), o, l); },
       root().der()},
      {"issuer of another CA's certificate",
       [&](std::uint8_t* o, int* l) { return QelPkiFindIssuerInDirectory(dir.path().c_str(), bytes(stranger), size(stranger), o, l); },
       otherCa.der()},
      {"no issuer",
       [&](std::uint8_t* o, int* l) { return QelPkiFindIssuerInDirectory(dir.path().c_str(), bytes(orphan), size(orphan), o, l); },
       ""},
      {"subject", [&](std::uint8_t* o, int* l) { return QelPkiFindCertBySubject(dir.path().c_str(), leafSubject.c_str(), o, l); },
       leafDer},
      {"subject in other case",
       [&](std::uint8_t* o, int* l) { return QelPkiFindCertBySubject(dir.path().c_str(), upper(leafSubject).c_str(), o, l); },
       ""},
      {"subject prefix", [&](std::uint8_t* o, int* l) { return QelPkiFindCertBySubject(dir.path().c_str(), "/CN=Other", o, l); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out(4096);
    int length = static_cast<int>(out.size());
    if (c.found.empty()) {
      EXPECT_EQ(c.call(out.data(), &length), 0);
      continue;
    }
    // Each hit must fail with room one byte short, then succeed with exact room and return the
    // file's DER.
    length = size(c.found) - 1;
    EXPECT_EQ(c.call(out.data(), &length), 0);
    length = size(c.found);
    ASSERT_EQ(c.call(out.data(), &length), 1);
    EXPECT_EQ(std::string(out.begin(), out.begin() + length), c.found);
  }
}

// ---- single verifications

TEST_F(CertInfo, CrlFileAndDirectoryVerificationsTable) {
  TempDir dir;
  const std::string caDir = dir.makeDir("ca");
  qel::test::writePem(caDir + "/root.pem", root());
  // revokedCrl, written as DER, revokes the leaf's serial 0x01A2; cleanCrl, written as PEM,
  // revokes only serial 7.
  const std::string revokedCrl = dir.file("revoked.crl");
  qel::test::writeDer(revokedCrl, CrlBuilder(root()).revoke(0x01A2).build());
  const std::string cleanCrl = dir.file("clean.pem");
  qel::test::writePem(cleanCrl, CrlBuilder(root()).revoke(7).build());
  const std::string leafDer = leaf().der();
  const std::string rootDer = root().der();
  const std::string expired = leafBuilder().notBefore(-72h).notAfter(-24h).build().der();
  const std::string orphan = CertBuilder().subject("/CN=Orphan").issuerName("/CN=Nobody").build().der();
  const std::string garbage = "\x30\x00";

  struct Case {
    const char* what;
    std::function<int(int*)> call;
    int result;
    int err;
  };
  const Case cases[] = {
      {"revoked", [&](int* e) { return QelPkiCheckCertCrlFile(bytes(leafDer), size(leafDer), bytes(rootDer), size(rootDer), revokedCrl.c_str(), e); },
       0, 2023},
      {"not revoked", [&](int* e) { return QelPkiCheckCertCrlFile(bytes(leafDer), size(leafDer), bytes(rootDer), size(rootDer), cleanCrl.c_str(), e); },
       1, 0},
      {"no CRL file", [&](int* e) { return QelPkiCheckCertCrlFile(bytes(leafDer), size(leafDer), bytes(rootDer), size(rootDer), dir.file("none.crl").c_str(), e); },
       0, 2100},
      {"undecodable issuer", [&](int* e) { return QelPkiCheckCertCrlFile(bytes(leafDer), size(leafDer), bytes(garbage), size(garbage), cleanCrl.c_str(), e); },
       0, 2103},
      {"issuer in the directory", [&](int* e) { return QelPkiVerifyCertInDirectory(bytes(leafDer), size(leafDer), caDir.c_str(), e); },
       1, 0},
      {"expired", [&](int* e) { return QelPkiVerifyCertInDirectory(bytes(expired), size(expired), caDir.c_str(), e); },
       0, 2010},
      {"no issuer", [&](int* e) { return QelPkiVerifyCertInDirectory(bytes(orphan), size(orphan), caDir.c_str(), e); },
       0, 2002},
      {"undecodable", [&](int* e) { return QelPkiVerifyCertInDirectory(bytes(garbage), size(garbage), caDir.c_str(), e); },
       0, 2103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // -1 shows whether the call sets err at all; every case expects it set, to 0 on success.
    int err = -1;
    EXPECT_EQ(c.call(&err), c.result);
    EXPECT_EQ(err, c.err);
  }
}

// ---- chain verification

std::vector<std::pair<int, std::string>> events;
// Progress callback: appends each event number and text to the global events, which verify()
// clears before each run.
void recordEvent(int event, const char* text) { events.emplace_back(event, text); }

struct Chain {
  // root issues ca, which issues leaf and sub; sub issues subLeaf. Keys 1, 2 and 3 are shared test
  // keys, so certificates built on the same key share a key identifier.
  Cert root = CertBuilder().subject("/C=DE/CN=Chain Root").ca().key(Key::sharedRsa(1)).build();
  Cert ca = CertBuilder().subject("/C=DE/CN=Chain CA").issuedBy(root).ca().serial(2).key(Key::sharedRsa(2)).build();
  Cert leaf = CertBuilder().subject("/C=DE/CN=Chain Leaf").issuedBy(ca).keyUsage("digitalSignature").serial(0x42).build();
  // The same root, its self-signature made with another key.
  Cert badRoot = CertBuilder()
                     .subject("/C=DE/CN=Chain Root")
                     .ca()
                     .key(Key::sharedRsa(1))
                     .signingKey(Key::sharedRsa(3))
                     .build();
  // A CA below the intermediate, and a leaf below it.
  Cert sub = CertBuilder().subject("/C=DE/CN=Chain Sub").issuedBy(ca).ca().serial(3).key(Key::sharedRsa(3)).build();
  Cert subLeaf = CertBuilder().subject("/C=DE/CN=Sub Leaf").issuedBy(sub).serial(0x43).build();
  // Two CAs that issued each other.
  Cert ringA = CertBuilder()
                   .subject("/CN=Ring A")
                   .issuerName("/CN=Ring B")
                   .ca()
                   .key(Key::sharedRsa(2))
                   .signingKey(Key::sharedRsa(3))
                   .authorityKeyId(false)
                   .build();
  Cert ringB = CertBuilder()
                   .subject("/CN=Ring B")
                   .issuerName("/CN=Ring A")
                   .ca()
                   .key(Key::sharedRsa(3))
                   .signingKey(Key::sharedRsa(2))
                   .authorityKeyId(false)
                   .build();
  Cert ringLeaf = CertBuilder().subject("/CN=Ring Leaf").issuedBy(ringA).build();
};

// Built on first use; all chain cases share the same certificates.
const Chain& chain() {
  static const Chain c;
  return c;
}

// What one verification sees; the default is the whole chain in the CA directory and a
// current CRL per level that revokes neither certificate.
struct Layout {
  Cert cert = chain().leaf;
  // nullopt passes no CA directory (null path); an empty vector would pass an empty one.
  std::optional<std::vector<Cert>> caFiles = std::vector<Cert>{chain().root, chain().ca};
  std::vector<Cert> trusted;
  std::optional<Crl> leafCrl = CrlBuilder(chain().ca).revoke(0x99).build();  // null: an empty directory
  // false passes a null path for this CRL directory, not the empty directory.
  bool leafCrlDir = true;
  std::optional<Crl> caCrl = CrlBuilder(chain().root).revoke(0x98).build();
  bool caCrlDir = true;
  std::vector<Cert> systemRoots;
  // Cases set 0x20 to let roots from the system store close the chain.
  unsigned flags = 0;
  std::vector<CertCondition> conditions;
  bool crlInfo = false;
  // Each CRL directory gets a file that holds no CRL.
  bool unreadableCrls = false;  // a file in each CRL directory that holds no CRL
};

CertCondition condition(int kind, const std::string& text) {
  CertCondition c{kind, 0, 0, {}};
  // snprintf cuts the text to the field and always ends it with a NUL.
  std::snprintf(c.text, sizeof c.text, "%s", text.c_str());
  return c;
}

// Copies a certificate's DER and length into the fixed-size entry the trusted list takes.
CertEntry entryOf(const Cert& cert) {
  CertEntry entry{};
  const std::string der = cert.der();
  std::memcpy(entry.der, der.data(), der.size());
  entry.length = size(der);
  return entry;
}

struct ChainResult {
  int result;
  int err;
  std::string text;
  std::vector<std::pair<int, std::string>> events;
  // True when the manager's log holds a line starting "1: VerifyCertChain: ".
  bool rootLogged;
};

ChainResult verify(const Layout& layout) {
  // Each run gets its own configuration, with EnableCrlInfo only when the layout asks for it.
  qel::test::PkiTestManager manager(std::string("[General]\n") + (layout.crlInfo ? "EnableCrlInfo=1\n" : ""));
  TempDir dir;
  const std::string caDir = dir.makeDir("ca");
  for (std::size_t i = 0; layout.caFiles && i < layout.caFiles->size(); ++i) {
    qel::test::writePem(caDir + "/" + std::to_string(i) + ".pem", (*layout.caFiles)[i]);
  }
  const std::string leafCrlDir = dir.makeDir("crl");
  if (layout.leafCrl) {
    // The leaf's CRL is written as DER under .crl and the CA's as PEM under .pem, so both file
    // forms are read.
    qel::test::writeDer(leafCrlDir + "/leaf.crl", *layout.leafCrl);
  }
  const std::string caCrlDir = dir.makeDir("cacrl");
  if (layout.caCrl) {
    qel::test::writePem(caCrlDir + "/ca.pem", *layout.caCrl);
  }
  if (layout.unreadableCrls) {
    dir.write("crl/0junk.crl", "no CRL");
    dir.write("cacrl/0junk.pem", "no CRL");
  }
  const std::string systemRoot = dir.makeDir("store/root");
  for (std::size_t i = 0; i < layout.systemRoots.size(); ++i) {
    qel::test::writePem(systemRoot + "/" + std::to_string(i) + ".pem", layout.systemRoots[i]);
  }
  // The store root points into this run's directory and the system trust directory is cleared, so
  // the only roots seen are the layout's systemRoots.
  WinCertificateStore::setDefaultStoreRoot(dir.file("store"));
  WinCertificateStore::setSystemTrustDirectory("");

  std::vector<CertEntry> trusted;
  for (const Cert& c : layout.trusted) {
    trusted.push_back(entryOf(c));
  }
  const std::string der = layout.cert.der();
  // Empty lists and absent directories are passed as null pointers, not as empty data.
  const CertChainCheck check{bytes(der),
                             size(der),
                             trusted.empty() ? nullptr : trusted.data(),
                             static_cast<std::int32_t>(trusted.size()),
                             layout.leafCrlDir ? leafCrlDir.c_str() : nullptr,
                             layout.caCrlDir ? caCrlDir.c_str() : nullptr,
                             layout.caFiles ? caDir.c_str() : nullptr,
                             layout.flags,
                             layout.conditions.empty() ? nullptr : layout.conditions.data(),
                             static_cast<std::int32_t>(layout.conditions.size())};
  // events is global, so clearing it keeps earlier runs out of this result.
  events.clear();
  ChainResult r{};
  // Starts empty, so a run that writes no text compares as "".
  char text[256] = "";
  r.err = -1;
  r.result = QelPkiVerifyCertChain(&check, text, sizeof text, &r.err);
  r.text = text;
  r.events = events;
  const auto log = qel::test::PkiTestManager::log();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  r.rootLogged = std::any_of(log.begin(), log.end(),
                             [](const std::string& line) { return line.rfind("1: VerifyCertChain: ", 0) == 0; });
  return r;
}

class ChainCheck : public qel::test::OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    // Registered after the base set-up, so every chain case records its events.
    QelPkiSetProgressCallback(recordEvent);
  }
  void TearDown() override {
    OpenSslTest::TearDown();
    // The callback is removed and the store settings are reset, so later tests see the defaults
    // again.
    QelPkiSetProgressCallback(nullptr);
    WinCertificateStore::setDefaultStoreRoot("");
    WinCertificateStore::setSystemTrustDirectory("/etc/ssl/certs");
  }
};

TEST_F(ChainCheck, VerificationTable) {
  using Events = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* what;
    std::function<void(Layout&)> change;
    int result;
    int err;
    Events events;
    std::string text;
  };
  // Each case changes a default Layout, and the result, err, events and text are all compared. The
  // missing, expired or not-yet-valid CRL cases still return 1 with a non-zero err. With CRL info
  // on, a missing CRL also raises an event naming the CA whose CRL is missing; unreadable CRL
  // files raise an event with the file name, a different event number for each level.
  const Case cases[] = {
      {"whole chain from the directory", [](Layout&) {}, 1, 0, {}, ""},
      {"whole chain from the trusted list",
       [](Layout& l) {
         l.caFiles.reset();
         l.trusted = {chain().ca, chain().root};
       },
       1, 0, {}, ""},
      {"no CRL directories", [](Layout& l) { l.leafCrlDir = l.caCrlDir = false; }, 1, 0, {}, ""},
      {"issuer of the leaf missing", [](Layout& l) { l.caFiles = std::vector<Cert>{chain().root}; }, 0, 2002, {}, ""},
      {"neither list nor directory", [](Layout& l) { l.caFiles.reset(); }, 0, 2002, {}, ""},
      {"root missing", [](Layout& l) { l.caFiles = std::vector<Cert>{chain().ca}; }, 0, 2104, {}, ""},
      {"intermediate missing above a sub-CA",
       [](Layout& l) {
         l.cert = chain().subLeaf;
         l.caFiles = std::vector<Cert>{chain().root, chain().sub};
         l.leafCrlDir = l.caCrlDir = false;
       },
       0, 2104, {}, ""},
      {"intermediate's CRL missing, CRL info on",
       [](Layout& l) {
         l.caCrl.reset();
         l.crlInfo = true;
       },
       1, 2003, {{9, "Chain Root"}}, ""},
      {"intermediate's CRL missing, CRL info off", [](Layout& l) { l.caCrl.reset(); }, 1, 2003, {}, ""},
      {"leaf's CRL missing, CRL info on",
       [](Layout& l) {
         l.leafCrl.reset();
         l.crlInfo = true;
       },
       1, 2003, {{8, "Chain CA"}}, ""},
      {"unreadable CRL files, reported by level", [](Layout& l) { l.unreadableCrls = true; }, 1, 0,
       {{7, "0junk.crl"}, {14, "0junk.pem"}}, ""},
      {"leaf revoked", [](Layout& l) { l.leafCrl = CrlBuilder(chain().ca).revoke(0x42).build(); }, 0, 2023, {}, ""},
      {"intermediate revoked", [](Layout& l) { l.caCrl = CrlBuilder(chain().root).revoke(2).build(); }, 0, 2106, {}, ""},
      {"leaf's CRL expired",
       [](Layout& l) { l.leafCrl = CrlBuilder(chain().ca).lastUpdate(-48h).nextUpdate(-24h).build(); }, 1, 2012, {},
       ""},
      {"intermediate's CRL expired",
       [](Layout& l) { l.caCrl = CrlBuilder(chain().root).lastUpdate(-48h).nextUpdate(-24h).build(); }, 1, 2025, {},
       ""},
      {"intermediate's CRL not yet valid",
       [](Layout& l) { l.caCrl = CrlBuilder(chain().root).lastUpdate(1h).nextUpdate(48h).build(); }, 1, 2024, {}, ""},
      {"intermediate's CRL signed by another key",
       [](Layout& l) { l.caCrl = CrlBuilder(chain().root).signingKey(Key::sharedRsa(3)).build(); }, 0, 2008, {}, ""},
      {"bad root signature", [](Layout& l) { l.caFiles = std::vector<Cert>{chain().badRoot, chain().ca}; }, 0, 2110,
       {}, ""},
      {"leaf without a usable key usage",
       [](Layout& l) {
         l.cert = CertBuilder().subject("/CN=Signer").issuedBy(chain().ca).keyUsage("nonRepudiation").build();
       },
       0, 2111, {}, ""},
      {"condition met", [](Layout& l) { l.conditions = {condition(11, "cn=Chain CA"), condition(31, "cn=Chain*")}; },
       1, 0, {}, ""},
      {"condition not met", [](Layout& l) { l.conditions = {condition(31, "cn=Other")}; }, 0, 2109, {},
       "Subject : cn=Other <> cn=Chain Leaf"},
      {"root from the system store",
       [](Layout& l) {
         l.caFiles.reset();
         l.trusted = {chain().ca};
         l.systemRoots = {chain().root};
         l.caCrlDir = false;  // the CRL's signer is looked up in the list alone
         l.flags = 0x20;
       },
       1, 0, {}, ""},
      {"system store without the flag",
       [](Layout& l) {
         l.caFiles.reset();
         l.trusted = {chain().ca};
         l.systemRoots = {chain().root};
       },
       0, 2104, {}, ""},
      {"system store without list or directory",
       [](Layout& l) {
         l.caFiles.reset();
         l.systemRoots = {chain().root, chain().ca};
         l.flags = 0x20;
       },
       0, 2002, {}, ""},
      {"CAs that issued each other",
       [](Layout& l) {
         l.cert = chain().ringLeaf;
         l.caFiles = std::vector<Cert>{chain().ringA, chain().ringB};
         l.leafCrlDir = l.caCrlDir = false;
       },
       0, 2104, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    c.change(layout);
    const ChainResult r = verify(layout);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.text, c.text);
    // Only the bad-root-signature case (err 2110) may leave the verification line in the log.
    EXPECT_EQ(r.rootLogged, c.err == 2110);
  }
}

TEST_F(ChainCheck, WhatIsNoCertificate) {
  int err = -1;
  // A null check structure returns 0 and sets err to 0.
  EXPECT_EQ(QelPkiVerifyCertChain(nullptr, nullptr, 0, &err), 0);
  EXPECT_EQ(err, 0);
  const std::string garbage = "\x30\x00";
  // Undecodable DER is refused before any lookup, with the same 2103 as the undecodable cases
  // above, even with a CA directory path that does not exist.
  const CertChainCheck check{bytes(garbage), size(garbage), nullptr, 0, nullptr, nullptr, "/nonexistent", 0, nullptr, 0};
  EXPECT_EQ(QelPkiVerifyCertChain(&check, nullptr, 0, &err), 0);
  EXPECT_EQ(err, 2103);
}

}  // namespace
