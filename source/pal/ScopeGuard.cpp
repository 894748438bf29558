/*
 * Runs a stored action to completion at most once. run() marks the guard done only when the action
 * returns, and the destructor tries again, writing any exception that escapes to the standard
 * error stream.
 */
#include "pal/ScopeGuard.h"

#include <iostream>

namespace qel {

ScopeGuard::ScopeGuard(std::function<void()> action) : action_(std::move(action)) {}

ScopeGuard::~ScopeGuard() {
  try {
    run();
  } catch (const std::exception& e) {
    std::cerr << "Exception caught while destroying scope guard:\n" << e.what() << "\n" << std::flush;
  } catch (...) {
    std::cerr << "Exception caught while destroying scope guard:\n<unknown exception>\n" << std::flush;
  }
}

void ScopeGuard::run() {
  if (done_) {
    return;
  }
  try {
    action_();
    done_ = true;
  } catch (const Exception& e) {
    reportScopeGuardException(e);
  }
}

void reportScopeGuardException(const Exception& e) {
  std::cerr << "Exception caught while destroying scope guard:\n" << e.fullDescription() << "\n" << std::flush;
}

}  // namespace qel
