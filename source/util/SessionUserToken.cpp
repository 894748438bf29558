/*
 * Finds which Unix user is logged on to a numbered login session and fills a token with that
 * user's uid, primary group and name. GetSessionUserToken asks a resolver for the uid (the
 * sd-login one unless the caller passes another), then reads the rest from the user database. A
 * session without a user counts as success with no token.
 */
#include "util/SessionUserToken.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qel {

namespace {

constexpr std::uint32_t noSession = 0xFFFFFFFF;
constexpr WinErrorCode noSuchUser = 1317;

class LoginManagerSessions : public SessionUserResolver {
 public:
  WinErrorCode sessionUser(std::uint32_t sessionId, uid_t* uid) const override {
    // sd-login names sessions by text, so the number is passed as its decimal string, e.g. 5 as
    // "5". Negative results are negated errno values.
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
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, and 4096 bytes is then the starting size.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  // ERANGE means the strings did not fit, so the buffer doubles (4096, 8192, ...) until they do.
  while ((err = ::getpwuid_r(token.uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    // A missing entry with err 0 means the uid is not in the database. It is reported as
    // noSuchUser rather than as an errno code.
    return err != 0 ? winErrorFromErrno(err, ErrnoContext::file) : noSuchUser;
  }
  token.gid = entry.pw_gid;
  token.name = entry.pw_name;
  return winerr::success;
}

}  // namespace

const SessionUserResolver& loginManagerSessions() {
  // One resolver serves the whole process and is built on first use. It holds no state.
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
