// Watches a store directory with inotify and calls back on every change of its files
// (written, moved in or out, deleted, their mode or owner changed) from a thread of its own.
// It follows more directories the same way (the key directories of the store's
// certificates and the directories above them): one that is not there yet is waited for in the nearest directory above it
// that is, so that its making counts as a change and its files are watched from then on.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pal/UniqueFd.h"

namespace qel::wincrypt {

class StoreWatch {
 public:
  // Throws std::system_error when the directory cannot be watched (the followed ones are
  // watched as far as they can be).
  StoreWatch(const std::string& directory, std::vector<std::string> followed, std::function<void()> onChange);
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;
  // Stops the thread and waits for it.
  ~StoreWatch();

 private:
  void run();
  // Watches each followed directory, or the nearest directory above it that exists.
  void watchFollowed();

  UniqueFd inotify_;
  UniqueFd stop_;  // an eventfd: readable once the watch must end
  std::vector<std::string> followed_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace qel::wincrypt
