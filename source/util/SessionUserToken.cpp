#include "util/SessionUserToken.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <string>

#include "pal/UserAccount.h"

namespace qel {

namespace {

constexpr std::uint32_t noSession = 0xFFFFFFFF;
constexpr WinErrorCode noSuchUser = 1317;

class LoginManagerSessions : public SessionUserResolver {
 public:
  WinErrorCode sessionUser(std::uint32_t sessionId, uid_t* uid) const override {
    const int result = ::sd_session_get_uid(std::to_string(sessionId).c_str(), uid);
    if (result >= 0) {
      return winerr::success;
    }
    // An unknown session, or no login manager at all, means nobody is logged on to it.
    if (result == -ENXIO || result == -ENOENT || result == -ENODATA) {
      return winerr::fileNotFound;
    }
    return winErrorFromErrno(-result, ErrnoContext::file);
  }
};

// The user's name and primary group from the user database.
WinErrorCode fillFromUserDatabase(SessionUserToken& token) {
  int err = 0;
  const std::optional<UserAccount> account = findUserAccount(token.uid, &err);
  if (!account) {
    return err != 0 ? winErrorFromErrno(err, ErrnoContext::file) : noSuchUser;
  }
  token.gid = account->gid;
  token.name = account->name;
  return winerr::success;
}

}  // namespace

const SessionUserResolver& loginManagerSessions() {
  static const LoginManagerSessions resolver;
  return resolver;
}

std::optional<SessionUserToken> GetSessionUserToken(std::uint32_t sessionId, WinErrorCode* error,
                                                    const SessionUserResolver* resolver) {
  WinErrorCode code = winerr::invalidParameter;
  std::optional<SessionUserToken> token;
  if (sessionId != noSession) {
    SessionUserToken user;
    code = (resolver != nullptr ? *resolver : loginManagerSessions()).sessionUser(sessionId, &user.uid);
    if (code == winerr::success) {
      code = fillFromUserDatabase(user);
    }
    if (code == winerr::success) {
      token = std::move(user);
    } else if (code == winerr::fileNotFound) {
      code = winerr::success;
    }
  }
  if (error != nullptr) {
    *error = code;
  }
  return token;
}

}  // namespace qel
