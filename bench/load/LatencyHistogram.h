// Conversation times in microseconds, kept in buckets of about 6 % width (16 per power of
// two), so that a worker records millions of them in a fixed, mergeable array.
#pragma once

#include <array>
#include <cstdint>

namespace wyrload {

class LatencyHistogram {
 public:
  static constexpr int bucketCount = 16 * 40;

  void Record(std::uint64_t micros);
  void Merge(const LatencyHistogram& other);
  std::uint64_t Count() const { return count_; }
  // The time below which the fraction q (0 to 1) of the recorded times lie, in
  // milliseconds (the middle of its bucket); 0 when nothing was recorded.
  double PercentileMs(double q) const;

 private:
  static int IndexOf(std::uint64_t micros);
  static std::uint64_t LowerBound(int index);

  std::array<std::uint64_t, bucketCount> buckets_{};
  std::uint64_t count_ = 0;
};

}  // namespace wyrload
