// Where the certificate stores and the key containers lie.
//
//   <store root>/<store>/                  the local machine's system stores ("my", "root",
//                                          "ca", ...: the store name in lower case)
//   <store root>/users/<user>/<store>/     the stores of a user (the current user's)
//   <key root>/machine/<provider>/         the machine's key containers
//   <key root>/users/<user>/<provider>/    a user's key containers
//   <key root>/cards/<reader>/             the card in a reader (SmartCard.h)
//
// The store root is QEL_CERT_STORE_ROOT (default /var/lib/qel/certstore), the key root
// QEL_KEY_STORAGE_ROOT (default /var/lib/qel/keys); <provider> is "cng" for the CNG key
// storage provider and "capi" for the CryptoAPI RSA providers. Names that could leave their
// directory ("", ".", "..", a '/') are refused, and so is the machine store name "users".
#pragma once

#include <string>
#include <string_view>

#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {

enum class KeyProviderKind { cng, capi };

// The store root set with setCertificateStoreRoot, else QEL_CERT_STORE_ROOT, else the
// built-in default.
std::string certificateStoreRoot();
// An empty root goes back to the environment and the built-in default.
void setCertificateStoreRoot(std::string root);
// QEL_KEY_STORAGE_ROOT, else the built-in default (read on every call: the CNG library,
// loaded apart from the program, sees the same setting).
std::string keyStorageRoot();

// A name that may stand as one path component.
bool isSafeName(std::string_view name);
// The directory of a system store (location CERT_SYSTEM_STORE_LOCAL_MACHINE or
// CURRENT_USER, the current user's); empty for a name or location that is refused.
std::string systemStoreDirectory(DWORD location, std::string_view name);
// The directory of the key containers of a provider kind, the machine's or the current
// user's; empty when the current user's name is refused.
std::string keyContainerDirectory(KeyProviderKind kind, bool machine);
// Where the cards in readers lie, and the card of a reader (empty for a refused name).
std::string smartCardRoot();
std::string smartCardDirectory(std::string_view reader);

// The user the calling thread acts for: the impersonated user, else the process's.
std::string currentUserName();
// The CNG library, which has no impersonation of its own, asks the program's (set when
// the program loads it).
using CurrentUserSource = const char* (*)();
void setCurrentUserSource(CurrentUserSource source);

}  // namespace qel::wincrypt
