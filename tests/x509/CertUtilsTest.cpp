/*
 * Checks the certificate helpers of x509/CertUtils against certificates and CRLs built with the
 * test PKI and, for fingerprints, against the openssl command line. Most tests run tables of
 * cases, each with an output buffer that starts with stale or filler content. That shows what a
 * helper writes on failure and how it cuts text to the buffer size. The helpers keep no state
 * between tests, apart from the FindState cursor that FindFirstCertFile and FindNextCertFile pass
 * along, and the environment variable PathVariables sets and removes.
 */
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mivera/OpenSslPtr.h"
#include "pal/FileSystem.h"
#include "support/OpenSslCli.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "x509/CertUtils.h"

namespace {

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::CrlBuilder;
using qel::test::Key;
using qel::test::rawAsn1String;
using qel::test::TempDir;

class CertUtils : public qel::test::OpenSslTest {};

// Display 0 gives 14 digits with the full year; a two-digit UTC year of 49 becomes 2049. Display 1
// gives the spelled-out form. Month 13 and a non-time string type return 0 and replace "stale"
// with an empty string.
TEST_F(CertUtils, TimeTexts) {
  struct Case {
    int type;
    const char* text;
    int display;
    int result;
    const char* expected;
  } cases[] = {
      {V_ASN1_GENERALIZEDTIME, "20500101000005Z", 0, 1, "20500101000005"},
      {V_ASN1_UTCTIME, "491231235959Z", 0, 1, "20491231235959"},
      {V_ASN1_UTCTIME, "240105120005Z", 1, 1, "Jan. 5.2024 12:00:05  GMT"},
      {V_ASN1_UTCTIME, "241305120005Z", 1, 0, ""},
      {V_ASN1_OCTET_STRING, "240105120005Z", 0, 0, ""},
  };
  for (const auto& c : cases) {
    char buf[64] = "stale";
    EXPECT_EQ(Asn1TimeToText(rawAsn1String(c.type, c.text).get(), buf, sizeof buf, c.display), c.result) << c.text;
    EXPECT_STREQ(buf, c.expected) << c.text;
  }
  // A 9-byte buffer holds 8 characters and the terminator, so the 14 digits are cut to "20491231"
  // and the call still returns 1.
  char small[9];
  EXPECT_EQ(UtcTimeToText(rawAsn1String(V_ASN1_UTCTIME, "491231235959Z").get(), small, sizeof small, 0), 1);
  EXPECT_STREQ(small, "20491231") << "cut to the buffer";
}

// size counts the terminator, and only whole bytes are written. With a separator, each byte after
// the first needs 3 characters: size 6 holds "01:AB" plus the terminator, size 5 only "01", and
// size 2 cannot hold "01" and gives "". Without a separator each byte needs 2, so size 7 holds all
// 6 digits.
TEST_F(CertUtils, HexTexts) {
  const auto bytes = rawAsn1String(V_ASN1_INTEGER, "\x01\xAB\xCD");
  struct Case {
    unsigned size;
    char separator;
    const char* expected;
  } cases[] = {{64, ':', "01:AB:CD"}, {6, ':', "01:AB"}, {5, ':', "01"}, {3, ':', "01"},
               {2, ':', ""},          {7, '\0', "01ABCD"}, {6, '\0', "01AB"}};
  for (const auto& c : cases) {
    char buf[64];
    // Filling with 'x' shows that the terminator is written even for an empty result.
    std::memset(buf, 'x', sizeof buf);
    Asn1StringToHexText(bytes.get(), buf, c.size, c.separator);
    EXPECT_STREQ(buf, c.expected) << c.size;
  }

  char colons[64] = "A1B2C3";
  // Inserts a colon after every pair and returns 0. With a size of 5, only 4 characters and the
  // terminator fit, so "A1:B" remains.
  EXPECT_EQ(InsertHexColons(colons, sizeof colons), 0);
  EXPECT_STREQ(colons, "A1:B2:C3");
  char cut[64] = "A1B2C3";
  InsertHexColons(cut, 5);
  EXPECT_STREQ(cut, "A1:B");

  const std::uint8_t data[] = {0x01, 0xAB};
  // Lower-case pairs, each followed by a space. For 150 bytes the text stops at 300 characters
  // instead of the full 450.
  EXPECT_STREQ(BytesToHexText(data, 2), "01 ab ");
  std::uint8_t many[150] = {};
  EXPECT_EQ(std::strlen(BytesToHexText(many, 150)), 300u);
  std::string other;
  // The call on another thread gets its own text "01 ", and a call back on this thread still
  // yields the full 300 characters.
  std::thread([&] { other = BytesToHexText(data, 1); }).join();
  EXPECT_EQ(other, "01 ");
  EXPECT_EQ(std::strlen(BytesToHexText(many, 150)), 300u) << "another thread's call leaves this buffer alone";

  std::uint8_t out[16] = {};
  int len = 16;
  // Spaces and dashes between pairs are skipped, and the lone trailing digit adds no byte: "0a
  // 1B-2" gives two bytes and len is set to 2.
  EXPECT_EQ(HexTextToBytes("0a 1B-2", out, &len), 1);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  // With room for exactly 2 bytes the same text fails and len stays 2. "aabbcc" with room for 1
  // fails and leaves len at 1. Empty text fails and sets len to 0.
  len = 2;
  EXPECT_EQ(HexTextToBytes("0a 1B-2", out, &len), 0);
  EXPECT_EQ(len, 2);
  len = 1;
  EXPECT_EQ(HexTextToBytes("aabbcc", out, &len), 0);
  EXPECT_EQ(len, 1);
  len = 16;
  EXPECT_EQ(HexTextToBytes("", out, &len), 0);
  EXPECT_EQ(len, 0);
}

// The subject holds two OU entries and a 300-character UTF-8 CN. occurrence counts OU entries from
// zero, and an occurrence with no entry (2 or 9) leaves the buffer as it was.
TEST_F(CertUtils, NameAndDerTexts) {
  const Cert cert = CertBuilder()
                        .subject({{"C", "DE"}, {"OU", "a"}, {"OU", "b"}, {"CN", std::string(300, 'x'), V_ASN1_UTF8STRING}})
                        .issuerName("/C=DE/CN=Issuer")
                        .build();
  const X509_NAME* name = X509_get_subject_name(cert.get());
  char buf[256];
  for (const auto& [occurrence, expected] : {std::pair{0, "a"}, {1, "b"}, {9, "untouched"}, {2, "untouched"}}) {
    std::strcpy(buf, "untouched");
    GetDnEntryText(name, NID_organizationalUnitName, buf, occurrence);
    EXPECT_STREQ(buf, expected) << occurrence;
  }
  std::strcpy(buf, "untouched");
  GetDnEntryText(name, NID_commonName, buf, 0);
  EXPECT_STREQ(buf, "untouched") << "a value of 255 bytes or more is not copied";

  const std::string der = cert.der();
  const auto* p = reinterpret_cast<const std::uint8_t*>(der.data());
  char subject[256], issuer[256];
  // These helpers parse the DER themselves and write the name in its one-line slash form.
  EXPECT_EQ(GetCertIssuerText(p, static_cast<int>(der.size()), issuer), 1);
  EXPECT_STREQ(issuer, "/C=DE/CN=Issuer");
  // The subject buffer holds 8 bytes, which "/C=DE/OU=a" does not fit, so only "/C=DE" is kept.
  // The issuer is still written in full.
  EXPECT_EQ(GetCertSubjectIssuerText(p, static_cast<int>(der.size()), subject, 8, issuer, 256), 1);
  EXPECT_STREQ(subject, "/C=DE") << "X509_NAME_oneline keeps only whole entries";
  // Only the first 10 DER bytes are passed, so parsing fails, the call returns 0 and the buffer
  // becomes "".
  EXPECT_EQ(GetCertSubjectText(p, 10, subject), 0);
  EXPECT_STREQ(subject, "");
}

TEST_F(CertUtils, RsaModulus) {
  const Cert rsa = CertBuilder().build();
  const Cert ec = CertBuilder().key(Key::sharedEc()).build();
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.key().get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  const qel::mivera::BignumPtr modulus(n);
  // The expected value is the modulus as big-endian bytes without a leading zero, as BN_bn2bin
  // writes it.
  std::string expected(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(expected.data()));

  const std::string der = rsa.der();
  const auto* p = reinterpret_cast<const std::uint8_t*>(der.data());
  std::uint8_t out[512];
  int outLen = -1;
  EXPECT_EQ(GetCertRsaModulus(p, static_cast<int>(der.size()), out, sizeof out, &outLen), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(outLen)), expected);
  // A 255-byte buffer cannot take the modulus: the call returns 0 and sets outLen to 0.
  EXPECT_EQ(GetCertRsaModulus(p, static_cast<int>(der.size()), out, 255, &outLen), 0) << "does not fit";
  EXPECT_EQ(outLen, 0);
  // An EC certificate returns 1 with outLen 0, a success with no modulus.
  const std::string ecDer = ec.der();
  EXPECT_EQ(GetCertRsaModulus(reinterpret_cast<const std::uint8_t*>(ecDer.data()), static_cast<int>(ecDer.size()),
                              out, sizeof out, &outLen),
            1);
  EXPECT_EQ(outLen, 0);
}

