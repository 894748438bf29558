// Work that a thread runs.
#pragma once

namespace qel::thread {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void run() = 0;
};

}  // namespace qel::thread
