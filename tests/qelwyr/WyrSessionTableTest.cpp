// The table's orders of activity: of all sessions, and of those that hold bytes, as sessions
// come to hold bytes, give them up, speak and go.
#include "qelwyr/WyrSessionTable.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "qelwyr/WyrSession.h"
#include "qelwyr/WyrSrv.h"
#include "util/QelIpAddr.h"

namespace {

// A session whose buffered bytes the test sets.
class HoldingSession : public WyrSession {
 public:
  HoldingSession(WyrSrv* server, int port) : WyrSession(server, QelIpAddr(0x7F000001u), port, "user") {}
  std::size_t BufferedBytes() const override { return bytes; }
  std::size_t bytes = 0;
};

TEST(WyrSessionTable, TheSessionsThatHoldBytesAreRankedByActivityOfTheirOwn) {
  WyrSrv server;
  WyrSessionTable table;
  const std::lock_guard lock(table);
  HoldingSession* sessions[4] = {};
  for (int i = 0; i < 4; ++i) {
    auto session = std::make_unique<HoldingSession>(&server, 1000 + i);
    sessions[i] = session.get();
    table.Add(std::move(session));
  }
  auto& [a, b, c, d] = sessions;
  const auto hold = [&](HoldingSession* session, std::size_t bytes) {
    table.Touch(session);
    session->bytes = bytes;
    table.Account(session);
  };
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), nullptr) << "nobody holds bytes yet";
  hold(c, WyrSessionTable::holdingBytes);
  hold(b, WyrSessionTable::holdingBytes - 1);  // next to nothing
  hold(a, 5000);
  EXPECT_EQ(table.LeastRecentlyActive(), d);
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), c);
  EXPECT_EQ(table.BufferedBytes(), 2 * WyrSessionTable::holdingBytes - 1 + 5000);

  table.Touch(c);  // speaks, and holds on to its bytes
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), a);
  hold(a, 10);  // gives its bytes up
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), c);
  hold(d, 300);  // a session that comes to hold bytes ranks as the latest of them
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), c);
  hold(a, 700);  // and again
  table.Remove(c);
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), d);
  table.Remove(d);
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), a);
  EXPECT_EQ(table.LeastRecentlyActive(), b);
  EXPECT_EQ(table.BufferedBytes(), WyrSessionTable::holdingBytes - 1 + 700);
  table.Remove(a);
  EXPECT_EQ(table.LeastRecentlyActiveHolding(), nullptr);
  EXPECT_EQ(table.Count(), 1u);
}

}  // namespace
