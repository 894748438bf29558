// The registry, kept in files under a root directory.
//
// A key path names its components from the root key down, separated by '\'
// ("HKEY_LOCAL_MACHINE\SOFTWARE\Qel"). Each key is a directory named after the component
// in lower case, so that names match without regard to case as on the system this was
// designed for; a value is a file "=<name in lower case>" in its key's directory, holding
// the value's type (4 bytes, little-endian) and then its raw bytes. "=" alone is the key's
// default (unnamed) value. Empty components, "." and "..", a '/' in a name and key names
// beginning with '=' are refused.
//
// The root is QEL_REGISTRY_ROOT when set, else /var/lib/qel/registry; tests set their own
// with setDefaultRoot. Operations return the Windows error code (0 for success) as the
// system's registry functions do: 2 for a missing key or value, 87 for a name that is
// refused, 5 for deleting a key that still has subkeys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pal/WinError.h"

namespace qel {

// The value types of the registry, by their Windows numbers.
namespace regtype {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t string = 1;
inline constexpr std::uint32_t expandString = 2;
inline constexpr std::uint32_t binary = 3;
inline constexpr std::uint32_t dword = 4;
inline constexpr std::uint32_t multiString = 7;
inline constexpr std::uint32_t qword = 11;
}  // namespace regtype

struct RegistryData {
  std::uint32_t type = regtype::none;
  std::vector<std::uint8_t> bytes;
};

class RegistryStore {
 public:
  // Over defaultRoot() as it is now.
  RegistryStore();
  explicit RegistryStore(std::string root);

  // The root set by setDefaultRoot, else QEL_REGISTRY_ROOT, else /var/lib/qel/registry.
  static std::string defaultRoot();
  // For tests; an empty root goes back to the environment and the built-in default.
  static void setDefaultRoot(std::string root);

  const std::string& root() const { return root_; }

  bool keyExists(std::string_view key) const;
  // Creates the key and its missing parents; *created (when given) tells whether the key
  // itself was new.
  WinErrorCode createKey(std::string_view key, bool* created = nullptr) const;
  // Deletes a key without subkeys (its values go with it).
  WinErrorCode deleteKey(std::string_view key) const;
  // Deletes a key with everything below it.
  WinErrorCode deleteTree(std::string_view key) const;
  WinErrorCode listSubkeys(std::string_view key, std::vector<std::string>& names) const;
  // The names of the key's values; the default value appears as "".
  WinErrorCode listValues(std::string_view key, std::vector<std::string>& names) const;

  WinErrorCode readValue(std::string_view key, std::string_view name, RegistryData& data) const;
  // Writes or replaces a value of an existing key; a reader sees the old or the new value,
  // never a part.
  WinErrorCode writeValue(std::string_view key, std::string_view name, const RegistryData& data) const;
  WinErrorCode deleteValue(std::string_view key, std::string_view name) const;

 private:
  // The directories of the key and of each of its parents, root key first; empty when the
  // path is refused.
  std::vector<std::string> keyLevels(std::string_view key) const;
  // The key's directory, or empty when the path is refused.
  std::string keyDirectory(std::string_view key) const;
  // The value's file, or empty when the key path or the name is refused.
  std::string valueFile(std::string_view key, std::string_view name) const;
  WinErrorCode list(std::string_view key, bool subkeys, std::vector<std::string>& names) const;

  std::string root_;
};

}  // namespace qel