TEST_F(CertUtils, CertificateAndCrlFiles) {
  TempDir dir;
  const Cert cert = CertBuilder().subject("/CN=File").build();
  struct Write {
    const char* name;
    int result;
    bool pem;
  } writes[] = {{"a.PEM", 1, true}, {"a.cer", 1, false}, {"a.der", 1, false}, {"a.crt", 1, false},
                {"a.txt", 0, false}, {"noext", 0, false}, {"missing/a.der", 0, false}};
  // The format follows the extension in any letter case: .pem is written as PEM, while .cer, .der
  // and .crt are written as DER. Any other extension, no extension, or a missing directory gives
  // 0. Each written file is compared byte for byte and reloaded with LoadCertFile.
  for (const auto& w : writes) {
    const std::string path = dir.file(w.name);
    EXPECT_EQ(WriteCertFile(path.c_str(), cert.get()), w.result) << w.name;
    if (w.result == 1) {
      EXPECT_EQ(TempDir::read(path), w.pem ? cert.pem() : cert.der()) << w.name;
      const qel::mivera::X509Ptr loaded(LoadCertFile(path.c_str()));
      ASSERT_NE(loaded.get(), nullptr) << w.name;
      EXPECT_EQ(X509_cmp(loaded.get(), cert.get()), 0);
    }
  }
  // Unparsable content and a missing file both load as nullptr.
  EXPECT_EQ(LoadCertFile(dir.write("junk.pem", "junk").c_str()), nullptr);
  EXPECT_EQ(LoadCertFile(dir.file("none.pem").c_str()), nullptr);

  const auto crl = CrlBuilder(cert).build();
  qel::test::writeDer(dir.file("l.crl"), crl);
  qel::test::writePem(dir.file("l.pem"), crl);
  qel::test::writeDer(dir.file("l.der"), crl);
  // CRLs load from .crl (DER here) and .pem, but the .der name is not accepted for a CRL even with
  // valid DER inside.
  for (const auto& [name, ok] : {std::pair{"l.crl", true}, {"l.pem", true}, {"l.der", false}}) {
    const qel::mivera::X509CrlPtr loaded(LoadCrlFile(dir.file(name).c_str()));
    EXPECT_EQ(loaded != nullptr, ok) << name;
  }
}

