// What the status word of a refused command means to the caller: the err code (PkiErrors.h)
// and the session message, in one table per card family.
//
// pinStatus() is the interindustry reading of a refused PIN (63 Cx: x tries left; 69 83:
// blocked; 69 85: conditions of use not satisfied; anything else: a card error naming the
// status word). A family that reads some words otherwise extends it with entries of its own,
// tried first, and may give another meaning to the rest:
//
//   const Iso7816StatusTable table = Iso7816StatusTable::pinStatus().extendedBy({{0x6985, 0xFFFF, ...}});
//   const Iso7816StatusTable::Entry& meaning = table.find(0x63C2);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "pki/PkiMessages.h"

namespace qel::pki {

class Iso7816StatusTable {
 public:
  // What the message text takes after its prefix.
  enum class Detail {
    none,
    retries,     // the tries left (a long): the low nibble of 63 Cx
    statusWord,  // the status word (a long)
  };
  struct Entry {
    std::uint16_t sw;
    std::uint16_t mask;  // the bits compared: FFFF one status word, FFF0 the 63 Cx family
    int err;
    PkiMessage message;
    Detail detail;
  };

  // entries in the order they are tried; fallback for every other status word.
  Iso7816StatusTable(std::initializer_list<Entry> entries, const Entry& fallback);

  static const Iso7816StatusTable& pinStatus();
  // This table with entries tried before its own, and fallback in place of its own where
  // given.
  Iso7816StatusTable extendedBy(std::initializer_list<Entry> entries) const;
  Iso7816StatusTable extendedBy(std::initializer_list<Entry> entries, const Entry& fallback) const;

  const Entry& find(int statusWord) const;
  // The tries a 63 Cx status word leaves (x); 0 for other words.
  static int retriesOf(int statusWord);

 private:
  std::vector<Entry> entries_;
  Entry fallback_;
};

}  // namespace qel::pki
