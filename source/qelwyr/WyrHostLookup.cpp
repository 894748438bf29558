/*
 * Start puts a shared Result in pending_ and gives a job holding its own reference to the runner
 * or a detached thread; the job stores the answer under the mutex and notifies. Wait and Take read
 * pending_; Take hands an ended result over once.
 */
#include "qelwyr/WyrHostLookup.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

struct WyrHostLookup::Result {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool found = false;
  QelIpAddr address;
};

namespace {

constexpr auto stopPoll = std::chrono::milliseconds(20);

}  // namespace

WyrHostLookup::WyrHostLookup() = default;

WyrHostLookup::~WyrHostLookup() = default;

void WyrHostLookup::Start(const std::string& host, const Resolver& resolver) {
  auto result = std::make_shared<Result>();
  // An earlier job keeps its own Result, so its late answer reaches nobody.
  pending_ = result;
  auto job = [result, host, resolver] {
    QelIpAddr address;
    const bool found = resolver(host, address);
    const std::lock_guard lock(result->mutex);
    result->found = found;
    result->address = address;
    result->done = true;
    result->ended.notify_all();
  };
  if (runner_) {
    runner_(std::move(job));
    return;
  }
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread: done without found, so Take reports notFound instead of pending for ever.
    const std::lock_guard lock(result->mutex);
    result->done = true;
  }
}

void WyrHostLookup::Wait(const std::function<bool()>& stop) const {
  if (!pending_) return;
  std::unique_lock lock(pending_->mutex);
  while (!pending_->done && !stop()) pending_->ended.wait_for(lock, stopPoll);
}

WyrHostLookup::State WyrHostLookup::Take(QelIpAddr& address) {
  // Held beyond the lock of its mutex.
  const std::shared_ptr<Result> result = pending_;
  if (!result) return State::idle;
  const std::lock_guard lock(result->mutex);
  if (!result->done) return State::pending;
  // Dropped so a second Take returns idle.
  pending_.reset();
  if (!result->found) return State::notFound;
  address = result->address;
  return State::found;
}
