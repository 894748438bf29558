#include "mivera/AllocationAccount.h"

namespace qel::mivera {

void AllocationAccount::Record::give(std::size_t bytes) {
  // Whoever takes the count to 0 is the last user: every earlier change is visible to it.
  if (held_.fetch_sub(bytes, std::memory_order_acq_rel) == bytes) delete this;
}

AllocationAccount::Scope::Scope(const AllocationAccount& account) : previous_(current_) {
  current_ = account.record_;
}

AllocationAccount::Scope::~Scope() { current_ = previous_; }

AllocationAccount::AllocationAccount() : record_(new Record) {}

AllocationAccount::~AllocationAccount() {
  if (record_->held_.fetch_sub(Record::ownerHold, std::memory_order_acq_rel) == Record::ownerHold) delete record_;
}

std::size_t AllocationAccount::bytes() const {
  return static_cast<std::size_t>(record_->held_.load(std::memory_order_relaxed) & ~Record::ownerHold);
}

void AllocationAccount::setLimit(std::size_t bytes) { record_->limit_.store(bytes, std::memory_order_relaxed); }

}  // namespace qel::mivera
