// The card states that the state callbacks of a test's sessions heard, in order: hand
// StateLog::record to a session or interface as its state callback.
#pragma once

#include <mutex>
#include <vector>

class QelPkiSession;

namespace qel::test {

class StateLog {
 public:
  static void record(QelPkiSession* /*session*/, int state) {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
  }
  static std::vector<int> heard() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  static void clear() {
    std::lock_guard lock(mutex_);
    states_.clear();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<int> states_;
};

}  // namespace qel::test
