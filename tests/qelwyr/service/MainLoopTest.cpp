// The run loop: session expiry every 10 seconds of the server's clock and the stop within
// one step of the stop flag, on a clock that the test moves.
#include "qelwyr/service/RunServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qelwyr/ServerFixture.h"
#include "qelwyr/WyrStopFlag.h"
#include "support/EapTestClient.h"
#include "util/QelIpAddr.h"

namespace qel::test {
namespace {

using Loop = ServerTest;

TEST_F(Loop, ExpiresDueSessionsAtTheNextCheckAndStopsWithinOneStepOfTheFlag) {
  SetWyrStopFlag(false);
  start();
  EapTestClient client(port_);
  ASSERT_TRUE(client.exchange(EapTestClient::identity(1, "abc")));
  settle();
  ASSERT_EQ(server_->SessionCount(), 1u);

  // The session's last send was at 1000; it is due once more than 180 s have passed, and
  // the checks run at 1010, 1020, ...: the one at 1190 deletes it.
  std::int64_t elapsedMs = 0;
  std::optional<std::int64_t> deletedBy;
  std::optional<std::int64_t> stopSetAt;
  int stepsAfterStop = 0;
  MainLoop(*server_, [&](std::uint32_t ms) {
    EXPECT_EQ(ms, 500u);
    if (!deletedBy && server_->SessionCount() == 0) deletedBy = now_.load();
    if (stopSetAt) ++stepsAfterStop;
    elapsedMs += ms;
    now_ = 1000 + elapsedMs / 1000;
    if (now_ == 1195 && !stopSetAt) {
      stopSetAt = now_.load();
      SetWyrStopFlag(true);
    }
  });
  SetWyrStopFlag(false);
  ASSERT_TRUE(deletedBy.has_value());
  EXPECT_EQ(*deletedBy, 1190);
  EXPECT_EQ(stepsAfterStop, 0);
  EXPECT_NE(messageLog().find(" Stop WYR Listener\n"), std::string::npos) << messageLog();
  EXPECT_TRUE(waitForTrace("Delete EAP Session (Timer)"));
}

// A syslog host that was not found is looked up again by the run loop, at most once a minute,
// so that no log line of the listener waits for a name server.
TEST_F(Loop, LooksASyslogHostThatWasNotFoundUpAgainOnceAMinute) {
  SetWyrStopFlag(false);
  start();
  std::vector<std::int64_t> lookups;
  server_->SetHostResolver([&](const std::string&, QelIpAddr&) {
    lookups.push_back(now_.load());
    return false;
  });
  // Each look-up ends before the loop's next step.
  server_->SetHostLookupRunner([](const std::function<void()>& job) { job(); });
  WyrSrv::SyslogSettings settings;
  settings.host = "syslog.test";
  settings.logEnabled = 1;
  server_->SetSyslog(settings);
  ASSERT_EQ(lookups, std::vector<std::int64_t>{1000});
  std::int64_t elapsedMs = 0;
  MainLoop(*server_, [&](std::uint32_t ms) {
    elapsedMs += ms;
    now_ = 1000 + elapsedMs / 1000;
    if (now_ >= 1135) SetWyrStopFlag(true);
  });
  SetWyrStopFlag(false);
  // The loop's checks come every 10 s; a minute after each try, the next one.
  EXPECT_EQ(lookups, (std::vector<std::int64_t>{1000, 1060, 1120}));
}

}  // namespace
}  // namespace qel::test
