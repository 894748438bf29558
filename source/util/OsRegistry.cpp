/*
 * Maps the C-style registry calls onto the file-backed RegistryStore. Most functions build the
 * store path with keyPath, make a short-lived RegistryStore, make one store call and turn its
 * error code into the 1/0 result through report. report records failures as the last error. Reads
 * go through readTyped, which also rejects a value of another type with invalidData. Writes go
 * through write, which copies the caller's bytes into a RegistryData. A null valueName becomes the
 * empty value name.
 */
#include "util/OsRegistry.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pal/RegistryStore.h"
#include "pal/WinError.h"

namespace {

using qel::RegistryData;
using qel::RegistryStore;
using qel::WinErrorCode;
namespace regtype = qel::regtype;
namespace winerr = qel::winerr;

// Width of a registry DWORD: reads take up to this many little-endian bytes, and writes store
// exactly this many.
constexpr std::size_t dwordBytes = 4;

// "key\subKey", or the key itself for a null or empty subKey.
std::string keyPath(OsRegKey key, const char* subKey) {
  // Example: key "HKEY_CURRENT_USER" with subKey "Software\App" gives
  // "HKEY_CURRENT_USER\Software\App".
  std::string path = key;
  if (subKey != nullptr && subKey[0] != '\0') {
    path += '\\';
    path += subKey;
  }
  return path;
}

// Only a failure touches the last error, so a success leaves any earlier code in place.
int report(WinErrorCode code) {
  if (code != winerr::success) {
    qel::setLastError(code);
    return 0;
  }
  return 1;
}

// Reads a value of the expected type; the error code, 0 for success.
WinErrorCode readTyped(OsRegKey key, const char* subKey, const char* valueName, std::uint32_t type,
                       RegistryData& data) {
  const WinErrorCode code = RegistryStore().readValue(keyPath(key, subKey), valueName != nullptr ? valueName : "", data);
  // The type is checked only after a successful read, so a missing value keeps the store's own
  // error rather than invalidData.
  if (code == winerr::success && data.type != type) {
    return winerr::invalidData;
  }
  return code;
}

int write(OsRegKey key, const char* subKey, const char* valueName, std::uint32_t type, const void* bytes,
          std::size_t length) {
  // A null key gives 0 without setting a last error. The vector copies the caller's bytes, so that
  // buffer only needs to live for this call.
  if (key == nullptr) {
    return 0;
  }
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  const RegistryData data{type, std::vector<std::uint8_t>(first, first + length)};
  return report(RegistryStore().writeValue(keyPath(key, subKey), valueName != nullptr ? valueName : "", data));
}

}  // namespace

int OsRegEnsureKey(OsRegKey key, const char* subKey) {
  if (key == nullptr) {
    return 0;
  }
  const RegistryStore store;
  const std::string path = keyPath(key, subKey);
  // An existing key yields 1 with no store write; only a missing key is created.
  return store.keyExists(path) ? 1 : report(store.createKey(path));
}

int OsRegDeleteKeyTree(OsRegKey key, const char* subKey) {
  // Because a non-empty subKey is required, keyPath never resolves to the root key alone, so a
  // whole root cannot be deleted through this function.
  if (key == nullptr || subKey == nullptr || subKey[0] == '\0') {
    return 0;
  }
  return report(RegistryStore().deleteTree(keyPath(key, subKey)));
}

int OsRegDeleteValue(OsRegKey key, const char* subKey, const char* valueName) {
  if (key == nullptr || valueName == nullptr) {
    return 0;
  }
  return report(RegistryStore().deleteValue(keyPath(key, subKey), valueName));
}

int OsRegKeyExists(OsRegKey key, const char* subKey) {
  if (key == nullptr) {
    return 0;
  }
  // A missing key also records fileNotFound, so callers can tell absence apart from other failures
  // by the code.
  return RegistryStore().keyExists(keyPath(key, subKey)) ? 1 : report(winerr::fileNotFound);
}

int OsRegReadBinary(OsRegKey key, const char* subKey, const char* valueName, void* data, unsigned* bytes) {
  if (key == nullptr || bytes == nullptr) {
    return 0;
  }
  RegistryData value;
  if (const WinErrorCode code = readTyped(key, subKey, valueName, regtype::binary, value); code != winerr::success) {
    return report(code);
  }
  // The length is written out before the capacity check, so on moreData *bytes already holds the
  // size to retry with. Example: capacity 8 with a 12-byte value leaves *bytes at 12 and the
  // result at 0.
  const unsigned capacity = *bytes;
  *bytes = static_cast<unsigned>(value.bytes.size());
  if (data == nullptr) {
    return 1;  // the length alone was asked for
  }
  if (capacity < value.bytes.size()) {
    return report(winerr::moreData);
  }
  std::copy(value.bytes.begin(), value.bytes.end(), static_cast<std::uint8_t*>(data));
  return 1;
}

int OsRegReadDword(OsRegKey key, const char* subKey, const char* valueName, unsigned* value) {
  if (key == nullptr) {
    return 0;
  }
  RegistryData data;
  if (const WinErrorCode code = readTyped(key, subKey, valueName, regtype::dword, data); code != winerr::success) {
    return report(code);
  }
  // Shorter values are accepted and zero-extended: bytes {0x34, 0x12} give 0x1234, while a 5-byte
  // value fails with moreData.
  if (data.bytes.size() > dwordBytes) {
    return report(winerr::moreData);
  }
  if (value != nullptr) {
    *value = 0;
    for (std::size_t i = 0; i < data.bytes.size(); ++i) {
      *value |= static_cast<unsigned>(data.bytes[i]) << (8 * i);
    }
  }
  return 1;
}

