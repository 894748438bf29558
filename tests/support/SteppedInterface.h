// A reader interface whose status thread takes its next turn when the test says so, and
// whose watchdog reads a clock of the test's; the interface's fixed waits are recorded
// through the pause function it is made with.
//
//   Stepped<PcScInterface> reader(recordPause);
//   reader.Init("Reader A", 0, 0, nullptr);
//   ASSERT_TRUE(reader.firstCheckDone());   // the thread's first state check
//   ... change the card ...
//   ASSERT_TRUE(reader.checkOnce());        // one more
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "pki/QelPkiInterface.h"

namespace qel::test {

template <class Interface>
class Stepped : public Interface {
 public:
  template <class... Args>
  explicit Stepped(Args&&... args) : Interface(std::forward<Args>(args)...) {}
  // The threads end before anything of the test's goes: a card the test made outlives
  // every state check.
  ~Stepped() override { this->StopThreads(); }

  // One more state check by the status thread; false when it did not come.
  bool checkOnce() {
    int seen = 0;
    {
      std::lock_guard lock(turnMutex_);
      seen = turns_;
      ++steps_;
    }
    turnWake_.notify_all();
    std::unique_lock lock(turnMutex_);
    return turnWake_.wait_for(lock, std::chrono::seconds(10), [&] { return turns_ > seen; });
  }
  // The status thread's first state check, made at once when it starts.
  bool firstCheckDone() {
    std::unique_lock lock(turnMutex_);
    return turnWake_.wait_for(lock, std::chrono::seconds(10), [&] { return turns_ > 0; });
  }
  // A state check as the status thread makes it, on the caller's thread.
  void checkNow() {
    const QelPkiInterface::InterfaceGuard lock(*this);
    this->CheckState();
  }

  std::atomic<std::int64_t> clock{1'000'000};

 protected:
  using ThreadKind = QelPkiInterface::ThreadKind;

  void WaitTurn(ThreadKind kind, std::chrono::milliseconds period) override {
    if (kind == ThreadKind::watchdog) {
      Interface::WaitTurn(kind, period);
      return;
    }
    std::unique_lock lock(turnMutex_);
    ++turns_;
    turnWake_.notify_all();
    // The stop request comes through the base, which does not know this wake-up.
    while (steps_ == 0 && this->GetThreadState(kind) != QelPkiInterface::threadStopRequested) {
      turnWake_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (steps_ > 0) {
      --steps_;
    }
  }
  std::int64_t TickCount() const override { return clock; }

 private:
  std::mutex turnMutex_;
  std::condition_variable turnWake_;
  int turns_ = 0;
  int steps_ = 0;
};

}  // namespace qel::test
