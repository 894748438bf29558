// A certificate store and key storage of the stand-in for one test: QEL_CERT_STORE_ROOT and
// QEL_KEY_STORAGE_ROOT point into a temporary directory while it lives. Files are written
// in the documented layout by hand (not through the code under test), each one whole and
// then renamed into place, as an administrator would put them there.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TempDir.h"
#include "support/TestPki.h"

namespace qel::test {

class TestCertStore {
 public:
  enum class Provider { cng, capi };

  // Makes the machine's store "my" (empty).
  TestCertStore();
  TestCertStore(const TestCertStore&) = delete;
  TestCertStore& operator=(const TestCertStore&) = delete;
  ~TestCertStore();

  std::string storeRoot() const { return dir_.file("certs"); }
  std::string keyRoot() const { return dir_.file("keys"); }
  // The machine's store of that name (lower case), or the named user's.
  std::string storeDirectory(const std::string& store = "my", const std::string& user = {}) const;
  // The machine's (or the user's) key container file of a provider.
  std::string keyFile(const std::string& container, Provider provider = Provider::cng,
                      const std::string& user = {}) const;

  // Puts the certificate as fileName (".der", ".pem", ...) into the store; with a container
  // its key goes there too and a ".prov" file links them (machine keys unless a user is named).
  void add(const std::string& fileName, const Cert& cert, const std::string& container = {},
           Provider provider = Provider::cng, const std::string& store = "my", const std::string& user = {});
  void addKey(const std::string& container, const Key& key, Provider provider = Provider::cng,
              const std::string& user = {});
  void remove(const std::string& fileName, const std::string& store = "my", const std::string& user = {});

  // Cards in readers, as the stand-in's smart-card providers see them: a key container on
  // the reader's card with the certificate stored with it (none: a key without one), and
  // the card's PIN state (the PIN kept as its SHA-256).
  void addCardKey(const std::string& reader, const std::string& container, const Key& key,
                  const Cert* cert = nullptr);
  void setCardPin(const std::string& reader, const std::string& pin, bool blocked = false, int pinType = 0);
  std::string cardDirectory(const std::string& reader) const { return keyRoot() + "/cards/" + reader; }
  // Writes a file whole, with its mode, and renames it into place.
  static void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

 private:
  TempDir dir_;
};

}  // namespace qel::test
