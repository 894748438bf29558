// What the PKCS#11 interface tests share: a SoftHSM2 token of the test's own, the shim in
// front of it, a PKI manager whose qelpki.conf names both, and an interface whose token
// watch the test runs itself.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/QelPkiSession.h"
#include "pki/interfaces/Pkcs11Interface.h"
#include "support/Pkcs11Shim.h"
#include "support/PkiTestManager.h"
#include "support/SoftHsm.h"
#include "support/StateLog.h"
#include "support/TestPki.h"

namespace qel::test {

// A Pkcs11Interface without status thread: the test runs the token watch.
class ManualPkcs11 : public Pkcs11Interface {
 public:
  ManualPkcs11() { statusThreadEnabled_ = 0; }
  // One state check, as the status thread makes it.
  void check() {
    const InterfaceGuard lock(*this);
    CheckState();
  }
  // The state checks of one turn of the watch that acts.
  void watch() {
    for (int i = 0; i < 3; ++i) {
      check();
    }
  }
};

inline QelPkiInterface* createManualPkcs11() { return new ManualPkcs11(); }

using SessionPtr = std::unique_ptr<QelPkiSession>;

class Pkcs11Test : public testing::Test {
 protected:
  // qelpki.conf: "SoftHSM" is the token through the shim, "Direct" SoftHSM2's own module;
  // extraConf follows.
  explicit Pkcs11Test(const std::string& extraConf = "")
      : manager_("[PKCS11 1]\nModulName=SoftHSM\nPKCS11-DLL=" + Pkcs11Shim::path() +
                 "\n[PKCS11 2]\nModulName=Direct\nPKCS11-DLL=" + SoftHsm::modulePath + "\n" + extraConf) {
    manager_->RegisterInterface(6, createManualPkcs11, "PKCS11 Interface", Pkcs11Interface::mediaType, 1);
    StateLog::clear();
  }

  // A session on the module; *err receives Init's error code.
  SessionPtr open(const char* module = "SoftHSM", int slotIndex = 0, int* err = nullptr) {
    int ignored = 0;
    SessionPtr session(manager_->OpenSession(Pkcs11Interface::mediaType, module, slotIndex, 0, StateLog::record,
                                             err != nullptr ? err : &ignored));
    EXPECT_NE(session, nullptr);
    return session;
  }

  static ManualPkcs11& interface(QelPkiSession& session) { return static_cast<ManualPkcs11&>(*session.GetInterface()); }

  static bool tokenReady(QelPkiSession& session) {
    int ready = 0;
    session.IsCardInserted(&ready, nullptr);
    return ready != 0;
  }

  // Opened, the token watched in and the user logged in.
  SessionPtr openToken(const char* module = "SoftHSM") {
    SessionPtr session = open(module);
    interface(*session).watch();
    int err = 0;
    EXPECT_EQ(session->CheckPin(0, SoftHsm::userPin, &err), 1) << "err " << err;
    return session;
  }

  SoftHsm hsm_;
  Pkcs11Shim shim_;
  PkiTestManager manager_;
};

// ---- What a session answers, in the forms the tests compare ("" or -1: nothing).

inline std::string tokenCert(QelPkiSession& session, int number) {
  std::vector<std::uint8_t> buffer(8192);
  int length = static_cast<int>(buffer.size());
  if (session.GetCert(number, buffer.data(), &length) == 0) {
    return {};
  }
  return std::string(buffer.begin(), buffer.begin() + length);
}

inline std::string tokenPublicKey(QelPkiSession& session, int number) {
  std::vector<std::uint8_t> buffer(4096);
  int length = static_cast<int>(buffer.size());
  int err = 0;
  if (session.GetData(QelPkiInterface::dataPublicKey, number, buffer.data(), &length, &err) == 0) {
    return {};
  }
  return std::string(buffer.begin(), buffer.begin() + length);
}

inline int tokenInfo(QelPkiSession& session, int type, int index = 0) {
  int value = -1;
  int length = sizeof value;
  return session.GetInfo(type, index, &value, &length) != 0 ? value : -1;
}

// ---- Keys and certificates of the tests (EC keys where any key does: RSA keys are slow to
// make, and every test is a process of its own)

inline const Cert& rootCa() {
  static const Cert cert = CertBuilder().subject("/CN=Token Root").ca().key(Key::sharedEc(5)).build();
  return cert;
}

inline const Cert& subCa() {
  static const Cert cert =
      CertBuilder().subject("/CN=Token Sub CA").ca().issuedBy(rootCa()).key(Key::sharedEc(6)).serial(2).build();
  return cert;
}

inline Cert leafCert(const Key& key, const char* name, long serial = 3) {
  return CertBuilder().subject(std::string("/O=Qel/CN=") + name).issuedBy(subCa()).key(key).serial(serial).build();
}

// The DER of the public key as the token delivers it: RSAPublicKey for RSA, else
// SubjectPublicKeyInfo.
inline std::string tokenPublicKeyDer(const Key& key) {
  unsigned char* der = nullptr;
  const int length =
      EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? i2d_PublicKey(key.get(), &der) : i2d_PUBKEY(key.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(length, 0)));
  OPENSSL_free(der);
  return out;
}

}  // namespace qel::test
