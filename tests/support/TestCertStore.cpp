#include "support/TestCertStore.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qel::test {

namespace {

const char* providerDirectory(TestCertStore::Provider provider) {
  return provider == TestCertStore::Provider::cng ? "cng" : "capi";
}

std::string stem(const std::string& fileName) { return fileName.substr(0, fileName.rfind('.')); }

}  // namespace

TestCertStore::TestCertStore() {
  std::filesystem::create_directories(storeDirectory());
  ::setenv("QEL_CERT_STORE_ROOT", storeRoot().c_str(), 1);
  ::setenv("QEL_KEY_STORAGE_ROOT", keyRoot().c_str(), 1);
}

TestCertStore::~TestCertStore() {
  ::unsetenv("QEL_CERT_STORE_ROOT");
  ::unsetenv("QEL_KEY_STORAGE_ROOT");
}

std::string TestCertStore::storeDirectory(const std::string& store, const std::string& user) const {
  return user.empty() ? storeRoot() + "/" + store : storeRoot() + "/users/" + user + "/" + store;
}

std::string TestCertStore::keyFile(const std::string& container, Provider provider, const std::string& user) const {
  const std::string location = user.empty() ? "/machine/" : "/users/" + user + "/";
  return keyRoot() + location + providerDirectory(provider) + "/" + container + ".key";
}

void TestCertStore::writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string temp = std::filesystem::path(path).parent_path() / ".incoming";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
      throw std::runtime_error("cannot write " + temp);
    }
  }
  if (::chmod(temp.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set the mode of " + temp);
  }
  std::filesystem::rename(temp, path);
}

void TestCertStore::addKey(const std::string& container, const Key& key, Provider provider, const std::string& user) {
  writeFile(keyFile(container, provider, user), key.privatePem(), 0600);
}

void TestCertStore::add(const std::string& fileName, const Cert& cert, const std::string& container,
                        Provider provider, const std::string& store, const std::string& user) {
  const std::string dir = storeDirectory(store, user);
  if (!container.empty()) {
    addKey(container, cert.key(), provider, user);
    const bool cng = provider == Provider::cng;
    writeFile(dir + "/" + stem(fileName) + ".prov",
              "ContainerName=" + container + "\nProvName=" +
                  (cng ? "Microsoft Software Key Storage Provider" : "Microsoft Enhanced Cryptographic Provider v1.0") +
                  "\nProvType=" + (cng ? "0" : "1") + "\nFlags=" + (user.empty() ? "0x20" : "0") +
                  "\nKeySpec=" + (cng ? "0" : "1") + "\n");
  }
  const bool pem = fileName.size() > 4 && fileName.substr(fileName.size() - 4) == ".pem";
  writeFile(dir + "/" + fileName, pem ? cert.pem() : cert.der());
}

void TestCertStore::addCardKey(const std::string& reader, const std::string& container, const Key& key,
                               const Cert* cert) {
  const std::string dir = cardDirectory(reader);
  writeFile(dir + "/" + container + ".key", key.privatePem(), 0600);
  if (cert != nullptr) {
    writeFile(dir + "/" + container + ".der", cert->der());
  }
}

void TestCertStore::setCardPin(const std::string& reader, const std::string& pin, bool blocked, int pinType) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(pin.data(), pin.size(), hash, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[hash[i] >> 4];
    hex += digits[hash[i] & 0xF];
  }
  writeFile(cardDirectory(reader) + "/.card", "PinSha256=" + hex + "\nBlocked=" + (blocked ? "1" : "0") +
                                                  "\nPinType=" + std::to_string(pinType) + "\n");
}

void TestCertStore::remove(const std::string& fileName, const std::string& store, const std::string& user) {
  std::filesystem::remove(storeDirectory(store, user) + "/" + fileName);
}

}  // namespace qel::test
