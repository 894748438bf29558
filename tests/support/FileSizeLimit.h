// Lets the file writes of the process fail beyond a number of bytes while it lives (the file
// size limit, with SIGXFSZ ignored so that the write reports EFBIG), also for root, whom
// file modes do not stop.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace qel::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit();

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

}  // namespace qel::test