// Files come back in name order ignoring case (a.der, B.CRT, C.pem); a case-sensitive order would
// give B, C, a. "0junk.cer" would sort first but does not parse, and it is skipped, as is
// readme.txt.
TEST_F(CertUtils, CertificateDirectorySearchIsOrderedAndSkipsJunk) {
  TempDir dir;
  const Cert a = CertBuilder().subject("/CN=a").build();
  const Cert b = CertBuilder().subject("/CN=b").build();
  const Cert c = CertBuilder().subject("/CN=c").build();
  qel::test::writePem(dir.file("C.pem"), c);
  qel::test::writeDer(dir.file("a.der"), a);
  qel::test::writeDer(dir.file("B.CRT"), b);
  dir.write("0junk.cer", "junk");
  dir.write("readme.txt", "not a certificate file");
  FindState state;
  std::string order;
  // FindFirstCertFile starts the search and stores its position in state; each FindNextCertFile
  // continues from there, and nullptr ends the loop. The X509Ptr owns each certificate and frees
  // it on reset.
  for (qel::mivera::X509Ptr x(FindFirstCertFile(dir.path().c_str(), &state)); x != nullptr;
       x.reset(FindNextCertFile(dir.path().c_str(), &state))) {
    char cn[64];
    X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
    order += cn;
  }
  EXPECT_EQ(order, "abc");
  // An empty path or a missing directory gives nullptr at once.
  EXPECT_EQ(FindFirstCertFile("", &state), nullptr);
  EXPECT_EQ(FindFirstCertFile(dir.file("none").c_str(), &state), nullptr);
}

