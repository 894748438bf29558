/*
 * Fills the buffer from getrandom, looping because one call may return fewer bytes than asked. An
 * interrupted call is retried, and any other error gives 0.
 */
#include "mivera/EntropyPoolOS.h"

#include <sys/random.h>

#include <cerrno>
#include <iostream>

namespace qel::mivera {

std::size_t EntropyPoolOS::read(void* buf, std::size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = getrandom(out + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::cerr << "*KVT*: getrandom(): FAILED\n" << std::flush;
      return 0;
    }
    done += static_cast<std::size_t>(got);
  }
  return len;
}

}  // namespace qel::mivera
