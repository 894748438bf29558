// A fixture for tests of the key store: a PKI manager with the key store registered as
// QelPkiInit registers it, a temporary directory for store files, sessions on key stores, and helpers that speak the store's init block and its
// entry descriptions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/QelPkiSession.h"
#include "support/KeyStoreImage.h"
#include "support/PkiTestManager.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace qel::test {

class KeyStoreFixture : public testing::Test {
 protected:
  // What the init block carries; an empty field is left out.
  struct Init {
    std::string path;
    std::string pin = "1234";
    std::string subject;
    std::string issuer;
    std::string fingerprint;

    Init& withPath(std::string value) { return set(path, std::move(value)); }
    Init& withPin(std::string value) { return set(pin, std::move(value)); }
    Init& withSubject(std::string value) { return set(subject, std::move(value)); }
    Init& withIssuer(std::string value) { return set(issuer, std::move(value)); }
    Init& withFingerprint(std::string value) { return set(fingerprint, std::move(value)); }

   private:
    Init& set(std::string& field, std::string value) {
      field = std::move(value);
      return *this;
    }
  };
  struct Opened {
    QelPkiSession* session;
    int result;  // of Init
    int err;
  };

  KeyStoreFixture();
  ~KeyStoreFixture() override;

  // The store file of the test.
  std::string storePath() const { return dir_.file("store.dat"); }
  // A session on the store (path storePath() unless init names one), made as the manager
  // makes it; the fixture closes it.
  Opened openStore(Init init);
  QelPkiSession& open(const Init& init) { return *openStore(init).session; }
  QelPkiSession& open() { return open(Init()); }

  // UpdateData with the bytes, or with null data (removal) of entry number.
  static int add(QelPkiSession& session, int type, const std::string& bytes, int* err = nullptr);
  static int remove(QelPkiSession& session, int type, int number, int* err = nullptr);
  // Adds the certificate's key, then the certificate; expects both to succeed.
  static void addPair(QelPkiSession& session, const Cert& cert);
  // The description blocks of GetAvailableEntries of the type, and their entry numbers.
  static std::vector<keystoreimage::Records> descriptions(QelPkiSession& session, int type);
  static std::vector<int> numbers(QelPkiSession& session, int type);
  // An integer GetInfo answer; -1 when the call fails.
  static int info(QelPkiSession& session, int id, int index = 0);
  static std::string cert(QelPkiSession& session, int number = 0);

  static std::string fileContent(const std::string& path) { return TempDir::read(path); }

  PkiTestManager manager_;
  TempDir dir_;
  std::vector<std::unique_ptr<QelPkiSession>> sessions_;  // closed before the manager goes
};

}  // namespace qel::test
