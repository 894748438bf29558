/*
 * Exercises the certificate checks of x509/CertUtils against table-driven cases. The checks cover
 * issuer verification, CRL revocation checks, issuer lookup in a DER list or a directory, and the
 * CRL directory and file walks. Certificates and lists come from the TestPki builders, signed on
 * the fly with shared RSA keys, and every leaf carries serial 0x42 so lists can revoke it. The
 * fixture installs a getter for the process-wide check flags so each case can switch individual
 * checks off. The progress callback is set and cleared around the directory walks.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "x509/CertUtils.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Crl;
using qel::test::CrlBuilder;
using qel::test::Key;
using qel::test::TempDir;

// Read through readManagerFlags by the code under test; the table in CodeTable shows bit 4 turning
// off the expiry check, bit 2 the extended key usage check and bit 1 the key usage check.
unsigned managerFlags = 0;
unsigned readManagerFlags() { return managerFlags; }

class CertVerify : public qel::test::OpenSslTest {
 protected:
  // Resets the flags before installing the getter so no value set by an earlier test leaks into
  // this one.
  void SetUp() override {
    OpenSslTest::SetUp();
    managerFlags = 0;
    SetCertCheckFlagsGetter(readManagerFlags);
  }
  // The getter is removed before the base teardown so nothing left behind still points at this
  // file's function.
  void TearDown() override {
    SetCertCheckFlagsGetter(nullptr);
    OpenSslTest::TearDown();
  }

  // Built once per process and shared by every test, so all leaves and lists that name it agree on
  // its key and subject.
  static const Cert& root() {
    static const Cert cert = CertBuilder().subject("/C=DE/CN=Verify Root").ca().build();
    return cert;
  }
  // Returns a builder rather than a certificate so each case can add its own validity, usages or
  // signing key before build().
  static CertBuilder leaf() {
    return CertBuilder().subject("/CN=Leaf").issuedBy(root()).key(Key::sharedRsa(1)).serial(0x42);
  }
  // A CA that issued none of the leaves.
  static const Cert& otherCa() {
    static const Cert cert = CertBuilder().subject("/CN=Other CA").ca().key(Key::sharedRsa(2)).build();
    return cert;
  }
};

// One row of CodeTable: the certificate and candidate issuer, the purpose flags and key usage mask
// passed to VerifyCertWithIssuer, the manager flags to install, and the expected result and error
// code.
struct VerifyCase {
  const char* what;
  Cert cert;
  Cert issuer;
  unsigned flags;
  unsigned keyUsage;
  unsigned manager;
  int result;
  int error;
};

TEST_F(CertVerify, CodeTable) {
  // A CA by basic constraints whose key usage lacks keyCertSign, so anything it signs must be
  // refused.
  const Cert noCertSign = CertBuilder().subject("/CN=No Sign").basicConstraints(true).keyUsage("digitalSignature").build();
  const Cert expiredRoot = CertBuilder().subject("/CN=Old Root").ca().notBefore(-48h).notAfter(-24h).build();
  const Cert sub = CertBuilder().subject("/CN=Sub").issuedBy(root()).ca().key(Key::sharedRsa(2)).build();
  const Cert underNoCertSign = CertBuilder().subject("/CN=L").issuedBy(noCertSign).build();
  const Cert underExpired = CertBuilder().subject("/CN=L").issuedBy(expiredRoot).notAfter(1h).build();
  const Cert clientOnly = leaf().extKeyUsage("clientAuth").build();
  const Cert serverOnly = leaf().extKeyUsage("serverAuth").build();
  const Cert anyPurpose = leaf().extKeyUsage("anyExtendedKeyUsage").build();
  const Cert signing = leaf().keyUsage("digitalSignature").build();
  // A private OID marked critical; with flag 8 the code itself reports it, and without the flag
  // OpenSSL's own refusal code is expected.
  const Cert unknownCritical = leaf().extensionDer("1.3.6.1.4.1.99999.1", std::string("\x05\x00", 2), true).build();
  const Cert knownCritical = leaf().extKeyUsage("serverAuth", true).subjectAltName("DNS:x", true).build();

  // In flags, bit 1 asks for server use, bit 2 for client use, 0x10 lets anyExtendedKeyUsage pass
  // and 8 checks critical extensions. The rows show 0x80 accepted and 0x20 refused for a
  // digitalSignature-only key.
  const VerifyCase cases[] = {
      {"signed by the root", leaf().build(), root(), 0, 0, 0, 1, 0},
      {"the root itself", root(), root(), 0, 0, 0, 1, 0},
      {"an intermediate issuer", leaf().issuedBy(sub).build(), sub, 0, 0, 0, 1, 0},
      {"issuer without keyCertSign", underNoCertSign, noCertSign, 0, 0, 0, 0, 2032},
      {"name of another issuer", leaf().build(), sub, 0, 0, 0, 0, 2029},
      {"wrong issuer key", leaf().signingKey(Key::sharedRsa(3)).build(), root(), 0, 0, 0, 0, 2007},
      {"expired", leaf().notBefore(-48h).notAfter(-1h).build(), root(), 0, 0, 0, 0, 2010},
      {"not yet valid", leaf().notBefore(1h).build(), root(), 0, 0, 0, 0, 2009},
      {"expired issuer", underExpired, expiredRoot, 0, 0, 0, 0, 2010},
      {"expired issuer, expiry check off", underExpired, expiredRoot, 0, 0, 4, 1, 0},
      {"client cert as server", clientOnly, root(), 1, 0, 0, 0, 2107},
      {"server cert as client", serverOnly, root(), 2, 0, 0, 0, 2108},
      {"both bits accept only client", serverOnly, root(), 3, 0, 0, 0, 2107},
      {"server cert as server", serverOnly, root(), 1, 0, 0, 1, 0},
      {"anyExtendedKeyUsage without bit 4", anyPurpose, root(), 1, 0, 0, 0, 2107},
      {"anyExtendedKeyUsage with bit 4", anyPurpose, root(), 0x11, 0, 0, 1, 0},
      {"no EKU at all", leaf().build(), root(), 3, 0, 0, 1, 0},
      {"EKU check off", clientOnly, root(), 1, 0, 2, 1, 0},
      {"key usage mismatch", signing, root(), 0, 0x20, 0, 0, 2111},
      {"key usage match", signing, root(), 0, 0x80, 0, 1, 0},
      {"no key usage extension", leaf().build(), root(), 0, 0x20, 0, 1, 0},
      {"key usage check off", signing, root(), 0, 0x20, 1, 1, 0},
      {"unknown critical extension", unknownCritical, root(), 8, 0, 0, 0, 2114},
      {"OpenSSL refuses it too", unknownCritical, root(), 0, 0, 0, 0, 2034},
      {"known critical extensions", knownCritical, root(), 8, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    managerFlags = c.manager;
    // Both outputs start at -1 so the expectations prove the function writes them, including error
    // 0 on success.
    int noIssuerKey = -1;
    int error = -1;
    testing::internal::CaptureStdout();  // a refused signature prints OpenSSL's errors
    const int result = VerifyCertWithIssuer(c.cert.get(), c.issuer.get(), c.flags, c.keyUsage, &noIssuerKey, &error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // No row lacks the issuer key, so the flag must come back cleared every time.
    EXPECT_EQ(noIssuerKey, 0) << c.what;
  }
}

struct CrlCase {
  const char* what;
  Crl crl;
  Cert issuer;
  int result;
  int error;
};

// Each list is checked against the same leaf with serial 0x42. The rows show revocation outranking
// a list that is not yet valid, while a not-yet-valid list alone still passes but reports its own
// code.
TEST_F(CertVerify, CrlTable) {
  const Cert cert = leaf().build();
  const Cert& other = otherCa();
  const CrlCase cases[] = {
      {"revoked", CrlBuilder(root()).revoke(1).revoke(0x42).build(), root(), 0, 2023},
      {"not revoked", CrlBuilder(root()).revoke(1).build(), root(), 1, 0},
      {"expired", CrlBuilder(root()).lastUpdate(-2h).nextUpdate(-1h).build(), root(), 0, 2012},
      {"not yet valid", CrlBuilder(root()).lastUpdate(1h).build(), root(), 1, 2011},
      {"revoked and not yet valid", CrlBuilder(root()).lastUpdate(1h).revoke(0x42).build(), root(), 0, 2023},
      {"no nextUpdate", CrlBuilder(root()).lastUpdate(-48h).noNextUpdate().build(), root(), 1, 0},
      {"wrong signer", CrlBuilder(root()).signingKey(Key::sharedRsa(3)).build(), root(), 0, 2008},
      {"other issuer's list", CrlBuilder(other).build(), root(), 0, 2101},
  };
  for (const auto& c : cases) {
    int error = -1;
    EXPECT_EQ(CheckCertAgainstCrl(c.crl.get(), cert.get(), c.issuer.get(), nullptr, 0, nullptr, &error), c.result)
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // A null list fails with the same code that CrlDirectoryAndFile later gets for an unreadable
  // file.
  int error = -1;
  EXPECT_EQ(CheckCertAgainstCrl(nullptr, cert.get(), root().get(), nullptr, 0, nullptr, &error), 0);
  EXPECT_EQ(error, 2102);
}

// std::copy does not check bounds, so the certificate's DER encoding must fit in the entry's fixed
// der array.
CertEntry entryOf(const Cert& cert, std::uint32_t flags = 0) {
  CertEntry entry{};
  const std::string der = cert.der();
  std::copy(der.begin(), der.end(), entry.der);
  entry.length = static_cast<std::int32_t>(der.size());
  entry.flags = flags;
  return entry;
}

// Without a caller's issuer, the CRL's signer is searched first in a CertEntry list and then in a
// directory of PEM or DER files.
TEST_F(CertVerify, CrlIssuerIsLookedUpInTheListOrTheDirectory) {
  TempDir dir;
  const Cert cert = leaf().build();
  const Cert& other = otherCa();
  // Same subject as root() but another key, so only the key identifier can tell them apart.
  const Cert twin = CertBuilder().subject("/C=DE/CN=Verify Root").ca().key(Key::sharedRsa(3)).build();
  const Crl crl = CrlBuilder(root()).revoke(0x42).build();

  const CertEntry entries[] = {entryOf(other), entryOf(twin), entryOf(root())};
  int error = -1;
  // All three entries: the twin is skipped and root() verifies the list, so the revocation of 0x42
  // is found.
  EXPECT_EQ(CheckCertAgainstCrl(crl.get(), cert.get(), nullptr, entries, 3, nullptr, &error), 0);
  EXPECT_EQ(error, 2023) << "the twin with the same name but another key identifier is passed over";
  // Only the first two entries, neither able to verify the list, so the issuer-not-found code
  // comes back.
  EXPECT_EQ(CheckCertAgainstCrl(crl.get(), cert.get(), nullptr, entries, 2, nullptr, &error), 0);
  EXPECT_EQ(error, 2105);
  // A non-empty list is used instead of the issuer argument, not in addition to it.
  EXPECT_EQ(CheckCertAgainstCrl(crl.get(), cert.get(), root().get(), entries, 2, "", &error), 0);
  EXPECT_EQ(error, 2105) << "a list without the issuer replaces the caller's issuer";

  // PEM, DER and a junk file side by side; the junk one must be passed over without failing the
  // search.
  qel::test::writePem(dir.file("other.pem"), other);
  qel::test::writeDer(dir.file("root.cer"), root());
  dir.write("junk.crt", "junk");
  EXPECT_EQ(CheckCertAgainstCrl(crl.get(), cert.get(), nullptr, nullptr, 0, dir.path().c_str(), &error), 0);
  EXPECT_EQ(error, 2023);

  // The result is owned by the caller, hence the X509Ptr; the second lookup uses a subject no file
  // in the directory has.
  const qel::mivera::X509Ptr found(
      FindIssuerCertInDir(dir.path().c_str(), X509_get_subject_name(root().get()), nullptr, 0, nullptr));
  ASSERT_NE(found.get(), nullptr);
  EXPECT_EQ(X509_cmp(found.get(), root().get()), 0);
  EXPECT_EQ(FindIssuerCertInDir(dir.path().c_str(), X509_get_subject_name(cert.get()), nullptr, 0, nullptr), nullptr);
}

// MatchIssuerCert takes a candidate, the wanted subject, flags (1 requires a self-issued
// candidate), an optional key identifier with its length, and an optional serial; any given
// criterion that disagrees rejects the candidate.
TEST_F(CertVerify, MatchIssuerCert) {
  const Cert sub = CertBuilder().subject("/CN=Sub").issuedBy(root()).ca().key(Key::sharedRsa(2)).serial(7).build();
  const X509_NAME* subName = X509_get_subject_name(sub.get());
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(sub.get());
  const std::uint8_t* keyId = ASN1_STRING_get0_data(skid);
  const std::uint8_t wrongId[20] = {1};
  const qel::mivera::OpenSslPtr<ASN1_INTEGER> seven(ASN1_INTEGER_new());
  ASN1_INTEGER_set(seven.get(), 7);
  const qel::mivera::OpenSslPtr<ASN1_INTEGER> eight(ASN1_INTEGER_new());
  ASN1_INTEGER_set(eight.get(), 8);
  EXPECT_EQ(MatchIssuerCert(sub.get(), subName, 0, keyId, 20, seven.get()), 1);
  EXPECT_EQ(MatchIssuerCert(sub.get(), subName, 0, nullptr, 0, nullptr), 1);
  EXPECT_EQ(MatchIssuerCert(sub.get(), subName, 1, nullptr, 0, nullptr), 0) << "not self-issued";
  EXPECT_EQ(MatchIssuerCert(sub.get(), subName, 0, wrongId, 20, nullptr), 0);
  // The right identifier bytes but a length of 19 against the 20-byte identifier still fails, so
  // the length takes part in the comparison.
  EXPECT_EQ(MatchIssuerCert(sub.get(), subName, 0, keyId, 19, nullptr), 0);
  EXPECT_EQ(MatchIssuerCert(sub.get(), subName, 0, nullptr, 0, eight.get()), 0);
  EXPECT_EQ(MatchIssuerCert(sub.get(), X509_get_subject_name(root().get()), 0, nullptr, 0, nullptr), 0);
  // Self-issued and without a subject key identifier, so any identifier asked for is accepted.
  const Cert noSkid = CertBuilder().subject("/CN=Sub").subjectKeyId(false).build();
  EXPECT_EQ(MatchIssuerCert(noSkid.get(), subName, 0, wrongId, 20, nullptr), 1) << "no identifier to contradict";

  const CertEntry entries[] = {entryOf(sub), entryOf(noSkid, 1)};
  // The sub entry fails on wrongId, leaving the second entry; its flag 1 is checked against the
  // entry itself.
  const qel::mivera::X509Ptr found(FindIssuerCertInList(entries, 2, subName, wrongId, 20, nullptr));
  ASSERT_NE(found.get(), nullptr);
  EXPECT_EQ(X509_cmp(found.get(), noSkid.get()), 0) << "the entry's own flags (self-issued) apply";
  CertEntry broken = entryOf(sub);
  // A length beyond the stored DER makes the entry unusable, and the lookup returns null rather
  // than a partial certificate.
  broken.length = 5000;
  EXPECT_EQ(FindIssuerCertInList(&broken, 1, subName, nullptr, 0, nullptr), nullptr);
}

// Collects every callback event as a number and file name so a whole walk can be compared at once.
std::vector<std::pair<int, std::string>> progressEvents;
void recordProgress(int event, const char* text) { progressEvents.emplace_back(event, text); }

TEST_F(CertVerify, CrlDirectoryAndFile) {
  TempDir dir;
  const Cert cert = leaf().build();
  const Cert& other = otherCa();
  const std::string crls = dir.makeDir("crls");
  int error = -1;
  // An empty or null directory means no CRL check, so the certificate passes.
  EXPECT_EQ(CheckCertAgainstCrlDir(cert.get(), root().get(), "", nullptr, 0, nullptr, 0, &error), 1);
  EXPECT_EQ(CheckCertAgainstCrlDir(cert.get(), root().get(), nullptr, nullptr, 0, nullptr, 0, &error), 1);
  // An existing but empty directory fails instead.
  EXPECT_EQ(CheckCertAgainstCrlDir(cert.get(), root().get(), crls.c_str(), nullptr, 0, nullptr, 0, &error), 0);
  EXPECT_EQ(error, 2003);

  // Two lists of the right issuer: the walk takes "a.crl" before "B.pem" whatever the
  // order of the directory, so the certificate is not revoked.
  qel::test::writeDer(crls + "/a.crl", CrlBuilder(root()).build());
  qel::test::writePem(crls + "/B.pem", CrlBuilder(root()).revoke(0x42).build());
  // Lists of another issuer, unparsable .crl files and other extensions must not decide the
  // result; the expectations below show only the broken .crl file raises an event.
  qel::test::writePem(crls + "/0other.pem", CrlBuilder(other).revoke(0x42).build());
  dir.write("crls/1broken.crl", "junk");
  dir.write("crls/ignored.txt", "junk");
  progressEvents.clear();
  SetCertProgressCallback(recordProgress);
  // The seventh argument changes which event number the broken file reports, 14 here and 7 in the
  // next walk, but not the outcome.
  EXPECT_EQ(CheckCertAgainstCrlDir(cert.get(), root().get(), crls.c_str(), nullptr, 0, nullptr, 1, &error), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(progressEvents, (std::vector<std::pair<int, std::string>>{{14, "1broken.crl"}}));
  progressEvents.clear();
  // Run only for its events; the result is already covered above.
  CheckCertAgainstCrlDir(cert.get(), root().get(), crls.c_str(), nullptr, 0, nullptr, 0, &error);
  EXPECT_EQ(progressEvents, (std::vector<std::pair<int, std::string>>{{7, "1broken.crl"}}));
  SetCertProgressCallback(nullptr);

  const std::string revokedPath = crls + "/B.pem";
  EXPECT_EQ(CheckCertAgainstCrlFile(cert.get(), root().get(), revokedPath.c_str(), nullptr, &error), 0);
  EXPECT_EQ(error, 2023);
  const std::string derPath = crls + "/a.crl";
  EXPECT_EQ(CheckCertAgainstCrlFile(cert.get(), root().get(), derPath.c_str(), nullptr, &error), 1);
  EXPECT_EQ(error, 0);
  const std::string missing = crls + "/missing.crl";
  EXPECT_EQ(CheckCertAgainstCrlFile(cert.get(), root().get(), missing.c_str(), nullptr, &error), 0);
  // A missing file and an unparsable one get different codes.
  EXPECT_EQ(error, 2100);
  const std::string broken = crls + "/1broken.crl";
  EXPECT_EQ(CheckCertAgainstCrlFile(cert.get(), root().get(), broken.c_str(), nullptr, &error), 0);
  EXPECT_EQ(error, 2102);
}

}  // namespace
