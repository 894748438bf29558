// A user of the machine as the stand-in's tokens carry it, and the user each thread acts
// for: a thread that impersonates acts for the impersonated user (whose current-user
// stores and keys it reaches) until it reverts; any other thread for the process's user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qel::wincrypt {

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // the account name; the decimal uid when the account has no entry

  // The account of uid, with the group of its account entry (0 without one).
  static UserIdentity ofUid(uid_t uid);
  // The effective user of a running process; nothing when there is no such process.
  static std::optional<UserIdentity> ofProcess(pid_t pid);
  // The user the calling thread acts for.
  static UserIdentity current();

  static void impersonate(const UserIdentity& user);
  static void revert();
};

}  // namespace qel::wincrypt
