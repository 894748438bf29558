// Runs a release action once, at the end of a scope or earlier through run().
#pragma once

#include <functional>

#include "pal/Exception.h"

namespace qel {

class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> action);
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  // Runs the action if it has not completed; never lets an exception leave.
  ~ScopeGuard();

  // Runs the action unless it has completed. A qel::Exception from the action is reported
  // on the standard error stream and swallowed; the guard then stays not done.
  void run();
  bool done() const { return done_; }

 private:
  bool done_ = false;
  std::function<void()> action_;
};

// Writes "Exception caught while destroying scope guard:" and the full description to the
// standard error stream.
void reportScopeGuardException(const Exception& e);

}  // namespace qel
