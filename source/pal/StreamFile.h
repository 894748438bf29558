// A File that is read and written as a byte stream.
#pragma once

#include "pal/File.h"
#include "pal/IInOut.h"

namespace qel::fs {

class StreamFile : public File, public IInOut {
 public:
  using File::File;

  // 0 at the end of the data, also when the writer of a pipe has gone; other failures
  // raise OsError.
  std::size_t read(void* buffer, std::size_t count) override;
  std::size_t write(const void* buffer, std::size_t count) override;
  // fsync; false for descriptors that cannot be synchronised (pipes, terminals).
  bool flush() override;
};

}  // namespace qel::fs
