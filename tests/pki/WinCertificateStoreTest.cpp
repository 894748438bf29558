/*
 * Tests WinCertificateStore's issuer lookup over a tree of store folders, its mapping of store
 * names, its root taken from the environment, its fallback to a system trust directory named by
 * subject hash, and CheckCertContextTime. The fixture points the store root at a temporary
 * directory and turns off the system trust directory for each test, then restores the defaults.
 * put writes a PEM certificate into a store folder. foundSerial asks a new store for a
 * certificate's issuer and returns its serial. The table rows vary which folders hold which CA
 * copies.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/WinCertificateStore.h"
#include "support/OpenSslTest.h"
#include "support/PkiTestManager.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "x509/CertUtils.h"
#include "x509/X509Cert.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Key;
using qel::test::TempDir;

class CertStore : public qel::test::OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    // These settings are static, so each test starts from its own directory with no system trust;
    // TearDown sets them back to "" and /etc/ssl/certs for the tests that follow.
    WinCertificateStore::setDefaultStoreRoot(dir_.path());
    WinCertificateStore::setSystemTrustDirectory("");
  }
  void TearDown() override {
    WinCertificateStore::setDefaultStoreRoot("");
    WinCertificateStore::setSystemTrustDirectory("/etc/ssl/certs");
    OpenSslTest::TearDown();
  }

  void put(const std::string& store, const std::string& name, const Cert& cert) {
    dir_.makeDir(store);
    qel::test::writePem(dir_.file(store + "/" + name), cert);
  }

  // The serial of the issuer the store finds for cert, or -1.
  static long foundSerial(const Cert& cert) {
    WinCertificateStore store;
    const qel::mivera::X509Ptr issuer(store.FindIssuerX509(cert.get()));
    // ASN1_INTEGER_get reads the small serials used here (10 to 20) as a long; -1 means no issuer
    // was found.
    const long serial = issuer != nullptr ? ASN1_INTEGER_get(X509_get0_serialNumber(issuer.get())) : -1;
    return serial;
  }

  static const Cert& caCert() {
    // Built once. The leaves are signed with sharedRsa(1), so any copy with this name and key can
    // serve as their issuer.
    static const Cert cert = CertBuilder().subject("/C=DE/CN=Store CA").ca().key(Key::sharedRsa(1)).serial(10).build();
    return cert;
  }

  TempDir dir_;
};

TEST_F(CertStore, IssuerLookupTable) {
  const Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(caCert()).build();
  const Cert expiredCopy = CertBuilder()
                               .subject("/C=DE/CN=Store CA")
                               .ca()
                               .key(Key::sharedRsa(1))
                               .serial(11)
                               .notBefore(-48h)
                               .notAfter(-1h)
                               .build();
  // Same name as the CA but another key, so its signature check on the leaf fails.
  const Cert otherKey = CertBuilder().subject("/C=DE/CN=Store CA").ca().key(Key::sharedRsa(2)).serial(12).build();
  const Cert caCopy = CertBuilder().subject("/C=DE/CN=Store CA").ca().key(Key::sharedRsa(1)).serial(13).build();

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Cert>> files;  // store directory, certificate
    long serial;
  };
  // The rows show the order and the filters of the lookup. root is searched before ca, expired
  // copies are skipped, and a copy with the right name but the wrong key is passed over for a
  // later match.
  const Case cases[] = {
      {"in ROOT", {{"root", caCert()}}, 10},
      {"in CA", {{"ca", caCert()}}, 10},
      {"ROOT before CA", {{"root", caCert()}, {"ca", caCopy}}, 10},
      {"expired in ROOT, valid in CA", {{"root", expiredCopy}, {"ca", caCopy}}, 13},
      {"only an expired one", {{"root", expiredCopy}}, -1},
      {"same name, another key", {{"root", otherKey}}, -1},
      {"the right key after a wrong one", {{"root", otherKey}, {"ca", caCopy}}, 13},
      {"empty stores", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each row keeps earlier rows' files out; it replaces the root that SetUp
    // set.
    TempDir root;
    WinCertificateStore::setDefaultStoreRoot(root.path());
    int n = 0;
    for (const auto& [store, cert] : c.files) {
      root.makeDir(store);
      // The files are written as DER and named c0.cer, c1.cer and so on, in row order.
      qel::test::writeDer(root.file(store + "/c" + std::to_string(n++) + ".cer"), cert);
    }
    EXPECT_EQ(foundSerial(leaf), c.serial);
  }
}

TEST_F(CertStore, StoreNamesIgnoreCaseAndStayBelowTheRoot) {
  // Store names are lowercased and placed under the root. An empty name, ".", "..", and any name
  // with a slash all map to "".
  EXPECT_EQ(WinCertificateStore::storeDirectory("ROOT"), dir_.path() + "/root");
  EXPECT_EQ(WinCertificateStore::storeDirectory("My"), dir_.path() + "/my");
  for (const char* bad : {"", ".", "..", "../etc", "a/b"}) {
    EXPECT_EQ(WinCertificateStore::storeDirectory(bad), "") << bad;
  }
}

TEST_F(CertStore, RootFromEnvironmentWhenNotSet) {
  // With the root cleared, defaultStoreRoot reads QEL_CERT_STORE_ROOT; without that variable it
  // falls back to /var/lib/qel/certstore.
  WinCertificateStore::setDefaultStoreRoot("");
  ::setenv("QEL_CERT_STORE_ROOT", dir_.path().c_str(), 1);
  EXPECT_EQ(WinCertificateStore::defaultStoreRoot(), dir_.path());
  ::unsetenv("QEL_CERT_STORE_ROOT");
  EXPECT_EQ(WinCertificateStore::defaultStoreRoot(), "/var/lib/qel/certstore");
}

TEST_F(CertStore, SystemTrustDirectoryByNameHash) {
  TempDir trust;
  int ok = 0;
  char name[32];
  // The name is the eight-hex-digit subject-name hash plus ".0"; ok reports whether the hashing
  // worked.
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(caCert().get()), nullptr, nullptr, &ok));
  ASSERT_EQ(ok, 1);
  const Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(caCert()).build();
  WinCertificateStore::setSystemTrustDirectory(trust.path());
  // Before the file exists the lookup finds nothing, since the store folders are empty too.
  EXPECT_EQ(foundSerial(leaf), -1);
  qel::test::writePem(trust.file(name), caCert());
  EXPECT_EQ(foundSerial(leaf), 10);
}

TEST_F(CertStore, FindIssuerDerAndCert) {
  put("ca", "ca.pem", caCert());
  const Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(caCert()).build();
  const std::string leafDer = leaf.der();
  const auto* der = reinterpret_cast<const std::uint8_t*>(leafDer.data());
  const std::string expected = caCert().der();

  WinCertificateStore store;
  std::vector<std::uint8_t> out(expected.size());
  // With one byte too little room the call returns 0 and sets length to 0; the exact size then
  // succeeds and writes the CA's DER.
  unsigned length = static_cast<unsigned>(expected.size() - 1);
  EXPECT_EQ(store.FindIssuerDer(der, static_cast<int>(leafDer.size()), out.data(), &length), 0);
  EXPECT_EQ(length, 0u);
  length = static_cast<unsigned>(expected.size());
  ASSERT_EQ(store.FindIssuerDer(der, static_cast<int>(leafDer.size()), out.data(), &length), 1);
  EXPECT_EQ(std::string(out.begin(), out.end()), expected);

  const std::unique_ptr<X509Cert> issuer = store.FindIssuerCert(X509Cert(leafDer));
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(issuer->der(), expected);
  // An empty X509Cert, a null X509 and a DER cut to 10 bytes all give no issuer.
  EXPECT_EQ(store.FindIssuerCert(X509Cert()), nullptr);
  EXPECT_EQ(store.FindIssuerX509(nullptr), nullptr);
  length = 4096;
  EXPECT_EQ(store.FindIssuerDer(der, 10, out.data(), &length), 0);
}

TEST_F(CertStore, CheckTimeTable) {
  const Cert cert = CertBuilder().subject("/CN=T").notBefore(-1h).notAfter(1h).build();
  const std::time_t now = std::time(nullptr);
  struct Case {
    std::time_t when;
    int result;
    int err;
  };
  // The certificate is valid from an hour ago to an hour ahead. Two hours earlier gives 2009 and
  // two hours later gives 2010, each with result 0.
  const Case cases[] = {{now, 1, 0}, {now - 7200, 0, 2009}, {now + 7200, 0, 2010}};
  for (const Case& c : cases) {
    int err = 0;
    EXPECT_EQ(CheckCertContextTime(cert.get(), &c.when, &err), c.result);
    EXPECT_EQ(err, c.err);
  }
  int err = 0;
  // A null time still passes for this certificate.
  EXPECT_EQ(CheckCertContextTime(cert.get(), nullptr, &err), 1);
}

// With the check switch DisableSchalenModel an issuer counts as valid when it was valid at
// the time the certificate was issued.
TEST_F(CertStore, IssuerCheckedAtIssuingTimeWhenConfigured) {
  const Cert oldCa = CertBuilder()
                         .subject("/C=DE/CN=Store CA")
                         .ca()
                         .key(Key::sharedRsa(1))
                         .serial(20)
                         .notBefore(-72h)
                         .notAfter(-24h)
                         .build();
  // The leaf's notBefore, 48 h ago, lies inside the CA's validity of 72 h to 24 h ago. The CA has
  // expired by now, so only a check at issuing time accepts it.
  const Cert leaf = CertBuilder().subject("/CN=Leaf").issuedBy(oldCa).notBefore(-48h).build();
  put("root", "old.der", oldCa);
  EXPECT_EQ(foundSerial(leaf), -1);

  // Once the manager holds this configuration, the same lookup finds serial 20.
  qel::test::PkiTestManager manager("[General]\nDisableSchalenModel=1\n");
  EXPECT_EQ(foundSerial(leaf), 20);
}

}  // namespace
