// The readers that the certificate-store interface's smart-card mode watches: up to 20
// names of at most 63 characters, each with the PC/SC reader-state record that asks about
// it (current state "unaware", so that a status query answers at once).
#pragma once

#include <winscard.h>

#include <array>
#include <cstddef>
#include <string_view>

class CspReaderTable {
 public:
  static constexpr std::size_t capacity = 20;
  static constexpr std::size_t nameSize = 64;  // with the terminator

  // Appends a reader (its name cut to 63 characters); with the table full nothing happens.
  void add(std::string_view name);
  // No readers; the records keep what they held.
  void empty() { count_ = 0; }
  // Every record back to its initial state, no readers.
  void clearRecords();
  // Only this reader is watched (the first record asks about it); the name must outlive the
  // next query.
  void watchOnly(const char* reader);

  SCARD_READERSTATE* records() { return records_.data(); }
  DWORD count() const { return count_; }
  bool isEmpty() const { return count_ == 0; }
  const SCARD_READERSTATE& record(std::size_t index) const { return records_[index]; }

 private:
  std::array<std::array<char, nameSize>, capacity> names_{};
  std::array<SCARD_READERSTATE, capacity> records_{};
  DWORD count_ = 0;
};
