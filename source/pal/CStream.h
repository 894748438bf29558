// A C stdio stream over a File's descriptor, for line-oriented reading and writing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pal/File.h"
#include "pal/UniqueCHandle.h"

namespace qel::fs {

class CStream {
 public:
  // mode 1 opens for reading ("r"), any other for writing ("w"). On success the stream
  // owns the descriptor and the File is left closed; on failure get() is null and the
  // File keeps it.
  CStream(File& file, int mode);

  std::FILE* get() const { return stream_.get(); }
  explicit operator bool() const { return stream_ != nullptr; }
  // Flushes and closes; false when that fails (errno tells why).
  bool close();

  // The next line without its line feed; false at the end of the data or on a read error
  // (failed() tells which). A last line without line feed is still delivered.
  bool readLine(std::string& line);
  bool failed() const { return stream_ && std::ferror(stream_.get()) != 0; }

 private:
  UniqueStream stream_;
  UniqueMalloc<char> lineBuffer_;
  std::size_t lineCapacity_ = 0;
};

}  // namespace qel::fs
