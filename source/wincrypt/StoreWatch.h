// Watches a store directory with inotify and calls back on every change of its files
// (written, moved in or out, deleted) from a thread of its own.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "pal/UniqueFd.h"

namespace qel::wincrypt {

class StoreWatch {
 public:
  // Throws std::system_error when the directory cannot be watched.
  StoreWatch(const std::string& directory, std::function<void()> onChange);
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  // Stops the thread and waits for it.
  ~StoreWatch();

 private:
  void run();

  UniqueFd inotify_;
  UniqueFd stop_;  // an eventfd: readable once the watch must end
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace qel::wincrypt
