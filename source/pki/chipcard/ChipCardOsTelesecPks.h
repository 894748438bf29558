// The driver of Telesec PKS cards: a NetKey card whose application lies in DF 01 below its
// own application id, with the PIN under reference 81 and certificates up to 2048 bytes.
#pragma once

#include <cstdint>
#include <span>

#include "pki/chipcard/ChipCardOsNetKey.h"

class ChipCardOsTelesecPks : public ChipCardOsNetKey {
 public:
  static constexpr std::uint8_t applicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x66};
  static constexpr std::uint8_t pinReference = 0x81;
  // The Telesec PKS cards by ATR, in registration order (card detection tries the last
  // registered pattern first): the TCOS 2 generations V1 to V3.
  static const std::span<const TcosCardType> cardTypes;

  ChipCardOsTelesecPks();
  ~ChipCardOsTelesecPks() override;

  int SelectApplication() override;
  // VERIFY of PIN 81 in the application; a refused PIN leaves the kept one as it is.
  int VerifyPin(int certNr, const char* pin, int* err) override;
};

ChipCardOs* CreateTelesecPksOs(const std::uint8_t* atr, int atrLength);
