/*
 * Keeps one process-wide table, guarded by a single mutex, that counts how often each function is
 * entered, makes a function fail with an injected status for a set number of calls, and holds the
 * last text each function observed. enterFunction is the gate every API function calls first: it
 * clears the thread's error detail, and an injected fault becomes the last error and a false
 * return.
 */
#include "wincrypt/FaultTable.h"

#include "pal/WinError.h"
#include "wincrypt/ErrorDetail.h"

namespace qel::wincrypt {

FaultTable& FaultTable::instance() {
  static FaultTable table;
  return table;
}

std::optional<DWORD> FaultTable::enter(const char* function) {
  // The detail is cleared on every entry, before the lock and even when a fault fires.
  setLastErrorDetail({});
  std::lock_guard lock(mutex_);
  const std::string_view name(function);
  // Calls are counted even when an injected fault makes them fail.
  if (auto counted = calls_.find(name); counted != calls_.end()) {
    ++counted->second;
  } else {
    calls_.emplace(name, 1U);
  }
  const auto fault = faults_.find(name);
  if (fault == faults_.end()) {
    return std::nullopt;
  }
  const DWORD status = fault->second.status;
  // Each faulted call uses up one count, and the entry is removed at zero: a count of 2 fails
  // exactly two calls.
  if (--fault->second.remaining <= 0) {
    faults_.erase(fault);
  }
  return status;
}

void FaultTable::inject(const std::string& function, DWORD status, int count) {
  std::lock_guard lock(mutex_);
  // A count of zero or less removes any fault for that function.
  if (count > 0) {
    faults_[function] = Fault{status, count};
  } else {
    faults_.erase(function);
  }
}

unsigned FaultTable::calls(const std::string& function) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(function);
  return it != calls_.end() ? it->second : 0;
}

void FaultTable::observe(const std::string& function, std::string what) {
  std::lock_guard lock(mutex_);
  observed_[function] = std::move(what);
}

std::string FaultTable::observed(const std::string& function) const {
  std::lock_guard lock(mutex_);
  const auto it = observed_.find(function);
  return it != observed_.end() ? it->second : std::string();
}

void FaultTable::reset() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  calls_.clear();
  observed_.clear();
}

bool enterFunction(const char* function) {
  if (const std::optional<DWORD> status = FaultTable::instance().enter(function)) {
    setLastError(*status);
    return false;
  }
  return true;
}

// Returning 0 lets callers set the error and return FALSE in a single expression.
int failWith(DWORD code) {
  setLastError(code);
  return 0;
}

}  // namespace qel::wincrypt