TEST_F(CertUtils, DnPatterns) {
  const Cert cert = CertBuilder()
                        .subject({{"C", "DE"}, {"O", "Bar"}, {"CN", "Foobar"}, {"emailAddress", "x@example.org"},
                                  {"CN", "Second"}, {"OU", "M\xC3\xBCnchen"}})
                        .build();
  const X509_NAME* name = X509_get_subject_name(cert.get());
  // Keys match in any case ("cn", "CN"), and "Email" names emailAddress. Values are
  // case-sensitive, and a trailing * matches a prefix. Spaces after a comma or at the end are
  // ignored, but a space after "=" counts as part of the value. A mismatch writes "<pattern part>
  // <> <name part>", a missing key writes "<key>= not found", and malformed patterns fail with
  // empty text.
  struct Case {
    const char* pattern;
    int result;
    const char* explanation;
  } cases[] = {
      {"cn=Foo*, o=Bar", 1, ""},
      {"CN=Foo*,O=Bar  ", 1, ""},
      {"cn=Foo*, o=bar", 0, "o=bar <> o=Bar"},
      {"cn=Foobar", 1, ""},
      {"cn=Fooba", 0, "cn=Fooba <> cn=Foobar"},
      {"cn= Foobar", 0, "cn= Foobar <> cn=Foobar"},
      {"Email=x@example.org, c=DE", 1, ""},
      {"ou=M\xFCnchen", 1, ""},  // the pattern is Windows-1252, the name UTF-8
      {"l=Berlin", 0, "l= not found"},
      {"xx=1", 0, ""},
      {"cn", 0, ""},
      {"*", 0, ""},
  };
  for (const auto& c : cases) {
    char text[128] = "stale";
    EXPECT_EQ(MatchDnPattern(name, c.pattern, text, sizeof text), c.result) << c.pattern;
    EXPECT_STREQ(text, c.explanation) << c.pattern;
  }
  // A null pattern fails, and so does a 1022-character one. A null text buffer is allowed, and
  // then only the result is returned.
  EXPECT_EQ(MatchDnPattern(name, nullptr, nullptr, 0), 0);
  EXPECT_EQ(MatchDnPattern(name, std::string(1022, 'a').c_str(), nullptr, 0), 0);
  EXPECT_EQ(MatchDnPattern(name, "cn=Foo*", nullptr, 0), 1);
}

// Runs openssl x509 -fingerprint, keeps what follows "=" and drops the last character, the
// newline. "SHA1 Fingerprint=AB:CD\n" gives "AB:CD".
std::string cliFingerprint(const Cert& cert, const char* digest) {
  const auto out = qel::test::runOpenSsl({"x509", "-noout", "-fingerprint", digest}, cert.pem());
  std::string value = out.out.substr(out.out.find('=') + 1);
  value.pop_back();
  return value;
}

