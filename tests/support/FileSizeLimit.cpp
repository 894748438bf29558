/*
 * Ignores SIGXFSZ and lowers only the soft file-size limit, keeping the hard one; the destructor
 * restores the limit and then the handler.
 */
#include "support/FileSizeLimit.h"

namespace qel::test {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  getrlimit(RLIMIT_FSIZE, &old_);
  rlimit limit = old_;
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &old_);
  signal(SIGXFSZ, oldHandler_);
}

}  // namespace qel::test
