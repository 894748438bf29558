// The operating system's entropy: the kernel's random generator through getrandom(2).
#pragma once

#include "mivera/EntropyPool.h"

namespace qel::mivera {

class EntropyPoolOS : public EntropyPool {
 public:
  // All len bytes, or 0 with one line on the standard error stream when the kernel fails.
  std::size_t read(void* buf, std::size_t len) override;
};

}  // namespace qel::mivera
