/*
 * Probes the section from a new thread with try_lock, releasing it at once and joining before
 * returning.
 */
#include "support/LockProbe.h"

#include <thread>

namespace qel::test {

bool takenByAnotherThread(CriticalSection& section) {
  bool taken = false;
  std::thread([&] {
    taken = section.native().try_lock();
    if (taken) {
      section.native().unlock();
    }
  }).join();
  return taken;
}

}  // namespace qel::test
