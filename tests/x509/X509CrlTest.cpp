/*
 * Tests the CRL wrapper against the openssl command line and CRLs from the test PKI builder. It
 * covers field access and sorted revoked entries, file loading and writing, validity states,
 * comparison and copying, the empty object and randomly mutated DER. Like the certificate wrapper,
 * an X509Crl holds one parsed CRL or none and reports failures through lastError. Most CRLs here
 * come from one static root, so their issuer names match.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "support/OpenSslTest.h"
#include "support/OpenSslCli.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "x509/X509Crl.h"
#include "x509/X509Extensions.h"
#include "x509/X509Name.h"

namespace {

class X509CrlTest : public qel::test::OpenSslTest {};

using namespace std::chrono_literals;
using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Crl;
using qel::test::CrlBuilder;
using qel::test::Key;
using qel::test::TempDir;
using qel::test::cliField;
using qel::test::runOpenSsl;

const Cert& root() {
  static const Cert cert = CertBuilder().subject("/C=DE/O=Test/CN=CRL Root").ca().build();
  return cert;
}

TEST_F(X509CrlTest, AgreesWithOpenSsl) {
  // Serial 0x1234 is revoked two hours ago, and 0x7F is revoked without a given date.
  const Crl crl = CrlBuilder(root()).revoke(0x1234, -2h).revoke(0x7F).build();
  X509Crl x(crl.der());
  ASSERT_NE(x.crl(), nullptr) << x.lastError();
  const auto out = runOpenSsl({"crl", "-noout", "-issuer", "-nameopt", "compat", "-text"}, crl.pem());
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(x.issuerText(), cliField(out.out, "issuer"));
  EXPECT_EQ(x.der(), crl.der());
  EXPECT_EQ(x.revokedCount(), 2);

  const auto entries = x.revokedEntries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    // A '\0' separator gives plain hex, as in openssl's "Serial Number: 1234". Each revocation
    // date in compact form has 14 characters, YYYYMMDDHHMMSS.
    EXPECT_NE(out.out.find("Serial Number: " + e.serialNumberText('\0')), std::string::npos) << e.serialNumberText(0);
    EXPECT_EQ(e.revocationDateText(true).size(), 14u);
  }
  // Entries come back in serial order, 0x7F before 0x1234, whatever order they were revoked in;
  // ':' splits the bytes, so 0x1234 reads "12:34".
  EXPECT_EQ(entries[0].serialNumberText(':'), "7F");  // sorted by serial
  EXPECT_EQ(entries[1].serialNumberText(':'), "12:34");
  EXPECT_EQ(x.lastUpdateText(true).size(), 14u);
  EXPECT_NE(x.nextUpdateText(false).find(" GMT"), std::string::npos);
  EXPECT_FALSE(x.extensions().authorityKeyId().empty());
  EXPECT_EQ(x.issuer().entryText(x.issuer().name(), NID_commonName, 0), "CRL Root");
}

TEST_F(X509CrlTest, LoadsAndWritesFiles) {
  TempDir dir;
  const Crl crl = CrlBuilder(root()).revoke(5).build();
  qel::test::writeDer(dir.file("in.crl"), crl);
  qel::test::writePem(dir.file("in.pem"), crl);
  dir.write("junk.crl", "junk");
  for (const char* name : {"in.crl", "in.pem"}) {
    X509Crl x;
    EXPECT_TRUE(x.loadFile(dir.file(name))) << name;
    EXPECT_EQ(x.der(), crl.der());
  }
  X509Crl bad;
  EXPECT_FALSE(bad.loadFile(dir.file("junk.crl")));
  // Unlike the certificate wrapper, unreadable content sets an error text here, and the
  // missing-file text spells "File" with a capital F.
  EXPECT_EQ(bad.lastError(), "Decoding CRL with error");
  EXPECT_FALSE(bad.loadFile(dir.file("missing.crl")));
  EXPECT_EQ(bad.lastError(), "Can't open File " + dir.file("missing.crl"));

  X509Crl x(crl.der());
  // As with certificates, PEM is written only for a "pem" extension in any letter case.
  for (const auto& [name, pem] : {std::pair{"out.Pem", true}, {"out.crl", false}, {"out", false}}) {
    ASSERT_TRUE(x.writeFile(dir.file(name))) << name;
    EXPECT_EQ(TempDir::read(dir.file(name)), pem ? crl.pem() : crl.der()) << name;
  }
  EXPECT_FALSE(x.writeFile(dir.file("none/out.crl")));
  EXPECT_EQ(x.lastError(), "Can't write file " + dir.file("none/out.crl"));
  EXPECT_FALSE(X509Crl().writeFile(dir.file("empty.crl")));
}

TEST_F(X509CrlTest, ValidityStates) {
  struct Case {
    std::chrono::seconds last, next;
    bool hasNext;
    int state;
  } cases[] = {{-1h, 1h, true, 0}, {1h, 2h, true, 1}, {-2h, -1h, true, 2}, {-2h, 0s, false, 0}, {1h, -1h, true, 1}};
  for (const auto& c : cases) {
    CrlBuilder builder(root());
    builder.lastUpdate(c.last).nextUpdate(c.next);
    if (!c.hasNext) {
      builder.noNextUpdate();
    }
    X509Crl x(builder.build().der());
    EXPECT_EQ(x.validityState(), c.state) << c.last.count() << " " << c.next.count();
    if (!c.hasNext) {
      EXPECT_EQ(x.nextUpdateText(false), "");
    }
  }
  EXPECT_EQ(X509Crl().validityState(), 0);
}

TEST_F(X509CrlTest, EqualityCopiesAndEmptyObjects) {
  const Cert other = CertBuilder().subject("/CN=Other Root").ca().key(Key::sharedRsa(1)).build();
  X509Crl a(CrlBuilder(root()).revoke(1).build().der());
  X509Crl sameIssuer(CrlBuilder(root()).revoke(2).build().der());
  X509Crl b(CrlBuilder(other).build().der());
  X509Crl empty;
  // CRLs compare by issuer (X509_CRL_cmp): two lists of one issuer are "equal".
  EXPECT_TRUE(a == sameIssuer);
  EXPECT_TRUE(a != b);
  // An empty CRL is unequal even to itself, so == is false and != is true, unlike the certificate
  // wrapper, where both are false.
  EXPECT_FALSE(empty == empty);
  EXPECT_TRUE(empty != empty);

  X509Crl copy(a);
  EXPECT_NE(copy.crl(), a.crl());
  EXPECT_EQ(copy.der(), a.der());
  copy = b;
  EXPECT_EQ(copy.der(), b.der());
  // Assigning an empty object clears both the CRL and the error text.
  copy = empty;
  EXPECT_EQ(copy.crl(), nullptr);
  EXPECT_EQ(copy.lastError(), "");
  copy = a.der();
  EXPECT_EQ(copy.der(), a.der());

  // With false the wrapper uses the caller's X509_CRL pointer itself.
  X509Crl borrowed(a.crl(), false);
  EXPECT_EQ(borrowed.crl(), a.crl());
  EXPECT_FALSE(X509Crl().setX509Crl(nullptr, true));

  EXPECT_EQ(empty.revokedCount(), 0);
  EXPECT_TRUE(empty.revokedEntries().empty());
  EXPECT_EQ(&empty.issuer(), &X509Name::empty());
  EXPECT_EQ(&empty.extensions(), &X509Extensions::empty());
  EXPECT_EQ(empty.der(), "");
  // Five bytes that do not form a CRL must fail with the decoding message.
  X509Crl junk(std::string("\x30\x03\x02\x01\x01", 5));
  EXPECT_EQ(junk.lastError(), "Decoding CRL with error");
}

TEST_F(X509CrlTest, MutatedDerIsHandledSafely) {
  const std::string der = CrlBuilder(root()).revoke(1).revoke(0x123456).build().der();
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string mutated = der;
    // One random byte per round is overwritten, and one round in four is also truncated. Accessors
    // run even when decoding failed, so the empty object's results are exercised too.
    mutated[rng() % mutated.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) {
      mutated.resize(rng() % mutated.size());
    }
    X509Crl x(mutated);
    for (const auto& e : x.revokedEntries()) {
      e.serialNumberText(':');
      e.revocationDateText(false);
    }
    x.issuerText();
    x.validityState();
    x.extensions().akid().keyId();
  }
}

}  // namespace
