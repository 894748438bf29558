/*
 * Each kind has its own Counter under one mutex: Admit applies a per-second line count and a byte
 * bucket and counts refusals, remembering the first refused time; TakeSummary reports and clears
 * the counts once that time is summarySeconds old.
 */
#include "qelwyr/WyrLogLimiter.h"

#include <algorithm>

#include "pal/Text.h"

namespace {

constexpr const char* kindNames[WyrLogLimiter::kindCount] = {
    "User not found", "User not enabled", "Source IP Address not allowed", "EAP-TLS failed", "Datagram dropped",
    "OpenSSL error line"};

}  // namespace

bool WyrLogLimiter::Admit(Kind kind, std::int64_t now, std::size_t length) {
  const std::lock_guard lock(mutex_);
  Counter& counter = counters_[static_cast<std::size_t>(kind)];
  // A new second resets the line count; the bucket carries over.
  if (counter.second != now) {
    counter.second = now;
    counter.written = 0;
  }
  if (now > counter.filled) {
    // An empty bucket is full again after this many seconds; a longer pause adds nothing.
    constexpr std::int64_t fillSeconds = burstBytes / bytesPerSecond;
    // fillSeconds is 128; filled at 100 with 1000 bytes, a call at 110 adds 1280 to 2280. A first
    // call adds nothing: the bucket starts full.
    const std::int64_t seconds = counter.filled < 0 ? 0 : std::min(now - counter.filled, fillSeconds);
    counter.bytes = std::min(burstBytes, counter.bytes + static_cast<std::uint64_t>(seconds) * bytesPerSecond);
    counter.filled = now;
  }
  // A 100-character line costs 164 bytes.
  const std::uint64_t cost = length + lineOverhead;
  if (counter.written < linesPerSecond && counter.bytes >= cost) {
    ++counter.written;
    counter.bytes -= cost;
    return true;
  }
  ++counter.counted;
  // Set by the first refusal only, so the minute runs from it.
  if (!firstCounted_) firstCounted_ = now;
  return false;
}

std::optional<std::string> WyrLogLimiter::TakeSummary(std::int64_t now, bool evenIfRecent) {
  const std::lock_guard lock(mutex_);
  if (!firstCounted_ || (!evenIfRecent && now - *firstCounted_ < summarySeconds)) return std::nullopt;
  std::string kinds;
  for (std::size_t i = 0; i < kindCount; ++i) {
    if (counters_[i].counted == 0) continue;
    kinds += qel::format("%s%llu %s", kinds.empty() ? "" : ", ", static_cast<unsigned long long>(counters_[i].counted),
                         kindNames[i]);
    counters_[i].counted = 0;
  }
  const std::int64_t seconds = now - *firstCounted_;
  firstCounted_.reset();
  // Short enough for the message log's 200 characters with every kind in it.
  return qel::format("Log lines not written in the last %lld s: %s", static_cast<long long>(seconds), kinds.c_str());
}
