// What the generator's parent process and its workers share (in an anonymous shared
// mapping): the phase of the run, set by the parent, and the workers' progress.
#pragma once

#include <atomic>
#include <cstdint>

namespace wyrload {

enum class Phase : int {
  live,     // the workers open their idle sessions, then wait
  warmup,   // load runs, not counted
  measure,  // load runs and is counted
  drain,    // no new conversations; the ones in flight end
};

struct SharedControl {
  std::atomic<Phase> phase{Phase::live};
  std::atomic<unsigned> liveReady{0};
  // With --count: conversations not yet started.
  std::atomic<std::int64_t> countLeft{0};
};

static_assert(std::atomic<Phase>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "the workers are processes: only lock-free atomics work across them");

}  // namespace wyrload