int OsRegReadString(OsRegKey key, const char* subKey, const char* valueName, char* buf, unsigned size) {
  if (key == nullptr || valueName == nullptr || buf == nullptr || size == 0) {
    return 0;
  }
  // buf is emptied first, so it holds a valid string even after a failed read or an empty value.
  buf[0] = '\0';
  RegistryData data;
  if (const WinErrorCode code = readTyped(key, subKey, valueName, regtype::string, data); code != winerr::success) {
    return report(code);
  }
  const std::size_t n = data.bytes.size();
  if (n == 0) {
    return 1;
  }
  // A text stored without its terminator needs one more byte.
  const bool terminated = data.bytes.back() == 0;
  // Example with size 4: "abc\0" (n 4, terminated) fits; "abc" (n 3) needs 4 and fits; "abcd" (n
  // 4, unterminated) needs 5 and fails with moreData.
  if (n > size || (!terminated && n + 1 > size)) {
    return report(winerr::moreData);
  }
  std::copy(data.bytes.begin(), data.bytes.end(), buf);
  if (!terminated) {
    buf[n] = '\0';
  }
  return 1;
}

int OsRegWriteMultiString(OsRegKey key, const char* subKey, const char* valueName, const std::uint8_t* data,
                          unsigned bytes) {
  return data == nullptr ? 0 : write(key, subKey, valueName, regtype::multiString, data, bytes);
}

int OsRegWriteDword(OsRegKey key, const char* subKey, const char* valueName, unsigned value) {
  std::uint8_t bytes[dwordBytes];
  for (std::size_t i = 0; i < dwordBytes; ++i) {
    // Stored little-endian: 0x11223344 becomes {0x44, 0x33, 0x22, 0x11}, the order OsRegReadDword
    // reassembles.
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return write(key, subKey, valueName, regtype::dword, bytes, sizeof bytes);
}

int OsRegWriteString(OsRegKey key, const char* subKey, const char* valueName, const char* text) {
  // An empty text writes a zero-byte value, which OsRegReadString reads back as an empty string.
  return text == nullptr ? 0 : write(key, subKey, valueName, regtype::string, text, std::strlen(text));
}

int OsRegWriteExpandString(OsRegKey key, const char* subKey, const char* valueName, const char* text) {
  if (text == nullptr || valueName == nullptr) {
    return 0;
  }
  return write(key, subKey, valueName, regtype::expandString, text, std::strlen(text));
}

int OsRegQueryCounts(OsRegKey key, unsigned* subKeys, unsigned* values) {
  if (key == nullptr) {
    return 0;
  }
  const RegistryStore store;
  std::vector<std::string> subkeyNames;
  std::vector<std::string> valueNames;
  // The key itself is listed, not a subkey. Subkeys are listed first and the first failure is
  // reported, leaving both outputs unwritten.
  if (const WinErrorCode code = store.listSubkeys(key, subkeyNames); code != winerr::success) {
    return report(code);
  }
  if (const WinErrorCode code = store.listValues(key, valueNames); code != winerr::success) {
    return report(code);
  }
  if (subKeys != nullptr) {
    *subKeys = static_cast<unsigned>(subkeyNames.size());
  }
  if (values != nullptr) {
    *values = static_cast<unsigned>(valueNames.size());
  }
  return 1;
}

// The Lm functions below only forward their arguments with OS_HKEY_LOCAL_MACHINE as the key.
int OsRegEnsureKeyLm(const char* subKey) { return OsRegEnsureKey(OS_HKEY_LOCAL_MACHINE, subKey); }

int OsRegDeleteKeyTreeLm(const char* subKey) { return OsRegDeleteKeyTree(OS_HKEY_LOCAL_MACHINE, subKey); }

int OsRegDeleteValueLm(const char* subKey, const char* valueName) {
  return OsRegDeleteValue(OS_HKEY_LOCAL_MACHINE, subKey, valueName);
}

int OsRegKeyExistsLm(const char* subKey) { return OsRegKeyExists(OS_HKEY_LOCAL_MACHINE, subKey); }

int OsRegReadBinaryLm(const char* subKey, const char* valueName, void* data, unsigned* bytes) {
  return OsRegReadBinary(OS_HKEY_LOCAL_MACHINE, subKey, valueName, data, bytes);
}

int OsRegReadDwordLm(const char* subKey, const char* valueName, unsigned* value) {
  return OsRegReadDword(OS_HKEY_LOCAL_MACHINE, subKey, valueName, value);
}

int OsRegReadStringLm(const char* subKey, const char* valueName, char* buf, unsigned size) {
  return OsRegReadString(OS_HKEY_LOCAL_MACHINE, subKey, valueName, buf, size);
}

int OsRegWriteMultiStringLm(const char* subKey, const char* valueName, const std::uint8_t* data, unsigned bytes) {
  return OsRegWriteMultiString(OS_HKEY_LOCAL_MACHINE, subKey, valueName, data, bytes);
}

int OsRegWriteDwordLm(const char* subKey, const char* valueName, unsigned value) {
  return OsRegWriteDword(OS_HKEY_LOCAL_MACHINE, subKey, valueName, value);
}

int OsRegWriteStringLm(const char* subKey, const char* valueName, const char* text) {
  return OsRegWriteString(OS_HKEY_LOCAL_MACHINE, subKey, valueName, text);
}

int OsRegWriteExpandStringLm(const char* subKey, const char* valueName, const char* text) {
  return OsRegWriteExpandString(OS_HKEY_LOCAL_MACHINE, subKey, valueName, text);
}
