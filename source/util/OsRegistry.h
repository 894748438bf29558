// Registry access of the older layer, over the file-backed registry store (pal/RegistryStore).
//
// A key is named by its path in the store, beginning with its root key; the roots are given
// below. Each function opens key\subKey, does one thing and closes it again; a null key
// gives 0. Each has a twin for OS_HKEY_LOCAL_MACHINE without the key argument. Results are
// 1 for success and 0 for failure, with the Windows error code in qel::lastError().
#pragma once

#include <cstdint>

using OsRegKey = const char*;

inline constexpr OsRegKey OS_HKEY_CLASSES_ROOT = "HKEY_CLASSES_ROOT";
inline constexpr OsRegKey OS_HKEY_CURRENT_USER = "HKEY_CURRENT_USER";
inline constexpr OsRegKey OS_HKEY_LOCAL_MACHINE = "HKEY_LOCAL_MACHINE";
inline constexpr OsRegKey OS_HKEY_USERS = "HKEY_USERS";

// 1 when the subkey exists, or when it could be created.
int OsRegEnsureKey(OsRegKey key, const char* subKey);
// Deletes the subkey with its subkeys and values; a null or empty subKey gives 0.
int OsRegDeleteKeyTree(OsRegKey key, const char* subKey);
int OsRegDeleteValue(OsRegKey key, const char* subKey, const char* valueName);
int OsRegKeyExists(OsRegKey key, const char* subKey);
// *bytes is the capacity of data in and the value's length out; only binary values.
int OsRegReadBinary(OsRegKey key, const char* subKey, const char* valueName, void* data, unsigned* bytes);
// Only DWORD values; *value written when given.
int OsRegReadDword(OsRegKey key, const char* subKey, const char* valueName, unsigned* value);
// A string value into buf, terminated; a value stored without its NUL needs room for one.
int OsRegReadString(OsRegKey key, const char* subKey, const char* valueName, char* buf, unsigned size);
// A multi-string value of exactly the bytes given (the caller supplies the NULs).
int OsRegWriteMultiString(OsRegKey key, const char* subKey, const char* valueName, const std::uint8_t* data,
                          unsigned bytes);
int OsRegWriteDword(OsRegKey key, const char* subKey, const char* valueName, unsigned value);
// A string value of strlen(text) bytes (the NUL is not stored); a null valueName writes the
// key's default value.
int OsRegWriteString(OsRegKey key, const char* subKey, const char* valueName, const char* text);
// As OsRegWriteString for an expandable string; a null valueName gives 0.
int OsRegWriteExpandString(OsRegKey key, const char* subKey, const char* valueName, const char* text);
// The numbers of subkeys and values of the key itself.
int OsRegQueryCounts(OsRegKey key, unsigned* subKeys, unsigned* values);

int OsRegEnsureKeyLm(const char* subKey);
int OsRegDeleteKeyTreeLm(const char* subKey);
int OsRegDeleteValueLm(const char* subKey, const char* valueName);
int OsRegKeyExistsLm(const char* subKey);
int OsRegReadBinaryLm(const char* subKey, const char* valueName, void* data, unsigned* bytes);
int OsRegReadDwordLm(const char* subKey, const char* valueName, unsigned* value);
int OsRegReadStringLm(const char* subKey, const char* valueName, char* buf, unsigned size);
int OsRegWriteMultiStringLm(const char* subKey, const char* valueName, const std::uint8_t* data, unsigned bytes);
int OsRegWriteDwordLm(const char* subKey, const char* valueName, unsigned value);
int OsRegWriteStringLm(const char* subKey, const char* valueName, const char* text);
int OsRegWriteExpandStringLm(const char* subKey, const char* valueName, const char* text);
