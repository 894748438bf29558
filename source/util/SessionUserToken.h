// The user logged on to a login session, as the login manager (systemd-logind) knows it:
// what a service needs to start a helper process in that user's name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pal/WinError.h"

namespace qel {

struct SessionUserToken {
  uid_t uid = 0;
  gid_t gid = 0;  // the user's primary group
  std::string name;
};

// Finds the user of a session; tests put their own in place of the login manager's.
class SessionUserResolver {
 public:
  virtual ~SessionUserResolver() = default;
  // 0 with *uid set; fileNotFound when the session is unknown or nobody is logged on to
  // it; another Windows code when the look-up failed.
  virtual WinErrorCode sessionUser(std::uint32_t sessionId, uid_t* uid) const = 0;
};

// The resolver over sd-login; sessions are named by their number.
const SessionUserResolver& loginManagerSessions();

// The user of the session, or none. *error (when given): invalidParameter for session -1;
// 0 when nobody is logged on to the session (no token, no failure); the look-up's code
// otherwise. resolver null: the login manager's.
std::optional<SessionUserToken> GetSessionUserToken(std::uint32_t sessionId, WinErrorCode* error,
                                                    const SessionUserResolver* resolver = nullptr);

}  // namespace qel
