// The user database (passwd) entry of an account, looked up by its user number.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qel {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;  // the account's primary group
  std::string name;
  std::string home;
};

// The account of uid; nothing when it has no entry or the look-up failed, with the errno in
// *error (when given): 0 for "no entry".
std::optional<UserAccount> findUserAccount(uid_t uid, int* error = nullptr);

}  // namespace qel
