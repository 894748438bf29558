#include "qelwyr/WyrLogLimiter.h"

#include "pal/Text.h"

namespace {

constexpr const char* kindNames[WyrLogLimiter::kindCount] = {"User not found", "User not enabled",
                                                            "Source IP Address not allowed", "EAP-TLS failed",
                                                            "Datagram dropped"};

}  // namespace

bool WyrLogLimiter::Admit(Kind kind, std::int64_t now) {
  const std::lock_guard lock(mutex_);
  Counter& counter = counters_[static_cast<std::size_t>(kind)];
  if (counter.second != now) {
    counter.second = now;
    counter.written = 0;
  }
  if (counter.written < linesPerSecond) {
    ++counter.written;
    return true;
  }
  ++counter.counted;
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
  return qel::format("Log lines not written in the last %lld s (more than %u of a kind a second): %s",
                     static_cast<long long>(seconds), linesPerSecond, kinds.c_str());
}
