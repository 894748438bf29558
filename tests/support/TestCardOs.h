// A small card-OS driver for the reader-interface tests, and a simulated card it accepts.
//
// Like the real drivers it talks to the card between PcScConnect and PcScDisconnect:
// OpenCard selects its application, CheckPin verifies PIN 01 (a right PIN sets the
// interface's PIN-verified flag, so the reader resets the card when it lets go),
// ReadSerialNr reads the 10 bytes of EF 2F02. The driver of the T=0 card sets the T=0 flag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pki/ChipCardOs.h"
#include "support/SimCard.h"

class QelPkiManager;

namespace qel::test {

class TestCardOs : public ChipCardOs {
 public:
  static const Bytes atrT1;  // offers T=1 only
  static const Bytes atrT0;  // offers T=0 only
  static const Bytes aid;
  static constexpr std::uint8_t pinReference = 0x01;
  static constexpr const char* name = "Test Card";

  // Registers the driver for both ATRs.
  static void registerWith(QelPkiManager& manager);
  // Registers the driver, with or without its T=0 flag, for cards with this ATR.
  static void registerFor(QelPkiManager& manager, const Bytes& atr, bool t0);
  // A card the driver opens: the ATR, the application, EF 2F02 holding serial (10
  // characters) and PIN 01 with the value pin.
  static std::shared_ptr<SimCard> makeCard(const std::string& serial, const std::string& pin = "1234",
                                           bool t0 = false);

  explicit TestCardOs(bool t0);

  int OpenCard() override;
  // err 11 for a wrong PIN, 12 for a blocked one.
  int CheckPin(int certNr, const char* pin, int* err) override;
  int ReadSerialNr(std::uint8_t* buffer) override;

  static constexpr int serialLength = 10;
};

}  // namespace qel::test
