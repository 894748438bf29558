// One key container of the key storage: the file "<name>.key" in the container directory of
// its provider kind and location (StoreLayout.h), holding the private key as PEM (PKCS#8),
// or nothing yet (a container made without a key). Key files are written whole (mode 0600)
// into directories made with mode 0700; their contents are wiped from memory after use.
//
// A key is read only from a file that the key file of the configuration ciphers would pass
// (ConfigKeyFile::readSecretFile: a regular file of the effective user, no access for group
// or others) and only when no directory from the key storage's root down to it may be
// written by others; anything else is refused with a text that names the file (or
// directory) and its mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "wincrypt/StoreLayout.h"

namespace qel::wincrypt {

class KeyContainer {
 public:
  // Nothing for a refused name or when the current user has no key directory.
  static std::optional<KeyContainer> locate(KeyProviderKind kind, bool machine, std::string_view name);
  // The container names of the directory, sorted.
  static std::vector<std::string> list(KeyProviderKind kind, bool machine);
  // The same in a directory of containers of its own (a card's).
  static std::optional<KeyContainer> inDirectory(const std::string& directory, std::string_view name);
  static std::vector<std::string> listDirectory(const std::string& directory);
  // The directories that a key in directory is judged by: itself and those above it up to
  // the key storage's root, nearest first; none outside the key storage.
  static std::vector<std::string> judgedDirectories(const std::string& directory);

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool exists() const;

  // Results: ERROR_SUCCESS, NTE_EXISTS, or NTE_FAIL when the file cannot be written.
  // A container without a key.
  DWORD createEmpty() const;
  // Writes the key: into a new container (replace false), or over what the container holds.
  DWORD store(EVP_PKEY* key, bool replace) const;
  // The key; null when the container is missing, empty or holds no key, or when its file is
  // refused (then with the reason in refused, when given).
  mivera::EvpPkeyPtr load(std::string* refused = nullptr) const;

 private:
  KeyContainer(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
  // Makes the container directory and its missing parents (mode 0700).
  bool makeDirectory() const;

  std::string name_;
  std::string path_;
};

}  // namespace qel::wincrypt
