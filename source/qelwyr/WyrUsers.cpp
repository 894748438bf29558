/*
 * Reads the user groups of an ini file into a list of shared, immutable users and looks them up by
 * name, both under one lock. Load walks the sections in file order and skips those without the
 * prefix. It checks each user's EAP type and password, then adds up to maxRanges numbered IP
 * ranges to that user. Find hands out shared pointers, so a user found before a reload stays alive
 * after Load clears the list.
 */
#include "qelwyr/WyrUsers.h"

#include <openssl/crypto.h>

#include <cstring>

#include "pal/ScopedLock.h"
#include "pal/Text.h"
#include "qelwyr/Eap.h"
#include "qelwyr/WyrConfigFile.h"
#include "util/IniFile.h"

namespace {

bool isUserGroup(const std::string& name) {
  // Only the first strlen(groupPrefix) characters are compared, both lowered, so "wyr-user Alice"
  // counts and a name shorter than the prefix does not.
  const std::size_t length = std::strlen(WyrUsers::groupPrefix);
  return name.size() >= length && qel::toLowerCopy(name.substr(0, length)) == qel::toLowerCopy(WyrUsers::groupPrefix);
}

// 4 for "MD5", 13 for "TLS" (without regard to case), else 0.
int eapTypeOf(const std::string& text) {
  const std::string lower = qel::toLowerCopy(text);
  if (lower == "md5") return eap::typeMd5Challenge;
  if (lower == "tls") return eap::typeTls;
  return 0;
}

}  // namespace

WyrUsers::WyrUsers() = default;

WyrUsers::~WyrUsers() = default;

int WyrUsers::Load(IniFile& file, std::string& error) {
  const qel::ScopedLock guard(lock_);
  list_.clear();
  std::string group;
  for (bool more = file.FirstSection(group); more; more = file.NextSection(group)) {
    if (!isUserGroup(group)) continue;
    int enabled = 1;
    std::string name;
    std::string typeText;
    std::string password;
    file.GetInt(group, "Enabled", enabled, 1);
    file.GetString(group, "Username", name, "");
    file.GetString(group, "EAP-Type", typeText, "");
    file.GetSecret(group, WyrConfigFile::passwordKey, password);

    const int eapType = eapTypeOf(typeText);
    // Every failure path goes through here so the local copy of the password is wiped before
    // returning.
    const auto fail = [&](const std::string& text) {
      OPENSSL_cleanse(password.data(), password.size());
      error = text;
      return 0;
    };
    if (eapType == 0) {
      return fail(qel::format("Wrong EAP-Type (%s) in configuration group %s", typeText.c_str(), group.c_str()));
    }
    if (eapType == eap::typeMd5Challenge && password.empty()) {
      return fail(qel::format("Missing Password in configuration group %s", group.c_str()));
    }
    auto user = std::make_shared<WyrUser>(name, password, eapType, enabled);
    // The user now holds its own copy; the local one is wiped here because no later check needs
    // it.
    OPENSSL_cleanse(password.data(), password.size());
    std::string range;
    std::string rangeError;
    for (unsigned i = 1; i <= maxRanges && file.GetString(group, "IPRange" + std::to_string(i), range, ""); ++i) {
      if (user->AddIpRange(range, group, rangeError) == 0) {
        // The user whose range failed is still added, so the list ends with it after every user
        // before it.
        list_.push_back(std::move(user));
        error = rangeError;
        return 0;
      }
    }
    list_.push_back(std::move(user));
  }
  return 1;
}

std::shared_ptr<const WyrUser> WyrUsers::Find(const std::string& name) {
  const qel::ScopedLock guard(lock_);
  for (const auto& user : list_) {
    if (user->Name() == name) return user;
  }
  return nullptr;
}
