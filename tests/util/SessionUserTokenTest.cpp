/*
 * Tests GetSessionUserToken, which turns a session id into a token for that session's user or an
 * error code. ScriptedSessions stands in for the login manager: it returns a fixed answer and user
 * id and records which session it was asked about. The last test uses the default resolver against
 * the real login manager.
 */
#include "util/SessionUserToken.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using qel::WinErrorCode;

class ScriptedSessions : public qel::SessionUserResolver {
 public:
  ScriptedSessions(WinErrorCode result, uid_t uid) : result_(result), uid_(uid) {}
  WinErrorCode sessionUser(std::uint32_t sessionId, uid_t* uid) const override {
    // Recorded so the test can check whether the lookup ran at all.
    asked = sessionId;
    *uid = uid_;
    return result_;
  }
  mutable std::optional<std::uint32_t> asked;

 private:
  WinErrorCode result_;
  uid_t uid_;
};

TEST(SessionUserToken, TokenOrReasonForEveryAnswerOfTheLoginManager) {
  struct Case {
    const char* what;
    std::uint32_t session;
    WinErrorCode answer;
    uid_t uid;
    WinErrorCode error;
    bool token;
  };
  // A lookup that finds nobody is not a failure: the error is success and no token comes back.
  // Other lookup errors pass through unchanged.
  const Case cases[] = {
      {"session -1 is never looked up", 0xFFFFFFFF, qel::winerr::success, 0, qel::winerr::invalidParameter, false},
      {"a logged-on user", 3, qel::winerr::success, 0, qel::winerr::success, true},
      {"nobody logged on", 3, qel::winerr::fileNotFound, 0, qel::winerr::success, false},
      {"a failed look-up", 3, qel::winerr::accessDenied, 0, qel::winerr::accessDenied, false},
      {"a user unknown to the user database", 3, qel::winerr::success, 3999999, 1317, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScriptedSessions sessions(c.answer, c.uid);
    // Seeded with a value no case expects, so every case proves the function writes the error.
    WinErrorCode error = 12345;
    const std::optional<qel::SessionUserToken> token = qel::GetSessionUserToken(c.session, &error, &sessions);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(token.has_value(), c.token);
    EXPECT_EQ(sessions.asked.has_value(), c.session != 0xFFFFFFFF);
    if (token) {
      // uid 0 resolves through the user database to root with group 0.
      EXPECT_EQ(token->uid, 0u);
      EXPECT_EQ(token->gid, 0u);
      EXPECT_EQ(token->name, "root");
    }
  }
}

TEST(SessionUserToken, AnUnknownSessionOfTheRealLoginManagerHasNoUserAndNoFailure) {
  WinErrorCode error = 12345;
  EXPECT_FALSE(qel::GetSessionUserToken(987654, &error).has_value());
  EXPECT_EQ(error, qel::winerr::success);
}

}  // namespace
