// The limit on the lines that forged datagrams can cause, on a clock the test moves.
#include "qelwyr/WyrLogLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace qel::test {
namespace {

using Kind = WyrLogLimiter::Kind;

constexpr std::int64_t start = 1000;
constexpr std::int64_t day = 86400;

// The count of the kind in a summary ("...: 9990 User not found, 3 Datagram dropped").
std::uint64_t countIn(const std::optional<std::string>& summary, const std::string& kindName) {
  if (!summary) return 0;
  const std::size_t name = summary->find(" " + kindName);
  if (name == std::string::npos) return 0;
  const std::size_t number = summary->find_last_of(" ", name - 1);
  return std::strtoull(summary->c_str() + number + 1, nullptr, 10);
}

// Lines of genuine failures, a few a second for a while, are all written: a client that retries
// for a minute, a burst of the longest lines, a crowd failing at once.
TEST(WyrLogLimiter, AShortBurstOfGenuineFailuresIsWrittenInFull) {
  struct Case {
    unsigned perSecond;
    std::int64_t seconds;
    std::size_t length;
  };
  const Case cases[] = {{2, 60, 100}, {10, 6, 200}, {10, 12, 40}, {10, 1, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.perSecond << " lines of " << c.length << " bytes a second for " << c.seconds
                                    << " s");
    WyrLogLimiter limiter;
    for (std::int64_t now = start; now < start + c.seconds; ++now) {
      for (unsigned i = 0; i < c.perSecond; ++i) EXPECT_TRUE(limiter.Admit(Kind::unknownUser, now, c.length));
    }
    EXPECT_EQ(limiter.TakeSummary(start + c.seconds, true), std::nullopt);
  }
}

// Under a flood that lasts a day, each kind adds no more than its rate allows (also after a
// quiet day), still shows a line every few seconds, and has every line left out counted in the summaries. Its burst is whole
// again once the flood has paused long enough, and another kind was never held back.
TEST(WyrLogLimiter, AFloodThatLastsADayAddsAtMostTheSustainedRate) {
  const std::uint64_t bound = WyrLogLimiter::bytesPerSecond * day + WyrLogLimiter::burstBytes;
  // Whatever the length of the lines, the log file's line of each (with its time stamp) costs
  // no more than the limiter charges.
  constexpr std::uint64_t fileStampAndBreak = 19;
  ASSERT_LE(fileStampAndBreak, WyrLogLimiter::lineOverhead);
  ASSERT_LE(bound, 20'000'000u) << "tens of megabytes a day at most";
  for (const std::size_t length : {std::size_t{20}, std::size_t{60}, std::size_t{200}, std::size_t{255}}) {
    SCOPED_TRACE(testing::Message() << "lines of " << length << " bytes");
    WyrLogLimiter limiter;
    // A line a day before: the quiet day since fills the bucket no more than a pause would.
    ASSERT_TRUE(limiter.Admit(Kind::unknownUser, start - day, length));
    constexpr unsigned offeredPerSecond = 12;
    std::uint64_t written = 0;
    std::uint64_t charged = 0;
    std::uint64_t counted = 0;
    std::int64_t lastWritten = start;
    std::int64_t longestGap = 0;
    for (std::int64_t now = start; now < start + day; ++now) {
      for (unsigned i = 0; i < offeredPerSecond; ++i) {
        if (!limiter.Admit(Kind::unknownUser, now, length)) continue;
        ++written;
        charged += length + WyrLogLimiter::lineOverhead;
        longestGap = std::max(longestGap, now - lastWritten);
        lastWritten = now;
      }
      if ((now - start) % 100 == 0) {
        EXPECT_TRUE(limiter.Admit(Kind::tlsFailure, now, length)) << "another kind, at " << now - start;
      }
      counted += countIn(limiter.TakeSummary(now), "User not found");
    }
    counted += countIn(limiter.TakeSummary(start + day, true), "User not found");
    EXPECT_LE(charged, bound);
    EXPECT_GE(charged, bound * 9 / 10) << "the rate is the one promised, not less";
    EXPECT_LE(longestGap, 5);
    EXPECT_EQ(written + counted, std::uint64_t{offeredPerSecond} * day);

    // A pause in which the bucket fills up, and a burst is written whole again.
    const std::int64_t resumed =
        start + day + static_cast<std::int64_t>(WyrLogLimiter::burstBytes / WyrLogLimiter::bytesPerSecond);
    const std::uint64_t burst = WyrLogLimiter::burstBytes / (length + WyrLogLimiter::lineOverhead);
    for (std::uint64_t i = 0; i < burst; ++i) {
      ASSERT_TRUE(limiter.Admit(Kind::unknownUser, resumed + static_cast<std::int64_t>(i / 10), length)) << i;
    }
  }
}

}  // namespace
}  // namespace qel::test
