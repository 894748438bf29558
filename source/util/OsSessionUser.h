// The user logged on to a login session of the machine: what the system asks the terminal
// services for (WTSQueryUserToken) is, here, the user of a systemd-logind session, the
// session named by its number. The certificate-store interface impersonates that user, and
// the service side of the IPC bridge starts its helper as that user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

// The user (uid) of login session sessionId. *error (when given) receives 0 with a user, and
// also 0 without one when the session has no user or does not exist (nobody is logged on
// there); 87 (invalid parameter) for session id -1, or the Windows code of the login
// manager's failure.
std::optional<uid_t> GetSessionUserToken(int sessionId, std::uint32_t* error);
