// An open key of the registry, over the file-backed store (RegistryStore: the same root
// and rules as the older layer's registry functions, so both see the same keys).
//
// A key is named by its path in the store, beginning with its root key (see regroot);
// paths below a key are '\'-separated. Key names are compared without regard to case
// and listed in lower case. No name can lead outside the store's root: empty components,
// "." and "..", '/' in a name and key names beginning with '=' are refused (code 87).
//
// Keys are handed out under shared ownership. Every failure raises RegistryOsError with
// the operation's message and the Windows code (2: no such key or value, 5: the key was
// not opened for this, 6: the key is closed, 87: a name refused); a value of the wrong
// type raises RegistryTypeError. The view flags (32- or 64-bit registry) have no meaning
// here; they are kept and passed on to subkeys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pal/RegistryStore.h"
#include "pal/RegistryValue.h"

namespace qel {

// The root keys, by the names the store keeps them under.
namespace regroot {
inline constexpr const char* classesRoot = "HKEY_CLASSES_ROOT";
inline constexpr const char* currentUser = "HKEY_CURRENT_USER";
inline constexpr const char* localMachine = "HKEY_LOCAL_MACHINE";
inline constexpr const char* users = "HKEY_USERS";
}  // namespace regroot

class RegistryKey {
 public:
  // Access modes: READ reads and lists, WRITE also writes values and creates subkeys,
  // CREATE opens the key even when it is missing (creating it and its parents) to read
  // and write values.
  enum Mode : unsigned { modeRead = 1, modeWrite = 2, modeCreate = 4 };
  enum View : unsigned { view32 = 1, view64 = 2 };

  // The key path below parent (empty: parent itself). "Unable to open <path>".
  static std::shared_ptr<RegistryKey> open(const std::string& parent, const std::string& path, unsigned mode,
                                           unsigned view = 0);
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Keys come from open, openSubkey and createSubkey only.
  class Made {
    friend class RegistryKey;
    Made() = default;
  };
  RegistryKey(Made, RegistryStore store, std::string path, std::uint32_t rights, unsigned view);

  // UsageError "CREATE cannot be specified in RegistryKey::openSubkey" for a mode with
  // CREATE.
  std::shared_ptr<RegistryKey> openSubkey(const std::string& path, unsigned mode) const;
  // Creates the subkey (or opens it when it exists) for reading and writing.
  std::shared_ptr<RegistryKey> createSubkey(const std::string& name) const;
  // A subkey without subkeys, with its values.
  void deleteSubkey(const std::string& name) const;
  // A subkey with everything below it.
  void deleteTree(const std::string& name) const;
  void deleteValue(const std::string& name) const;

  std::vector<std::string> listSubkeys() const;
  // The default (unnamed) value appears with an empty name; without data every value is
  // the default RegistryValue.
  std::vector<RegistryNamedValue> listValues(bool withData) const;
  // The names of all values but the default one.
  std::vector<std::string> listValueNames() const;

  // name "": the key's default value.
  RegistryValue readValue(const std::string& name) const;
  std::uint32_t readDword(const std::string& name) const;
  std::string readString(const std::string& name) const;
  void writeValue(const std::string& name, const RegistryValue& value) const;

  void close();
  bool isOpen() const { return open_; }
  const std::string& path() const { return path_; }
  unsigned view() const { return view_; }

 private:
  static std::shared_ptr<RegistryKey> openPath(RegistryStore store, const std::string& keyPath,
                                               const std::string& shownPath, unsigned mode, unsigned view);
  // RegistryOsError with message unless the key is open with all of rights.
  void require(std::uint32_t rights, const std::string& message) const;
  std::string below(const std::string& name) const;

  RegistryStore store_;
  std::string path_;
  std::uint32_t rights_;
  unsigned view_;
  bool open_ = true;
};

// One value from a key opened for reading and closed again; the forms with a default
// return it for any RegistryError.
std::uint32_t readRegistryDword(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view = 0);
std::uint32_t readRegistryDword(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view, std::uint32_t defaultValue);
std::string readRegistryString(const std::string& root, const std::string& path, const std::string& name,
                               unsigned view = 0);
std::string readRegistryString(const std::string& root, const std::string& path, const std::string& name,
                               unsigned view, const std::string& defaultValue);
RegistryValue readRegistryValue(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view = 0);
RegistryValue readRegistryValue(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view, const RegistryValue& defaultValue);

}  // namespace qel
