/*
 * Builds UserIdentity values from the account database, from /proc/<pid>/status, or from the
 * process's effective ids, and keeps one impersonated identity per thread. current() returns the
 * thread's impersonated identity from impersonate until revert clears it. Otherwise it reads
 * geteuid and getegid afresh on each call.
 */
#include "wincrypt/UserIdentity.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "pal/UserAccount.h"

namespace qel::wincrypt {
namespace {

// It is thread_local, so one thread's impersonation leaves the user that other threads act for
// unchanged.
thread_local std::optional<UserIdentity> impersonated;

// The second (effective) number of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::optional<unsigned long> effectiveId(const std::string& line) {
  // For "Uid:\t1000\t1001\t1001\t1001" this parses the text after the colon and returns 1001, the
  // second number. Fewer than two numbers give nothing.
  std::istringstream fields(line.substr(line.find(':') + 1));
  unsigned long real = 0;
  unsigned long effective = 0;
  if (fields >> real >> effective) {
    return effective;
  }
  return std::nullopt;
}

}  // namespace

UserIdentity UserIdentity::ofUid(uid_t uid) {
  if (std::optional<UserAccount> account = findUserAccount(uid)) {
    return UserIdentity{uid, account->gid, std::move(account->name)};
  }
  // Without an account entry, the name is the decimal uid (for example "1000") and the gid is 0.
  return UserIdentity{uid, 0, std::to_string(uid)};
}

std::optional<UserIdentity> UserIdentity::ofProcess(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::optional<unsigned long> uid;
  std::optional<unsigned long> gid;
  // If the process is gone, the file cannot be opened and no line is read, so uid and gid stay
  // empty.
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      uid = effectiveId(line);
    } else if (line.rfind("Gid:", 0) == 0) {
      gid = effectiveId(line);
    }
  }
  if (!uid || !gid) {
    return std::nullopt;
  }
  UserIdentity user = ofUid(static_cast<uid_t>(*uid));
  // The effective gid from the status file replaces the group of the account entry.
  user.gid = static_cast<gid_t>(*gid);
  return user;
}

UserIdentity UserIdentity::current() {
  if (impersonated) {
    return *impersonated;
  }
  UserIdentity user = ofUid(::geteuid());
  user.gid = ::getegid();
  return user;
}

void UserIdentity::impersonate(const UserIdentity& user) { impersonated = user; }

void UserIdentity::revert() { impersonated.reset(); }

}  // namespace qel::wincrypt
