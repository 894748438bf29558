/*
 * Copies bytes from a source to a destination, each either opened here by name or borrowed from a
 * caller's File by attaching its descriptor. Every public copy first puts the source in place,
 * then the destination, then runs copyLoop and closes. Any failure after the source is in place
 * goes through closeQuietly, so both ends are closed or released and the first error is the one
 * that propagates. The borrowed flags decide between release and close, here and in the
 * destructor. Buffer settings persist across copies; the copier's own buffer is allocated lazily
 * on the first copy.
 */
#include "pal/Copier.h"

#include <sys/stat.h>

#include "pal/FileSystem.h"
#include "pal/OsError.h"

namespace qel::fs {
namespace {
constexpr std::size_t defaultBufferSize = 512;
}

Copier::~Copier() {
  // Never close what belongs to the caller.
  if (sourceBorrowed_) {
    source_.release();
  }
  if (destinationBorrowed_) {
    destination_.release();
  }
}

void Copier::setBuffer(void* buffer, std::size_t size) {
  // The pointer and size must be null and zero together, or both set. (nullptr, 0) returns the
  // copier to its own buffer, while (p, 0) raises.
  if ((buffer == nullptr) != (size == 0)) {
    throw UsageError("bad buffer passed to Copier instance");
  }
  // The copier's own memory is dropped so that copyLoop uses the caller's buffer. After (nullptr,
  // 0) it allocates again, at 512 bytes since bufferSize_ is then zero.
  ownBuffer_.clear();
  ownBuffer_.shrink_to_fit();
  userBuffer_ = buffer;
  bufferSize_ = size;
}

void Copier::setBufferSize(std::size_t size) {
  // This only takes effect while no buffer exists; after the first copy has allocated ownBuffer_,
  // later calls change nothing.
  if (userBuffer_ == nullptr && ownBuffer_.empty()) {
    ownBuffer_.resize(size);
    bufferSize_ = size;
  }
}

void Copier::setFlag(unsigned mask, bool on) {
  if (on) {
    flags_ |= mask;
  } else {
    flags_ &= ~mask;
  }
}

void Copier::copyFile(const std::string& sourceName, const std::string& destinationName) {
  openSource(sourceName);
  copyToNamed(destinationName);
}

void Copier::copy(File& source, File& destination) {
  borrowSource(source);
  borrowDestination(destination);
  runAndClose();
}

void Copier::copy(File& source, const std::string& destinationName) {
  borrowSource(source);
  copyToNamed(destinationName);
}

void Copier::copy(const std::string& sourceName, File& destination) {
  openSource(sourceName);
  borrowDestination(destination);
  runAndClose();
}

void Copier::close() {
  // A borrowed end is only forgotten, and its flag is cleared, so the next copy starts with no
  // borrowed ends.
  auto closeOne = [](StreamFile& file, bool& borrowed) {
    if (borrowed) {
      file.release();
      borrowed = false;
    } else {
      file.close();
    }
  };
  // If the source fails to close, the destination is still handled and its own failure is
  // swallowed, so the source's error is rethrown.
  try {
    closeOne(source_, sourceBorrowed_);
  } catch (...) {
    try {
      closeOne(destination_, destinationBorrowed_);
    } catch (...) {
    }
    throw;
  }
  closeOne(destination_, destinationBorrowed_);
}

void Copier::openSource(const std::string& name) {
  // The flag is cleared before the open, so a copy that fails early never reports the previous
  // copy's destination.
  createdDestination_ = false;
  source_.open(name, OpenMode::read);
}

void Copier::openDestination(const std::string& name) {
  createdDestination_ = false;
  // Without replaceExisting the destination is opened with createNew, so an existing file makes
  // the open fail instead of being overwritten.
  const unsigned creation = (flags_ & replaceExisting) != 0 ? createAlways : createNew;
  destination_.open(name, OpenMode::write, creation,
                    destinationAttributes_ ? &*destinationAttributes_ : nullptr);
  // This is set before the fchmod, so a failed mode change still reports the destination as
  // created.
  createdDestination_ = true;
  if (destinationMode_ && ::fchmod(destination_.handle(), static_cast<mode_t>(*destinationMode_)) != 0) {
    raiseErrno();
  }
}

void Copier::borrowSource(File& file) {
  createdDestination_ = false;
  source_.attach(file.handle());
  sourceBorrowed_ = true;
  // The copy starts at offset zero whatever the caller's file position was.
  source_.seek(0, seekBegin);
}

void Copier::borrowDestination(File& file) {
  destination_.attach(file.handle());
  destinationBorrowed_ = true;
  destination_.seek(0, seekBegin);
  // The destination is truncated so no old bytes remain past the copied length: a 100-byte
  // destination with a 40-byte source ends up 40 bytes long.
  destination_.resize(0);
}

void Copier::copyToNamed(const std::string& destinationName) {
  try {
    openDestination(destinationName);
  } catch (...) {
    // The source is already open or borrowed at this point, so it is closed or released here
    // before the open's error propagates.
    closeQuietly();
    throw;
  }
  runAndClose();
}

void Copier::runAndClose() {
  try {
    copyLoop();
  } catch (...) {
    closeQuietly();
    throw;
  }
  close();
}

void Copier::closeQuietly() noexcept {
  try {
    close();
  } catch (...) {
  }
}

void Copier::copyLoop() {
  // Lazy allocation uses bufferSize_ if set, otherwise 512.
  if (userBuffer_ == nullptr && ownBuffer_.empty()) {
    setBufferSize(bufferSize_ != 0 ? bufferSize_ : defaultBufferSize);
  }
  auto* buffer = static_cast<std::uint8_t*>(userBuffer_ != nullptr ? userBuffer_ : ownBuffer_.data());
  if (buffer == nullptr || bufferSize_ == 0) {
    throw UsageError("bad buffer passed to Copier instance");
  }
  // A read of zero bytes ends the copy.
  for (std::size_t n = source_.read(buffer, bufferSize_); n > 0; n = source_.read(buffer, bufferSize_)) {
    // A write may take fewer bytes than offered, so the rest of the chunk is written from the
    // offset reached.
    for (std::size_t written = 0; written < n;) {
      written += destination_.write(buffer + written, n - written);
    }
  }
}

}  // namespace qel::fs
