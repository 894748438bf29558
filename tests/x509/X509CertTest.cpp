/*
 * Tests the certificate wrapper against the openssl command line and certificates from the test
 * PKI builder. It covers decoding from DER, PEM and bare base64, file loading and writing, field,
 * date and fingerprint access, copying and borrowing, validity and issuer checks, and the empty
 * object. An X509Cert holds one parsed certificate or none. A failed decode leaves it empty with a
 * message in lastError, and accessors on an empty object give empty text, zero or shared empty
 * views.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <random>

#include "mivera/HexText.h"
#include "support/OpenSslTest.h"
#include "support/OpenSslCli.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "x509/X509AKID.h"
#include "x509/X509Cert.h"
#include "x509/X509Extensions.h"
#include "x509/X509Name.h"
#include "x509/X509PublicKey.h"

namespace {

class X509CertTest : public qel::test::OpenSslTest {};

using namespace std::chrono_literals;
using qel::mivera::bytesToHexUpper;
using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Key;
using qel::test::TempDir;
using qel::test::cliField;
using qel::test::runOpenSsl;

Cert sampleCert() {
  // The root is static, so every sample certificate shares one issuer and key. The fixed dates
  // keep the date texts and times below stable.
  static const Cert root = CertBuilder().subject("/C=DE/O=Test Org/CN=Root").ca().serial(1).build();
  return CertBuilder()
      .subject("/C=DE/O=Test Org/OU=Unit/CN=Server One")
      .issuedBy(root)
      .key(Key::sharedEc())
      .serialHex("0123AB45")
      .notBeforeText("240105120005Z")
      .notAfterText("20500101000005Z")
      .keyUsage("digitalSignature")
      .extKeyUsage("serverAuth")
      .subjectAltName("DNS:one.example")
      .build();
}

TEST_F(X509CertTest, AgreesWithOpenSslOnFieldsAndFingerprints) {
  const Cert cert = sampleCert();
  X509Cert x(cert.der());
  ASSERT_NE(x.x509(), nullptr) << x.lastError();

  // -nameopt compat gives the same name layout as subjectText and issuerText, and -dateopt
  // iso_8601 prints dates in a form that can be compared exactly.
  const auto fields = runOpenSsl({"x509", "-noout", "-serial", "-subject", "-issuer", "-nameopt", "compat", "-dates",
                                  "-dateopt", "iso_8601"},
                                 cert.pem());
  ASSERT_TRUE(fields.ok()) << fields.err;
  EXPECT_EQ(bytesToHexUpper(x.serialNumber()), cliField(fields.out, "serial"));
  EXPECT_EQ(x.subjectText(), cliField(fields.out, "subject"));
  EXPECT_EQ(x.issuerText(), cliField(fields.out, "issuer"));
  EXPECT_EQ(cliField(fields.out, "notBefore"), "2024-01-05 12:00:05Z");
  EXPECT_EQ(x.notBeforeText(true), "20240105120005");
  EXPECT_EQ(x.notAfterText(true), "20500101000005");
  EXPECT_EQ(x.notBeforeText(false), "Jan. 5.2024 12:00:05  GMT");
  EXPECT_EQ(x.notAfterText(false), "Jan  1.2050 00:00:05  GMT");
  // 1704456005 is the Unix time of 2024-01-05 12:00:05 UTC: 1704067200 for the start of 2024 plus
  // 4 days, 12 hours and 5 seconds. 2524608005 is likewise 2050-01-01 00:00:05.
  EXPECT_EQ(x.notBeforeTime(), 1704456005);
  EXPECT_EQ(x.notAfterTime(), 2524608005);

  struct Case {
    const char* option;
    std::string value;
  } prints[] = {{"-md5", x.fingerprintMd5()}, {"-sha1", x.fingerprintSha1()}, {"-sha256", x.fingerprintSha256()}};
  for (const auto& p : prints) {
    const auto out = runOpenSsl({"x509", "-noout", "-fingerprint", p.option}, cert.pem());
    ASSERT_TRUE(out.ok()) << out.err;
    // openssl prints a line such as "sha1 Fingerprint=AB:CD\n". The substring starts after '=',
    // and its length leaves out both the '=' and the trailing newline, keeping only the
    // colon-separated hex.
    EXPECT_EQ(bytesToHexUpper(p.value, ':'), out.out.substr(out.out.find('=') + 1, out.out.size() - out.out.find('=') - 2))
        << p.option;
  }
  // Selectors outside the supported set give empty text instead of a digest.
  EXPECT_EQ(x.fingerprint(9), "");
  EXPECT_EQ(x.fingerprint(-1), "");

  // version() is zero-based, so 2 means an X.509 v3 certificate.
  EXPECT_EQ(x.version(), 2);
  // The leaf has an EC key but is signed by the RSA root, so the signature algorithm follows the
  // issuer's key.
  EXPECT_EQ(x.signatureAlgorithmName(), "sha256WithRSAEncryption");
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  EXPECT_EQ(x.signature(), std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                                       ASN1_STRING_length(sig)));
  EXPECT_EQ(x.subjectUniqueId(), "");
  EXPECT_EQ(x.publicKey().description(), "prime256v1");
  EXPECT_EQ(x.extensions().extendedKeyUsage(true), "1.3.6.1.5.5.7.3.1");
  EXPECT_EQ(x.subject().entryText(x.subject().name(), NID_commonName, 0), "Server One");
  EXPECT_TRUE(x.isFipsConform()) << "outside FIPS mode every certificate is conform";
  // pemText must reproduce the builder's PEM byte for byte.
  EXPECT_EQ(x.pemText(), cert.pem());
}

TEST_F(X509CertTest, SerialIsItsMagnitudeAndVersionIsZeroBased) {
  // OpenSSL keeps the magnitude: the DER sign byte 00 in front of FF is not part of it.
  X509Cert x(CertBuilder().serialHex("FF0102").build().der());
  EXPECT_EQ(x.serialNumber(), "\xFF\x01\x02");
  // The builder's version(1) is stored as 0, and X509Cert reports that value unchanged.
  EXPECT_EQ(X509Cert(CertBuilder().version(1).build().der()).version(), 0);
}

TEST_F(X509CertTest, LoadsAndWritesFiles) {
  TempDir dir;
  const Cert cert = sampleCert();
  qel::test::writeDer(dir.file("in.der"), cert);
  qel::test::writePem(dir.file("in.pem"), cert);
  dir.write("junk.crt", "not a certificate");

  for (const char* name : {"in.der", "in.pem"}) {
    X509Cert x;
    // loadFile tells DER from PEM by itself; both files must give the same DER.
    EXPECT_TRUE(x.loadFile(dir.file(name))) << name;
    EXPECT_EQ(x.der(), cert.der()) << name;
    EXPECT_EQ(x.lastError(), "");
  }
  X509Cert junk;
  EXPECT_FALSE(junk.loadFile(dir.file("junk.crt")));
  // Content that is not a certificate fails with lastError left empty, unlike a missing file.
  EXPECT_EQ(junk.lastError(), "");
  EXPECT_EQ(junk.x509(), nullptr);
  X509Cert missing;
  EXPECT_FALSE(missing.loadFile(dir.file("missing.der")));
  EXPECT_EQ(missing.lastError(), "Can't open file " + dir.file("missing.der"));

  struct Case {
    const char* name;
    bool pem;
  } writes[] = {{"out.pem", true}, {"out.PEM", true}, {"out.der", false}, {"out.crt", false}, {"out", false},
                {"out.pem.bak", false}};
  X509Cert x(cert.der());
  for (const auto& w : writes) {
    ASSERT_TRUE(x.writeFile(dir.file(w.name))) << w.name;
    EXPECT_EQ(TempDir::read(dir.file(w.name)), w.pem ? cert.pem() : cert.der()) << w.name;
  }
  EXPECT_FALSE(x.writeFile(dir.file("no/such/dir.der")));
  EXPECT_EQ(x.lastError(), "Can't write file " + dir.file("no/such/dir.der"));
  X509Cert fresh(cert.der());
  // An empty path fails without setting an error text, and an object with no certificate cannot be
  // written at all.
  EXPECT_FALSE(fresh.writeFile(""));
  EXPECT_EQ(fresh.lastError(), "");
  EXPECT_FALSE(X509Cert().writeFile(dir.file("empty.der")));
}

TEST_F(X509CertTest, DecodesDerAndText) {
  const Cert cert = sampleCert();
  const std::string der = cert.der();
  // Bytes after the certificate's DER do not stop decoding, and der() returns the input with those
  // bytes included.
  X509Cert trailing(der + "xyz");
  EXPECT_NE(trailing.x509(), nullptr);
  EXPECT_EQ(trailing.der(), der + "xyz");

  const std::string pem = cert.pem();
  // The bare base64 body runs from after the first line, the BEGIN marker, up to the END marker.
  const std::size_t bodyStart = pem.find('\n') + 1;
  const std::string base64 = pem.substr(bodyStart, pem.find("-----END") - bodyStart);
  struct Case {
    std::string text;
    bool ok;
  } texts[] = {{pem, true}, {base64, true}, {"garbage", false}, {"", false}};
  for (const auto& t : texts) {
    X509Cert x;
    EXPECT_EQ(x.decodeText(t.text), t.ok) << t.text;
    EXPECT_EQ(x.lastError(), t.ok ? "" : "Decoding of certificate failed");
    if (t.ok) {
      EXPECT_EQ(x.der(), der);
    }
  }

  X509Cert bad;
  // Dropping the last byte cuts the outer sequence short, so decoding fails and der() is empty.
  EXPECT_FALSE(bad.decode(der.substr(0, der.size() - 1)));
  EXPECT_EQ(bad.lastError(), "Decoding X509 certificate failed");
  EXPECT_EQ(bad.der(), "");
  // Passing null fails, and lastError still reads the decoding message afterwards.
  EXPECT_FALSE(bad.setX509(nullptr, true));
  EXPECT_EQ(bad.lastError(), "Decoding X509 certificate failed");
  X509Cert good(der);
  // decode with no bytes drops the certificate the object held.
  EXPECT_FALSE(good.decode(nullptr, 0));
  EXPECT_EQ(good.x509(), nullptr) << "a failed load leaves the object empty";
}

TEST_F(X509CertTest, EqualityCopiesAndBorrowing) {
  const Cert a = sampleCert();
  const Cert b = CertBuilder().subject("/CN=Other").build();
  X509Cert x(a.der()), sameAsX(a.der()), y(b.der()), empty1, empty2;
  EXPECT_TRUE(x == sameAsX);
  EXPECT_FALSE(x != sameAsX);
  EXPECT_TRUE(x != y);
  EXPECT_FALSE(x == y);
  // Two empty objects are neither equal nor unequal, so both comparisons return false.
  EXPECT_FALSE(empty1 == empty2);
  EXPECT_FALSE(empty1 != empty2);

  X509Cert copy(x);
  EXPECT_TRUE(copy == x);
  // A copy owns its own X509 object instead of sharing the source's pointer.
  EXPECT_NE(copy.x509(), x.x509());
  copy = y;
  EXPECT_TRUE(copy == y);
  // Self-assignment must keep the certificate.
  copy = copy;
  EXPECT_TRUE(copy == y);
  // Assigning DER text decodes it into the object.
  copy = a.der();
  EXPECT_TRUE(copy == x);

  // With false the wrapper uses the caller's X509 as it is; with true it keeps its own duplicate.
  X509Cert borrowed(a.get(), false);
  EXPECT_EQ(borrowed.x509(), a.get());
  EXPECT_TRUE(borrowed == x);
  X509Cert duplicated(a.get(), true);
  EXPECT_NE(duplicated.x509(), a.get());
}

TEST_F(X509CertTest, ValidityStates) {
  struct Case {
    std::chrono::seconds notBefore, notAfter;
    int state;
  } cases[] = {{-1h, 1h, 0}, {1h, 2h, 1}, {-2h, -1h, 2}, {1h, -1h, 2}};
  for (const auto& c : cases) {
    X509Cert x(CertBuilder().notBefore(c.notBefore).notAfter(c.notAfter).build().der());
    EXPECT_EQ(x.validityState(), c.state) << c.notBefore.count() << " " << c.notAfter.count();
  }
  X509Cert soon(CertBuilder().notBefore(1h).notAfter(3h).build().der());
  // The argument is a number of seconds from now. With the window from +1h to +3h, 0 falls before
  // it, 7200 inside it and 14400 after it.
  EXPECT_TRUE(soon.isNotYetValidAt(0));
  EXPECT_FALSE(soon.isNotYetValidAt(7200));
  EXPECT_FALSE(soon.isExpiredAt(7200));
  EXPECT_TRUE(soon.isExpiredAt(4 * 3600));
  X509Cert none;
  // An object with no certificate counts as valid and is neither expired nor not yet valid.
  EXPECT_EQ(none.validityState(), 0);
  EXPECT_FALSE(none.isExpiredAt(0));
  EXPECT_FALSE(none.isNotYetValidAt(0));
}

TEST_F(X509CertTest, IssuerRelations) {
  const Cert root = CertBuilder().subject("/CN=Root").ca().build();
  const Cert twin = CertBuilder().subject("/CN=Root").ca().key(Key::sharedRsa(1)).build();
  const Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(root).key(Key::sharedRsa(2)).build();
  // authorityKeyId(false) leaves out the authority key identifier, so issuer matching falls back
  // to names alone.
  const Cert noAkid = CertBuilder().subject("/CN=Leaf").issuedBy(root).authorityKeyId(false).build();
  X509Cert r(root.der()), t(twin.der()), l(leaf.der()), n(noAkid.der());
  EXPECT_TRUE(r.isSelfIssued());
  EXPECT_FALSE(l.isSelfIssued());
  EXPECT_TRUE(r.isIssuerOf(l));
  EXPECT_FALSE(t.isIssuerOf(l)) << "same name, other key identifier";
  EXPECT_TRUE(t.isIssuerOf(n)) << "without an authority key identifier the name decides";
  EXPECT_FALSE(l.isIssuerOf(r));
  EXPECT_FALSE(X509Cert().isIssuerOf(l));
}

TEST_F(X509CertTest, EmptyObjectHandsOutEmptyViews) {
  X509Cert x;
  // Each view of an empty object is a shared empty instance, compared here by address.
  EXPECT_EQ(&x.issuer(), &X509Name::empty());
  EXPECT_EQ(&x.subject(), &X509Name::empty());
  EXPECT_EQ(&x.publicKey(), &X509PublicKey::empty());
  EXPECT_EQ(&x.extensions(), &X509Extensions::empty());
  EXPECT_EQ(x.signatureAlgorithmName(), "unknown");
  EXPECT_EQ(x.fingerprintSha1(), "");
  EXPECT_EQ(x.pemText(), "");
  EXPECT_EQ(x.serialNumber(), "");
  EXPECT_EQ(x.version(), 0);
  EXPECT_EQ(x.notBeforeText(true), "");
  EXPECT_EQ(x.subjectText(), "");
  EXPECT_FALSE(x.isSelfIssued());
}

// Certificates arrive from files, cards and peers: mutated DER must never misbehave.
TEST_F(X509CertTest, MutatedDerIsHandledSafely) {
  const std::string der = sampleCert().der();
  // The fixed seed makes every run mutate the same way, so a failure can be reproduced.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string mutated = der;
    // Each round overwrites one to four random bytes, and one round in four is also cut to a
    // shorter length, possibly zero.
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
      mutated[rng() % mutated.size()] = static_cast<char>(rng());
    }
    if (rng() % 4 == 0) {
      mutated.resize(rng() % mutated.size());
    }
    X509Cert x(mutated);
    // A decoded mutant must survive every accessor, and a refused one must carry the fixed
    // decoding message.
    if (x.x509() != nullptr) {
      x.subjectText();
      x.issuerText();
      x.notAfterText(false);
      x.extensions().email();
      x.extensions().crlDistributionPoints();
      x.extensions().akid().keyId();
      x.publicKey().description();
      x.validityState();
    } else {
      EXPECT_EQ(x.lastError(), "Decoding X509 certificate failed");
    }
  }
}

}  // namespace
