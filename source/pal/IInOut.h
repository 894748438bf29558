// Byte-stream interfaces that the file objects offer to readers and writers.
#pragma once

#include <cstddef>

namespace qel {

class IInput {
 public:
  // Bytes read, 0 at the end of the data.
  virtual std::size_t read(void* buffer, std::size_t count) = 0;

 protected:
  ~IInput() = default;
};

class IOutput {
 public:
  // Bytes written; may be fewer than count.
  virtual std::size_t write(const void* buffer, std::size_t count) = 0;
  // True when the data reached the device; false where flushing has no meaning.
  virtual bool flush() { return false; }

 protected:
  ~IOutput() = default;
};

class IInOut : public IInput, public IOutput {
 protected:
  ~IInOut() = default;
};

}  // namespace qel
