// The PKCS#15 cards this library drives, by ATR, and the factory that makes their driver.
#pragma once

#include <cstdint>

class ChipCardOs;

struct Pkcs15CardType {
  const char* name;  // null ends the table
  const std::uint8_t* atr;
  int atrLength;  // the pattern is compared with the first atrLength bytes of the ATR
  unsigned variant;
  int t0;  // the card speaks T=0 only
  int info102;  // answered by GetInfo type 102
};

// Registration order; the end row has a null name.
extern const Pkcs15CardType Pkcs15CardTable[];

// The driver of the first row whose pattern starts the ATR, with the row's variant, T=0
// flag and info102 (ChipCardOsPkcs15GD, ...Atos or ...BMLVS); null when no row matches.
ChipCardOs* CreatePkcs15Os(const std::uint8_t* atr, int atrLength);
