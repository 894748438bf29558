#include "util/OsSessionUser.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <string>

#include "pal/WinError.h"

std::optional<uid_t> GetSessionUserToken(int sessionId, std::uint32_t* error) {
  auto report = [error](std::uint32_t code) {
    if (error != nullptr) {
      *error = code;
    }
  };
  if (sessionId == -1) {
    report(qel::winerr::invalidParameter);
    return std::nullopt;
  }
  uid_t uid = 0;
  const int result = sd_session_get_uid(std::to_string(sessionId).c_str(), &uid);
  if (result >= 0) {
    report(qel::winerr::success);
    return uid;
  }
  // No such session, or one without a user: the system's "no token" and "not found", which
  // count as success.
  if (result == -ENXIO || result == -ENODATA || result == -ENOENT) {
    report(qel::winerr::success);
    return std::nullopt;
  }
  report(qel::winErrorFromErrno(-result));
  return std::nullopt;
}
