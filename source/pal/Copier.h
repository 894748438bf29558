// Copies the bytes of one file into another, by name or through open files (whose
// descriptors are borrowed, never closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pal/SecurityAttributes.h"
#include "pal/StreamFile.h"

namespace qel::fs {

class Copier {
 public:
  Copier() = default;
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;
  ~Copier();

  // The caller's buffer (not owned) for every later copy; both zero for the copier's own.
  // A pointer without size (or a size without pointer) raises UsageError.
  void setBuffer(void* buffer, std::size_t size);
  // Size of the copier's own buffer (512 bytes unless set before the first copy).
  void setBufferSize(std::size_t size);
  // MoveFlags; replaceExisting lets a destination opened by name be replaced.
  void setFlag(unsigned mask, bool on);
  void setFlags(unsigned flags) { flags_ = flags; }
  unsigned flags() const { return flags_; }
  // Access rules of a destination created by name.
  void setDestinationAttributes(const SecurityAttributes& attributes) { destinationAttributes_ = attributes; }
  // Permission bits given to a destination created by name before anything is written.
  void setDestinationMode(unsigned mode) { destinationMode_ = mode; }

  void copyFile(const std::string& sourceName, const std::string& destinationName);
  // From the start of source; destination is cut to the copied length.
  void copy(File& source, File& destination);
  void copy(File& source, const std::string& destinationName);
  void copy(const std::string& sourceName, File& destination);
  // Closes what the copier opened and forgets what it borrowed; the destination is
  // handled even when the source fails, and the first failure passes on.
  void close();

  // Whether the last copy created (or replaced) its destination by name.
  bool createdDestination() const { return createdDestination_; }

 private:
  void openSource(const std::string& name);
  void openDestination(const std::string& name);
  void borrowSource(File& file);
  void borrowDestination(File& file);
  // With the source in place: opens the destination by name and copies (closing quietly
  // when the open fails).
  void copyToNamed(const std::string& destinationName);
  // Runs the copy loop, then closes; closes quietly when the loop raises.
  void runAndClose();
  // close() on a path that already fails: the first failure is the one to report.
  void closeQuietly() noexcept;
  void copyLoop();

  StreamFile source_;
  StreamFile destination_;
  bool sourceBorrowed_ = false;
  bool destinationBorrowed_ = false;
  bool createdDestination_ = false;
  unsigned flags_ = 0;
  void* userBuffer_ = nullptr;
  std::vector<std::uint8_t> ownBuffer_;
  std::size_t bufferSize_ = 0;
  std::optional<SecurityAttributes> destinationAttributes_;
  std::optional<unsigned> destinationMode_;
};

}  // namespace qel::fs
