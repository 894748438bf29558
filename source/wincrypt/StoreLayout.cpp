/*
 * Turns store names, user names and reader names into directories under two roots. The certificate
 * store root comes from an override set by the program, else the environment, else a built-in
 * default; the key root comes from the environment on every call. Every name that becomes a path
 * component passes isSafeName first, and a refused name or location gives an empty string instead
 * of a path, so callers must test for empty. The current user's name comes from a source set with
 * setCurrentUserSource, else from UserIdentity.
 */
#include "wincrypt/StoreLayout.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "pal/Text.h"
#include "wincrypt/UserIdentity.h"

namespace qel::wincrypt {
namespace {

const char* const builtInStoreRoot = "/var/lib/qel/certstore";
const char* const builtInKeyRoot = "/var/lib/qel/keys";
const char* const usersDirectory = "users";

std::mutex settingsLock;
std::string storeRootOverride;
std::atomic<CurrentUserSource> userSource{nullptr};

// A variable that is unset and one set to an empty string both give the fallback, so
// QEL_KEY_STORAGE_ROOT="" means the built-in root.
std::string fromEnvironment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

std::string certificateStoreRoot() {
  {
    std::lock_guard lock(settingsLock);
    if (!storeRootOverride.empty()) {
      return storeRootOverride;
    }
  }
  return fromEnvironment("QEL_CERT_STORE_ROOT", builtInStoreRoot);
}

void setCertificateStoreRoot(std::string root) {
  std::lock_guard lock(settingsLock);
  storeRootOverride = std::move(root);
}

std::string keyStorageRoot() { return fromEnvironment("QEL_KEY_STORAGE_ROOT", builtInKeyRoot); }

// For example "a/b" and ".." are refused, but "..x" and ".hidden" pass here.
bool isSafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string systemStoreDirectory(DWORD location, std::string_view name) {
  // The name is lower-cased before the check, so "My" and "MY" share the directory "my", and
  // "Users" is refused as a machine store just as "users" is.
  const std::string store = toLowerCopy(name);
  if (!isSafeName(store)) {
    return {};
  }
  // Bits of location outside the location mask are ignored.
  switch (location & CERT_SYSTEM_STORE_LOCATION_MASK) {
    case CERT_SYSTEM_STORE_LOCAL_MACHINE:
      // "users" is refused because that directory under the store root holds the users' stores.
      return store == usersDirectory ? std::string() : certificateStoreRoot() + '/' + store;
    case CERT_SYSTEM_STORE_CURRENT_USER: {
      const std::string user = currentUserName();
      return isSafeName(user) ? certificateStoreRoot() + '/' + usersDirectory + '/' + user + '/' + store
                              : std::string();
    }
    default:
      return {};
  }
}

std::string keyContainerDirectory(KeyProviderKind kind, bool machine) {
  const char* provider = kind == KeyProviderKind::cng ? "cng" : "capi";
  if (machine) {
    return keyStorageRoot() + "/machine/" + provider;
  }
  const std::string user = currentUserName();
  return isSafeName(user) ? keyStorageRoot() + '/' + usersDirectory + '/' + user + '/' + provider : std::string();
}

std::string smartCardRoot() { return keyStorageRoot() + "/cards"; }

std::string smartCardDirectory(std::string_view reader) {
  // A reader's name may not begin with '.' either, so no reader maps to a hidden directory such as
  // ".x".
  return isSafeName(reader) && reader.front() != '.' ? smartCardRoot() + '/' + std::string(reader) : std::string();
}

std::string currentUserName() {
  // The source is loaded once, so a concurrent setCurrentUserSource cannot change it halfway. If
  // the source returns null, the name is empty; isSafeName refuses that, so the current user's
  // directories come out empty.
  if (const CurrentUserSource source = userSource.load()) {
    const char* name = source();
    return name != nullptr ? name : "";
  }
  return UserIdentity::current().name;
}

void setCurrentUserSource(CurrentUserSource source) { userSource = source; }

}  // namespace qel::wincrypt
