// The test PKI builder is what every later test trusts for its certificates, so it is
// checked here against the openssl command line.
#include <gtest/gtest.h>

#include <chrono>

#include "support/OpenSslCli.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Builds a root, an intermediate with another shared key and an EC leaf, plus a leaf that names
// Sub as its issuer but is signed by an unrelated key. openssl verify must accept the real chain
// and refuse the forged one.
TEST(TestPki, ChainVerifiesWithOpenSslAndAWrongSignerDoesNot) {
  TempDir dir;
  const Cert root = CertBuilder().subject("/C=DE/O=Test/CN=Root").ca().build();
  const Cert sub = CertBuilder().subject("/CN=Sub").issuedBy(root).ca().key(Key::sharedRsa(1)).serial(2).build();
  const Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(sub).key(Key::sharedEc()).serial(3).build();
  const Cert forged = CertBuilder().subject("/CN=Leaf").issuedBy(sub).signingKey(Key::sharedRsa(2)).build();
  writePem(dir.file("root.pem"), root);
  writePem(dir.file("sub.pem"), sub);
  writeDer(dir.file("leaf.der"), leaf);
  writePem(dir.file("leaf.pem"), leaf);
  writePem(dir.file("forged.pem"), forged);

  // The intermediate goes in -untrusted, so only the root is a trust anchor and the chain must be
  // built through sub.pem.
  const auto ok = runOpenSsl({"verify", "-CAfile", dir.file("root.pem"), "-untrusted", dir.file("sub.pem"),
                              dir.file("leaf.pem")});
  EXPECT_TRUE(ok.ok()) << ok.out << ok.err;
  const auto bad = runOpenSsl({"verify", "-CAfile", dir.file("root.pem"), "-untrusted", dir.file("sub.pem"),
                               dir.file("forged.pem")});
  EXPECT_FALSE(bad.ok());

  // Reading the DER copy checks that writeDer wrote the same certificate, with serial 3 printed as
  // "03".
  const auto der = runOpenSsl({"x509", "-inform", "DER", "-in", dir.file("leaf.der"), "-noout", "-serial", "-subject"});
  ASSERT_TRUE(der.ok()) << der.err;
  EXPECT_EQ(cliField(der.out, "serial"), "03");
  EXPECT_EQ(cliField(der.out, "subject"), "CN = Leaf");
}

TEST(TestPki, ExtensionsCarryTheirCriticalFlags) {
  TempDir dir;
  // Key usage is marked critical and extended key usage is not, so the printed headers show which
  // flag each extension carries.
  const Cert cert = CertBuilder()
                        .keyUsage("digitalSignature", true)
                        .extKeyUsage("serverAuth, clientAuth", false)
                        .subjectAltName("email:a@example.org, otherName:msUPN;UTF8:user@realm")
                        .extension("crlDistributionPoints", "URI:http://crl.example.org/ca.crl")
                        .extension("certificatePolicies", "1.2.3.4")
                        .extensionDer("1.3.6.1.4.1.99999.1", std::string("\x05\x00", 2), true)
                        .build();
  const auto text = runOpenSsl({"x509", "-noout", "-text"}, cert.pem());
  ASSERT_TRUE(text.ok()) << text.err;
  // "X509v3 Extended Key Usage: \n" ends at the newline, which proves that no "critical" marker
  // follows the non-critical extension. The last two entries show that key identifiers are added
  // without being asked for.
  for (const char* expected :
       {"X509v3 Key Usage: critical", "Digital Signature", "X509v3 Extended Key Usage: \n",
        "TLS Web Server Authentication, TLS Web Client Authentication", "email:a@example.org", "UPN:", "user@realm",
        "URI:http://crl.example.org/ca.crl", "Policy: 1.2.3.4", "1.3.6.1.4.1.99999.1: critical",
        "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  }
}

TEST(TestPki, TimeFormatsAndVersionOne) {
  // Generalized time is forced even though the dates would fit UTCTime, so the parsed DER must
  // contain only GENERALIZEDTIME. A notAfter 48 hours in the past makes X509_cmp_current_time
  // report -1, an earlier time.
  const Cert general = CertBuilder().timeFormat(TimeFormat::generalized).notAfter(-48h).build();
  const auto parsed = runOpenSsl({"asn1parse", "-inform", "DER"}, general.der());
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  EXPECT_NE(parsed.out.find("GENERALIZEDTIME"), std::string::npos);
  EXPECT_EQ(parsed.out.find("UTCTIME"), std::string::npos);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(general.get())), -1);

  // "491231235959Z" is UTCTime, whose two-digit years below 50 mean 20xx, so it prints as 2049.
  // The 14-digit notAfter is generalized time in 2050.
  const Cert fixed = CertBuilder().notBeforeText("491231235959Z").notAfterText("20500101000005Z").version(1).build();
  const auto dates = runOpenSsl({"x509", "-noout", "-dates"}, fixed.pem());
  EXPECT_EQ(cliField(dates.out, "notBefore"), "Dec 31 23:59:59 2049 GMT");
  EXPECT_EQ(cliField(dates.out, "notAfter"), "Jan  1 00:00:05 2050 GMT");
  // version(1) stores the zero-based value 0 and leaves out every extension.
  EXPECT_EQ(X509_get_version(fixed.get()), 0);
  EXPECT_EQ(X509_get_ext_count(fixed.get()), 0);
}

