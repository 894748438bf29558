// The objects behind the handles that the stand-in's functions hand out. A handle is a
// number, never an address: a stale or made-up handle is found missing and refused
// (invalid handle) instead of being used.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qel::wincrypt {

template <class T>
class HandleTable {
 public:
  // tag keeps the handles of different tables apart (its high bits mark each handle).
  explicit HandleTable(std::uintptr_t tag) : next_(tag << 24) {}

  std::uintptr_t add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t handle = ++next_;
    objects_.emplace(handle, std::move(object));
    return handle;
  }
  // Null for a handle that is not (or no longer) in the table.
  std::shared_ptr<T> find(std::uintptr_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    return it != objects_.end() ? it->second : nullptr;
  }
  // The object taken out of the table, or null.
  std::shared_ptr<T> remove(std::uintptr_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) {
      return nullptr;
    }
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  mutable std::mutex mutex_;
  std::uintptr_t next_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<T>> objects_;
};

}  // namespace qel::wincrypt
