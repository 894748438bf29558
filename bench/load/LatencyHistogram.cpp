#include "load/LatencyHistogram.h"

#include <algorithm>
#include <cmath>

namespace wyrload {

namespace {

// Below 32 µs every microsecond has its bucket; above, each power of two has 16.
constexpr std::uint64_t exactBelow = 32;
constexpr int halfSpan = 16;

}  // namespace

int LatencyHistogram::IndexOf(std::uint64_t micros) {
  if (micros < exactBelow) return static_cast<int>(micros);
  const int msb = 63 - __builtin_clzll(micros);
  const int shift = msb - 4;
  const int index = shift * halfSpan + static_cast<int>(micros >> shift);
  return std::min(index, bucketCount - 1);
}

std::uint64_t LatencyHistogram::LowerBound(int index) {
  if (index < static_cast<int>(exactBelow)) return static_cast<std::uint64_t>(index);
  const int shift = index / halfSpan - 1;
  return static_cast<std::uint64_t>(index - shift * halfSpan) << shift;
}

void LatencyHistogram::Record(std::uint64_t micros) {
  ++buckets_[static_cast<std::size_t>(IndexOf(micros))];
  ++count_;
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

double LatencyHistogram::PercentileMs(double q) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (int i = 0; i < bucketCount; ++i) {
    seen += buckets_[static_cast<std::size_t>(i)];
    if (seen >= std::max<std::uint64_t>(rank, 1)) {
      const double low = static_cast<double>(LowerBound(i));
      const double high = i + 1 < bucketCount ? static_cast<double>(LowerBound(i + 1)) : low;
      return (low + high) / 2 / 1000;
    }
  }
  return static_cast<double>(LowerBound(bucketCount - 1)) / 1000;
}

}  // namespace wyrload