TEST_F(CertUtils, FingerprintsAndCaConditions) {
  const Cert ca = CertBuilder().subject("/C=DE/CN=Condition CA").ca().build();
  const Cert cert = CertBuilder().subject("/C=DE/CN=Leaf").issuedBy(ca).key(Key::sharedEc()).build();
  char buf[256];
  // The fingerprint helpers return 0 on success. SHA-1 and MD5 match the CLI text as it is; the
  // SHA-256 text is lower case, so the CLI text is lowered before comparing.
  EXPECT_EQ(GetSha1Fingerprint(ca.get(), buf, sizeof buf), 0);
  const std::string sha1 = buf;
  EXPECT_EQ(sha1, cliFingerprint(ca, "-sha1"));
  EXPECT_EQ(GetMd5Fingerprint(ca.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, cliFingerprint(ca, "-md5").c_str());
  EXPECT_EQ(GetSha256Fingerprint(ca.get(), buf, sizeof buf), 0);
  std::string sha256 = cliFingerprint(ca, "-sha256");
  for (auto& ch : sha256) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  EXPECT_STREQ(buf, sha256.c_str());
  // A null certificate returns 2109 and puts the failure message in the buffer.
  EXPECT_EQ(GetSha1Fingerprint(nullptr, buf, sizeof buf), 2109);
  EXPECT_STREQ(buf, "Getting SHA1 fingerprint failed");

  std::string lowerPrefix = sha1.substr(0, 5);
  for (auto& ch : lowerPrefix) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  // Kind 202 checks the SHA-1 print. A lower-case prefix ending in * matches, so the compare
  // ignores case. The full text and an empty text also match, but a text longer than the print
  // fails with 2109.
  EXPECT_EQ(CheckCaFingerprint(202, ca.get(), (lowerPrefix + "*").c_str()), 0);
  EXPECT_EQ(CheckCaFingerprint(202, ca.get(), sha1.c_str()), 0);
  EXPECT_EQ(CheckCaFingerprint(202, ca.get(), ""), 0);
  EXPECT_EQ(CheckCaFingerprint(202, ca.get(), (sha1 + ":00").c_str()), 2109);
  EXPECT_EQ(CheckCaFingerprint(201, ca.get(), sha1.c_str()), 2109) << "kind 201 compares the MD5 print";

  // Builds a zeroed condition and copies at most sizeof text - 1 characters, so the last byte
  // stays 0 and the text is always terminated.
  auto condition = [](int kind, const std::string& text) {
    CertCondition c{};
    c.kind = kind;
    std::strncpy(c.text, text.c_str(), sizeof c.text - 1);
    return c;
  };
  // All four conditions hold, so the call returns 1 and sets error to 0. Kind 31 tests the subject
  // and kind 11 the issuer, as the failure texts below show.
  const CertCondition good[] = {condition(11, "cn=Condition*"), condition(31, "c=DE, cn=Leaf"), condition(53, "?"),
                                condition(202, sha1)};
  char text[256] = "";
  int error = -1;
  EXPECT_EQ(CheckCertConditions(cert.get(), ca.get(), good, 4, text, sizeof text, &error), 1);
  EXPECT_EQ(error, 0);

  struct Case {
    CertCondition condition;
    int error;
    const char* text;
  } bad[] = {
      {condition(31, "cn=Other"), 2109, "Subject : cn=Other <> cn=Leaf"},
      {condition(11, "o=Org"), 2109, "Issuer : o= not found"},
      {condition(202, "00:11"), 2109, "Wrong CA Fingerprint (SHA) "},
      {condition(201, "00:11"), 2109, "Wrong CA Fingerprint (MD5) "},
      {condition(99, ""), -7, ""},
  };
  // Each failing condition returns 0 with its error and explanation. The unknown kind 99 also
  // returns 0 but leaves error at -7 and the text empty.
  for (const auto& c : bad) {
    text[0] = '\0';
    error = -7;
    EXPECT_EQ(CheckCertConditions(cert.get(), ca.get(), &c.condition, 1, text, sizeof text, &error), 0) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_STREQ(text, c.text);
  }
  // A null text buffer of size 0 is accepted, and only the result is reported.
  EXPECT_EQ(CheckCertConditions(cert.get(), ca.get(), &bad[0].condition, 1, nullptr, 0, &error), 0);
}

TEST_F(CertUtils, ProtectedBuffersRoundTrip) {
  // The key is made once, and each call returns the same 24-byte buffer.
  const std::uint8_t* key = ProtectedBufferKey();
  EXPECT_EQ(ProtectedBufferKey(), key);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(key), 24), std::string(24, '\0'));
  for (int len : {1, 7, 8, 9, 100}) {
    std::string plain(static_cast<std::size_t>(len), '\0');
    for (int i = 0; i < len; ++i) {
      plain[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + 1);
    }
    std::uint8_t cipher[128], back[128];
    const int n = EncryptProtectedBuffer(reinterpret_cast<const std::uint8_t*>(plain.data()), len, cipher, key);
    // The output is padded to whole 8-byte blocks with at least one pad byte: 7 bytes become 8, 8
    // become 16, 9 become 16 and 100 become 104.
    EXPECT_EQ(n, (len / 8 + 1) * 8) << len;
    // Block by block, the cipher text differs from the padded plain text. (A shorter
    // comparison, of a single byte, would match by chance now and then.)
    const std::size_t pad = 8 - static_cast<std::size_t>(len) % 8;
    // The padded copy adds pad bytes of value pad; for example, 7 bytes get one 0x01. Each full
    // 8-byte block of it is compared with the cipher block at the same offset.
    const std::string padded = plain + std::string(pad, static_cast<char>(pad));
    for (std::size_t block = 0; block + 8 <= static_cast<std::size_t>(n) && block + 8 <= padded.size(); block += 8) {
      EXPECT_NE(std::string(reinterpret_cast<char*>(cipher) + block, 8), padded.substr(block, 8)) << len;
    }
    // Decryption returns the original length, so the padding is gone from back.
    const int m = DecryptProtectedBuffer(cipher, n, back, key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<std::size_t>(m)), plain) << len;
  }
  const std::uint8_t keyA[24] = {1, 2, 3};
  const std::uint8_t keyB[24] = {4, 5, 6};
  const std::uint8_t pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  std::uint8_t cipher[16], back[16];
  ASSERT_EQ(EncryptProtectedBuffer(pin, 8, cipher, keyA), 16);
  // A wrong key, a length that is not whole blocks, and an empty input each give 0.
  EXPECT_EQ(DecryptProtectedBuffer(cipher, 16, back, keyB), 0) << "wrong key";
  EXPECT_EQ(DecryptProtectedBuffer(cipher, 15, back, keyA), 0) << "not whole blocks";
  EXPECT_EQ(EncryptProtectedBuffer(pin, 0, cipher, keyA), 0);
}

