// Sessions of the CSP interface over a certificate store and key storage made by the test
// (TestCertStore), with the interface registered in a manager of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "pki/QelPki.h"
#include "pki/QelPkiSession.h"
#include "pki/interfaces/CspInterface.h"
#include "support/OpenSslTest.h"
#include "support/PkiTestManager.h"
#include "support/TestCertStore.h"
#include "support/TestPki.h"
#include "support/WinCryptControl.h"

namespace qel::test {

using namespace std::chrono_literals;

struct SessionClose {
  void operator()(QelPkiSession* session) const { delete session; }
};
using SessionPtr = std::unique_ptr<QelPkiSession, SessionClose>;

// The init block of a session: cspType, then the patterns when given.
inline Mif cspBlock(int cspType, const std::string& subject = {}, const std::string& issuer = {}) {
  Mif block;
  block.AddInt(CspInterface::recordCspType, std::int32_t{cspType});
  if (!subject.empty()) block.AddStr(CspInterface::recordSubject, subject);
  if (!issuer.empty()) block.AddStr(CspInterface::recordIssuer, issuer);
  return block;
}

class CspFixture : public OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    manager_.emplace();
    (*manager_)->RegisterInterface(9, CreateCspInterface, "CSP", 5, QelPkiManager::modeDirect);
    std::lock_guard lock(statesMutex());
    states().clear();
  }

  void TearDown() override {
    session_.reset();
    manager_.reset();
    OpenSslTest::TearDown();
  }

  // Opens the session of the block (closing the one before); *err receives Init's code.
  QelPkiSession& open(const Mif& block, int* err = nullptr) {
    session_.reset();
    int ignored = 0;
    session_.reset((*manager_)->OpenSession(5, reinterpret_cast<const char*>(block.Data()),
                                            static_cast<int>(block.Length()), 0, &onState,
                                            err != nullptr ? err : &ignored));
    EXPECT_NE(session_, nullptr);
    return *session_;
  }

  CspInterface& csp() { return static_cast<CspInterface&>(*session_->GetInterface()); }

  // The certificate the session hands out, or none.
  X509Ptr selected() {
    std::vector<std::uint8_t> der(8192);
    int length = static_cast<int>(der.size());
    if (session_ == nullptr || session_->GetCert(0, der.data(), &length) == 0) return nullptr;
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, length));
  }
  long selectedSerial() {
    const X509Ptr cert = selected();
    return cert ? ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())) : -1;
  }

  static bool logged(const std::string& text) {
    for (const std::string& line : PkiTestManager::log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The states the session's callback received, in order.
  static std::vector<int> receivedStates() {
    std::lock_guard lock(statesMutex());
    return states();
  }

  // A CA of the tests and certificates it issues (RSA keys unless one is given).
  static const Cert& ca() {
    static const Cert cert = CertBuilder().subject("/C=DE/O=Qel/CN=Store CA").ca().key(Key::sharedRsa(3)).build();
    return cert;
  }
  static CertBuilder leaf(const std::string& subject, long serial, const Key& key = Key::sharedRsa(0)) {
    CertBuilder builder;
    builder.subject(subject).issuedBy(ca()).key(key).serial(serial);
    return builder;
  }

  TestCertStore store_;
  std::optional<PkiTestManager> manager_;
  SessionPtr session_;

 private:
  static std::mutex& statesMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<int>& states() {
    static std::vector<int> list;
    return list;
  }
  static void onState(QelPkiSession*, int state) {
    std::lock_guard lock(statesMutex());
    states().push_back(state);
  }
};

}  // namespace qel::test
