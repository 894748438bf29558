/*
 * Maps a status word to its meaning by testing the entries in order under each entry's mask, and
 * falls back to one default entry when none matches.
 */
#include "pki/Iso7816StatusTable.h"

namespace qel::pki {

Iso7816StatusTable::Iso7816StatusTable(std::initializer_list<Entry> entries, const Entry& fallback)
    : entries_(entries), fallback_(fallback) {}

const Iso7816StatusTable& Iso7816StatusTable::pinStatus() {
  // This is a function-local static, so it is built once, on the first call, and shared by every
  // caller afterwards.
  static const Iso7816StatusTable table(
      {
          {0x63C0, 0xFFF0, errWrongPin, message::wrongPinRetriesLeft, Detail::retries},
          {0x6983, 0xFFFF, errPinLocked, message::pinLocked, Detail::none},
          {0x6985, 0xFFFF, errAccessDenied, message::accessDenied, Detail::none},
      },
      {0x0000, 0x0000, errPinFailed, message::chipcardError, Detail::statusWord});
  return table;
}

Iso7816StatusTable Iso7816StatusTable::extendedBy(std::initializer_list<Entry> entries) const {
  return extendedBy(entries, fallback_);
}

Iso7816StatusTable Iso7816StatusTable::extendedBy(std::initializer_list<Entry> entries, const Entry& fallback) const {
  Iso7816StatusTable table(entries, fallback);
  // The new entries go first and this table's own entries after them. Because find takes the first
  // match, an extension overrides any word it names.
  table.entries_.insert(table.entries_.end(), entries_.begin(), entries_.end());
  return table;
}

const Iso7816StatusTable::Entry& Iso7816StatusTable::find(int statusWord) const {
  for (const Entry& entry : entries_) {
    // Example: 0x63C2 & 0xFFF0 = 0x63C0 matches the retries entry. retriesOf(0x63C2) then gives 2.
    if ((statusWord & entry.mask) == entry.sw) {
      return entry;
    }
  }
  return fallback_;
}

int Iso7816StatusTable::retriesOf(int statusWord) { return (statusWord & 0xFFF0) == 0x63C0 ? statusWord & 0x0F : 0; }

}  // namespace qel::pki
