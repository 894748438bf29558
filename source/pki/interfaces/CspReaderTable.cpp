/*
 * Fills the fixed reader table: add copies each name into its own slot and points the matching
 * record at it, while watchOnly reuses the first record for one caller-owned name.
 */
#include "pki/interfaces/CspReaderTable.h"

#include <algorithm>

void CspReaderTable::add(std::string_view name) {
  if (count_ >= capacity) {
    return;
  }
  std::array<char, nameSize>& slot = names_[count_];
  // A 70-character name keeps 63 characters, with the terminator at index 63.
  const std::size_t length = std::min(name.size(), nameSize - 1);
  std::copy_n(name.data(), length, slot.data());
  slot[length] = '\0';
  SCARD_READERSTATE& record = records_[count_];
  record = SCARD_READERSTATE{};
  record.szReader = slot.data();
  record.dwCurrentState = SCARD_STATE_UNAWARE;
  record.dwEventState = 0;
  ++count_;
}

void CspReaderTable::clearRecords() {
  records_.fill(SCARD_READERSTATE{});
  count_ = 0;
}

void CspReaderTable::watchOnly(const char* reader) {
  SCARD_READERSTATE& record = records_[0];
  record.szReader = reader;
  record.dwCurrentState = SCARD_STATE_UNAWARE;
  // Records past the first keep their contents but fall outside count.
  count_ = 1;
}
