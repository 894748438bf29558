/*
 * Chooses a PKCS#15 card driver from a card's answer-to-reset (ATR). CreatePkcs15Os walks
 * Pkcs15CardTable in order and takes the first row whose byte pattern begins the ATR. makeDriver
 * turns that row's variant into a driver object, which is then given the row's variant, T=0 flag
 * and info102 value. The caller owns the returned pointer.
 */
#include "pki/chipcard/Pkcs15CardTable.h"

#include <algorithm>
#include <memory>

#include "pki/chipcard/ChipCardOsPkcs15Atos.h"
#include "pki/chipcard/ChipCardOsPkcs15BMLVS.h"
#include "pki/chipcard/ChipCardOsPkcs15GD.h"

namespace {

// Each pattern is compared only as a prefix of the card's ATR, so a card may send more bytes than
// the pattern holds.
constexpr std::uint8_t smartCafe60[] = {0x3B, 0xFE, 0x18, 0x00, 0x00, 0x80, 0x31, 0xFE, 0x45, 0x53, 0x43, 0x45,
                                        0x36, 0x30, 0x2D, 0x43, 0x44, 0x30, 0x38, 0x31, 0x2D, 0x6E, 0x46, 0xA9};
constexpr std::uint8_t smartCafe50[] = {0x3B, 0x79, 0x18, 0x00, 0x00, 0x53, 0x46,
                                        0x2D, 0x34, 0x43, 0x43, 0x2D, 0x30, 0x31};
constexpr std::uint8_t atos44[] = {0x3B, 0xD2, 0x18, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x0D, 0x51};
constexpr std::uint8_t atos50[] = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};
constexpr std::uint8_t atos53[] = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03, 0x16};
constexpr std::uint8_t bmlvs[] = {0x3B, 0xF8, 0x18, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45,
                                  0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31, 0x43};

// Gives the element count of a byte array as an int, matching Pkcs15CardType::atrLength, so each
// row's length follows its array at compile time.
template <std::size_t n>
constexpr int lengthOf(const std::uint8_t (&)[n]) {
  return static_cast<int>(n);
}

// Variants 1 and 2 get the GD driver, 3 to 6 the Atos driver and 7 the BMLVS driver; any other
// variant gives null.
std::unique_ptr<ChipCardOsPkcs15> makeDriver(unsigned variant) {
  switch (variant) {
    case 1:
    case 2:
      return std::make_unique<ChipCardOsPkcs15GD>();
    case 3:
    case 4:
    case 5:
    case 6:
      return std::make_unique<ChipCardOsPkcs15Atos>();
    case 7:
      return std::make_unique<ChipCardOsPkcs15BMLVS>();
    default:
      return nullptr;
  }
}

}  // namespace

// Rows are tried top to bottom, so an earlier row whose pattern is a prefix of a later row's
// pattern would win; the null-named row stops the walk.
const Pkcs15CardType Pkcs15CardTable[] = {
    {"G&D SmardCafe 6.0", smartCafe60, lengthOf(smartCafe60), 1, 0, 0},
    {"G&D SmardCafe 5.0", smartCafe50, lengthOf(smartCafe50), 2, 1, 0},
    {"Atos 4.4", atos44, lengthOf(atos44), 3, 0, 0},
    {"Atos 5.0/PkiBW", atos50, lengthOf(atos50), 5, 0, 1},
    {"Atos 5.3", atos53, lengthOf(atos53), 6, 0, 1},
    {"BMLVS", bmlvs, lengthOf(bmlvs), 7, 0, 1},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// A null ATR matches no row.
ChipCardOs* CreatePkcs15Os(const std::uint8_t* atr, int atrLength) {
  if (atr == nullptr) {
    return nullptr;
  }
  for (const Pkcs15CardType* row = Pkcs15CardTable; row->name != nullptr; ++row) {
    // The length check keeps std::equal inside the caller's atrLength bytes; for example, a
    // 10-byte ATR skips atos50 (11 bytes) without reading past its end.
    if (row->atrLength <= atrLength && std::equal(row->atr, row->atr + row->atrLength, atr)) {
      // When makeDriver knows no driver for the variant, the matched row still ends the search and
      // null is returned, without trying later rows.
      std::unique_ptr<ChipCardOsPkcs15> driver = makeDriver(row->variant);
      if (driver != nullptr) {
        driver->SetCardType(row->variant, row->t0, row->info102);
      }
      // release hands ownership to the caller; the unique_ptr only covers the SetCardType step.
      return driver.release();
    }
  }
  return nullptr;
}
