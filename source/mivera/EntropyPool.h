// A source of entropy for the random generator.
#pragma once

#include <cstddef>

namespace qel::mivera {

class EntropyPool {
 public:
  virtual ~EntropyPool() = default;

  // Fills up to len bytes of buf; the number of bytes delivered (len when all came).
  virtual std::size_t read(void* buf, std::size_t len) = 0;
};

}  // namespace qel::mivera
