/*
 * Implements registry keys over RegistryStore: each key holds a store, its full path, a rights
 * mask and an open flag. Every operation first calls require, which checks the flag and the rights
 * derived from the opening mode. It then calls the store, and check turns a non-success code into
 * RegistryOsError with the operation's message. New keys come from openPath or createSubkey, with
 * paths joined by '\'.
 */
#include "pal/RegistryKey.h"

#include "pal/Exception.h"
#include "pal/RegistryError.h"

namespace qel {
namespace {

// The system's access rights of a key.
constexpr std::uint32_t queryValue = 0x0001;
constexpr std::uint32_t setValue = 0x0002;
constexpr std::uint32_t createSubKey = 0x0004;
constexpr std::uint32_t enumerateSubKeys = 0x0008;
// keyRead contains the queryValue and enumerateSubKeys bits, and keyWrite contains the setValue
// and createSubKey bits; require tests those bits.
constexpr std::uint32_t keyRead = 0x20019;
constexpr std::uint32_t keyWrite = 0x20006;
constexpr std::uint32_t keyAllAccess = keyRead | keyWrite;

std::uint32_t rightsOf(unsigned mode) {
  // Example: READ|CREATE gives keyRead | queryValue | setValue. CREATE alone gives only those two,
  // so such a key reads and writes values but cannot list or create subkeys (code 5).
  std::uint32_t rights = 0;
  if ((mode & RegistryKey::modeRead) != 0) {
    rights |= keyRead;
  }
  if ((mode & RegistryKey::modeWrite) != 0) {
    rights |= keyWrite;
  }
  if ((mode & RegistryKey::modeCreate) != 0) {
    rights |= queryValue | setValue;
  }
  return rights;
}

void check(WinErrorCode code, const std::string& message) {
  if (code != winerr::success) {
    throw RegistryOsError(message, code);
  }
}

// "HKEY_CURRENT_USER" and "Software" give "HKEY_CURRENT_USER\Software"; names reach the store as
// they are.
std::string joinKeyPath(const std::string& key, const std::string& name) { return key + "\\" + name; }

}  // namespace

RegistryKey::RegistryKey(Made, RegistryStore store, std::string path, std::uint32_t rights, unsigned view)
    : store_(std::move(store)), path_(std::move(path)), rights_(rights), view_(view) {}

std::shared_ptr<RegistryKey> RegistryKey::openPath(RegistryStore store, const std::string& keyPath,
                                                   const std::string& shownPath, unsigned mode, unsigned view) {
  // The message names shownPath, the path as the caller gave it, while the key keeps the full
  // keyPath.
  const std::string message = "Unable to open " + shownPath;
  if ((mode & modeCreate) != 0) {
    check(store.createKey(keyPath), message);
  } else if (!store.keyExists(keyPath)) {
    // Tells a refused name (87) from a missing key (2).
    std::vector<std::string> ignored;
    check(store.listSubkeys(keyPath, ignored), message);
  }
  return std::make_shared<RegistryKey>(Made(), std::move(store), keyPath, rightsOf(mode), view);
}

std::shared_ptr<RegistryKey> RegistryKey::open(const std::string& parent, const std::string& path, unsigned mode,
                                               unsigned view) {
  // An empty path opens parent itself, and an error message then names an empty path.
  return openPath(RegistryStore(), path.empty() ? parent : joinKeyPath(parent, path), path, mode, view);
}

std::shared_ptr<RegistryKey> RegistryKey::openSubkey(const std::string& path, unsigned mode) const {
  if ((mode & modeCreate) != 0) {
    throw UsageError("CREATE cannot be specified in RegistryKey::openSubkey");
  }
  const std::string message = "Unable to open " + path;
  // Rights 0 checks only that this key is open; the subkey's rights come from mode alone, as with
  // open.
  require(0, message);
  return openPath(store_, path.empty() ? path_ : below(path), path, mode, view_);
}

std::shared_ptr<RegistryKey> RegistryKey::createSubkey(const std::string& name) const {
  const std::string message = "Unable to create subkey with name '" + name + "'";
  // Only WRITE grants createSubKey; the new key gets every right whatever this key's mode.
  require(createSubKey, message);
  const std::string keyPath = below(name);
  check(store_.createKey(keyPath), message);
  return std::make_shared<RegistryKey>(Made(), store_, keyPath, keyAllAccess, view_);
}

void RegistryKey::deleteSubkey(const std::string& name) const {
  const std::string message = "Unable to delete subkey with name '" + name + "'";
  // Only openness is checked, so a key opened for reading can delete subkeys.
  require(0, message);
  check(store_.deleteKey(below(name)), message);
}

void RegistryKey::deleteTree(const std::string& name) const {
  const std::string message = "Unable to delete subkey with name '" + name + "' recursively";
  // enumerateSubKeys comes only with READ, so deleting a tree needs a key opened for reading.
  require(enumerateSubKeys | queryValue, message);
  check(store_.deleteTree(below(name)), message);
}

void RegistryKey::deleteValue(const std::string& name) const {
  const std::string message = "Unable to delete value '" + name + "'";
  // setValue comes with WRITE or CREATE.
  require(setValue, message);
  check(store_.deleteValue(path_, name), message);
}

std::vector<std::string> RegistryKey::listSubkeys() const {
  const std::string message = "Unable to list subkeys";
  require(enumerateSubKeys, message);
  std::vector<std::string> names;
  check(store_.listSubkeys(path_, names), message);
  return names;
}

std::vector<RegistryNamedValue> RegistryKey::listValues(bool withData) const {
  const std::string message = "Unable to list values";
  require(queryValue, message);
  std::vector<std::string> names;
  // Names are listed first and each value is read separately; the first failed read ends the
  // listing with an exception and no partial result.
  check(store_.listValues(path_, names), message);
  std::vector<RegistryNamedValue> values;
  values.reserve(names.size());
  for (std::string& name : names) {
    RegistryValue value;
    if (withData) {
      RegistryData data;
      check(store_.readValue(path_, name, data), message);
      value = RegistryValue::fromData(data.bytes, data.type);
    }
    values.push_back({std::move(name), std::move(value)});
  }
  return values;
}

std::vector<std::string> RegistryKey::listValueNames() const {
  std::vector<std::string> names;
  for (RegistryNamedValue& value : listValues(false)) {
    if (!value.name.empty()) {
      names.push_back(std::move(value.name));
    }
  }
  return names;
}

RegistryValue RegistryKey::readValue(const std::string& name) const {
  const std::string message = "Unable to read value '" + name + "'";
  require(queryValue, message);
  RegistryData data;
  check(store_.readValue(path_, name, data), message);
  return RegistryValue::fromData(data.bytes, data.type);
}

// asDword and asString raise RegistryTypeError for a value of another type.
std::uint32_t RegistryKey::readDword(const std::string& name) const { return readValue(name).asDword(); }

std::string RegistryKey::readString(const std::string& name) const { return readValue(name).asString(); }

void RegistryKey::writeValue(const std::string& name, const RegistryValue& value) const {
  const std::string message = "Unable to write value";
  require(setValue, message);
  auto [bytes, type] = value.toData();
  check(store_.writeValue(path_, name, RegistryData{type, std::move(bytes)}), message);
}

// Only the flag changes: every later operation fails in require with code 6, while path and view
// stay readable.
void RegistryKey::close() { open_ = false; }

void RegistryKey::require(std::uint32_t rights, const std::string& message) const {
  // Openness is tested before rights, so a closed key reports code 6 even when rights are missing
  // too.
  if (!open_) {
    throw RegistryOsError(message, winerr::invalidHandle);
  }
  if ((rights_ & rights) != rights) {
    throw RegistryOsError(message, winerr::accessDenied);
  }
}

std::string RegistryKey::below(const std::string& name) const { return joinKeyPath(path_, name); }

std::uint32_t readRegistryDword(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view) {
  return RegistryKey::open(root, path, RegistryKey::modeRead, view)->readDword(name);
}

std::uint32_t readRegistryDword(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view, std::uint32_t defaultValue) {
  // RegistryError also catches RegistryOsError and RegistryTypeError, so a missing key, a missing
  // value or a wrong type all yield the default.
  try {
    return readRegistryDword(root, path, name, view);
  } catch (const RegistryError&) {
    return defaultValue;
  }
}

std::string readRegistryString(const std::string& root, const std::string& path, const std::string& name,
                               unsigned view) {
  return RegistryKey::open(root, path, RegistryKey::modeRead, view)->readString(name);
}

std::string readRegistryString(const std::string& root, const std::string& path, const std::string& name,
                               unsigned view, const std::string& defaultValue) {
  try {
    return readRegistryString(root, path, name, view);
  } catch (const RegistryError&) {
    return defaultValue;
  }
}

RegistryValue readRegistryValue(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view) {
  return RegistryKey::open(root, path, RegistryKey::modeRead, view)->readValue(name);
}

RegistryValue readRegistryValue(const std::string& root, const std::string& path, const std::string& name,
                                unsigned view, const RegistryValue& defaultValue) {
  try {
    return readRegistryValue(root, path, name, view);
  } catch (const RegistryError&) {
    return defaultValue;
  }
}

}  // namespace qel