TEST(TestPki, CrlListsRevokedSerialsAndVerifies) {
  TempDir dir;
  const Cert root = CertBuilder().subject("/CN=Root").ca().build();
  writePem(dir.file("root.pem"), root);
  // Serials 0x1234 and 7 appear in the text as 1234 and 07; noNextUpdate prints as NONE.
  const Crl crl = CrlBuilder(root).revoke(0x1234).revoke(7).noNextUpdate().build();
  writeDer(dir.file("ca.crl"), crl);
  const auto out = runOpenSsl({"crl", "-inform", "DER", "-in", dir.file("ca.crl"), "-CAfile", dir.file("root.pem"),
                               "-noout", "-text"});
  ASSERT_TRUE(out.ok()) << out.err;
  // openssl crl writes "verify OK" to stderr, not stdout, when the -CAfile root verifies the
  // signature.
  EXPECT_NE(out.err.find("verify OK"), std::string::npos) << out.err;
  EXPECT_NE(out.out.find("Serial Number: 1234"), std::string::npos);
  EXPECT_NE(out.out.find("Serial Number: 07"), std::string::npos);
  EXPECT_NE(out.out.find("Next Update: NONE"), std::string::npos);

  // The forged CRL names the root as issuer but is signed by a different key, so no "verify OK"
  // may appear.
  const Crl forged = CrlBuilder(root).signingKey(Key::sharedRsa(3)).build();
  const auto bad = runOpenSsl({"crl", "-CAfile", dir.file("root.pem"), "-noout"}, forged.pem());
  EXPECT_EQ(bad.err.find("verify OK"), std::string::npos);
}

TEST(TestPki, Pkcs12ModernAndLegacyOpenWithTheirPassword) {
  TempDir dir;
  const Cert root = CertBuilder().subject("/CN=Root").ca().build();
  const Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(root).key(Key::sharedEc()).build();
  struct Case {
    Pkcs12Kind kind;
    std::vector<std::string> extra;
    const char* certAlgorithm;
  };
  // The legacy file uses an RC2-based cipher that openssl reads only with its -legacy option,
  // hence the extra argument.
  for (const Case& c : {Case{Pkcs12Kind::modern, {}, "AES-256-CBC"},
                        Case{Pkcs12Kind::legacy, {"-legacy"}, "pbeWithSHA1And40BitRC2-CBC"}}) {
    const std::string path = dir.file("leaf.p12");
    writePkcs12(path, leaf, "s3cret", {root}, c.kind, "leaf");
    std::vector<std::string> args = {"pkcs12", "-in", path, "-info", "-noout", "-passin", "pass:s3cret"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto info = runOpenSsl(args);
    EXPECT_TRUE(info.ok()) << info.err;
    EXPECT_NE(info.err.find(c.certAlgorithm), std::string::npos) << info.err;
    // args[6] is the "pass:s3cret" entry (pkcs12, -in, path, -info, -noout and -passin come
    // first), so the same command runs again with a wrong password and must fail.
    args[6] = "pass:wrong";
    EXPECT_FALSE(runOpenSsl(args).ok());
  }
  // The private key is also written as encrypted PEM and must open with its password.
  writeKeyPem(dir.file("key.pem"), leaf.key(), "pw");
  EXPECT_TRUE(runOpenSsl({"pkey", "-in", dir.file("key.pem"), "-passin", "pass:pw", "-noout"}).ok());
}

}  // namespace
}  // namespace qel::test
