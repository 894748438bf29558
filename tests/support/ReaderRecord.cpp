/*
 * Keeps the pauses and card states that a reader interface reports in two process-wide vectors
 * behind one mutex, so callbacks from any thread may append while the test reads.
 */
#include "support/ReaderRecord.h"

#include <mutex>
#include <utility>

namespace qel::test::readerRecord {

namespace {

std::mutex mutex;
std::vector<long long> pauses;
std::vector<int> reported;

}  // namespace

void pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex);
  pauses.push_back(duration.count());
}

void state(QelPkiSession* /*session*/, int state) {
  std::lock_guard lock(mutex);
  reported.push_back(state);
}

std::vector<long long> takePauses() {
  std::lock_guard lock(mutex);
  // Hands back the pauses and empties the list, so each call sees only the waits since the
  // previous one; the states list keeps growing until clear.
  return std::exchange(pauses, {});
}

std::vector<int> states() {
  std::lock_guard lock(mutex);
  return reported;
}

std::optional<int> lastState() {
  std::lock_guard lock(mutex);
  return reported.empty() ? std::nullopt : std::optional<int>(reported.back());
}

void clear() {
  std::lock_guard lock(mutex);
  pauses.clear();
  reported.clear();
}

}  // namespace qel::test::readerRecord