TEST_F(CertUtils, PathVariables) {
  // SYSTEMROOT, in any case, becomes QEL_SYSTEM_DIR and SYSTEMDRIVE becomes empty. INSTALLDIR
  // becomes the current directory. Other names come from the environment, an unset one as empty. A
  // name with no closing %, or one that does not start the path, is left as it is.
  const std::string cwd = qel::fs::currentDirectory();
  setenv("QEL_X509_TEST_DIR", "/opt/qel", 1);
  unsetenv("QEL_X509_TEST_UNSET");
  struct Case {
    const char* src;
    std::string expected;
  } cases[] = {
      {"%SYSTEMROOT%/qelpki.conf", std::string(QEL_SYSTEM_DIR) + "/qelpki.conf"},
      {"%systemroot%/x", std::string(QEL_SYSTEM_DIR) + "/x"},
      {"%SYSTEMDRIVE%/data", "/data"},
      {"%INSTALLDIR%/qelwyr.conf", cwd + "/qelwyr.conf"},
      {"%QEL_X509_TEST_DIR%/certs", "/opt/qel/certs"},
      {"%QEL_X509_TEST_UNSET%/certs", "/certs"},
      {"%unterminated/x", "%unterminated/x"},
      {"/plain/%SYSTEMROOT%", "/plain/%SYSTEMROOT%"},
  };
  for (const auto& c : cases) {
    char dst[256] = "stale";
    ExpandPathVariables(c.src, dst, sizeof dst);
    EXPECT_EQ(std::string(dst), c.expected) << c.src;
  }
  // An 8-byte buffer takes 7 characters and the terminator, so "/opt/qel/certs" is cut to
  // "/opt/qe".
  char small[8];
  ExpandPathVariables("%QEL_X509_TEST_DIR%/certs", small, sizeof small);
  EXPECT_STREQ(small, "/opt/qe");
  // Removes the variable again so it does not reach other tests.
  unsetenv("QEL_X509_TEST_DIR");
}

TEST_F(CertUtils, SmallHelpers) {
  const qel::mivera::OpenSslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // The P-256 group order has 256 bits, and a null group gives 0. The platform helpers return
  // fixed values here.
  EXPECT_EQ(EcGroupOrderBits(group.get()), 256);
  EXPECT_EQ(EcGroupOrderBits(nullptr), 0);
  EXPECT_EQ(GetWindowsPlatform(), 2);
  EXPECT_EQ(IsWindows9xPlatform(), 0);
  EXPECT_EQ(IsOldWindowsNt(), 0);
}

}  // namespace
