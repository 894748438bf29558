// A login manager for tests whose every session belongs to one user.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "util/SessionUserToken.h"

namespace qel::test {

class SessionsOfUser : public SessionUserResolver {
 public:
  static constexpr uid_t nobody = 65534;

  explicit SessionsOfUser(uid_t uid) : uid_(uid) {}
  WinErrorCode sessionUser(std::uint32_t /*sessionId*/, uid_t* uid) const override {
    *uid = uid_;
    return 0;
  }

 private:
  uid_t uid_;
};

}  // namespace qel::test
