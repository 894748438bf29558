/*
 * Looks up a passwd entry by uid with the reentrant getpwuid_r, growing the buffer as needed, and
 * copies its fields out.
 */
#include "pal/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qel {

std::optional<UserAccount> findUserAccount(uid_t uid, int* error) {
  // sysconf gives -1 when it suggests no size; 4096 is used then.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  // ERANGE means the buffer was too small. Doubling stops at 1 MiB, and that ERANGE is reported.
  while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A missing entry returns 0 with found null, so *error is 0 then.
  if (error != nullptr) {
    *error = found != nullptr ? 0 : err;
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  return UserAccount{uid, entry.pw_gid, entry.pw_name, entry.pw_dir != nullptr ? entry.pw_dir : ""};
}

}  // namespace qel
