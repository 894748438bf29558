/*
 * Wraps a File's descriptor in a stdio stream and reads lines with getline, keeping one growing
 * buffer across calls.
 */
#include "pal/CStream.h"

#include <sys/types.h>

namespace qel::fs {

CStream::CStream(File& file, int mode) : stream_(::fdopen(file.handle(), mode == 1 ? "r" : "w")) {
  if (stream_) {
    // Ownership moves to the stream only after fdopen succeeds, so exactly one owner ever closes
    // the descriptor.
    file.release();
  }
}

bool CStream::close() {
  if (!stream_) {
    return true;
  }
  return std::fclose(stream_.release()) == 0;
}

bool CStream::readLine(std::string& line) {
  // getline may reallocate the buffer, so it is lent out raw and taken back whatever the result.
  char* buffer = lineBuffer_.release();
  const ssize_t n = ::getline(&buffer, &lineCapacity_, stream_.get());
  lineBuffer_.reset(buffer);
  if (n < 0) {
    return false;
  }
  line.assign(buffer, static_cast<std::size_t>(n));
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return true;
}

}  // namespace qel::fs
