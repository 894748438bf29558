// A token interface whose card is a SimCard in this process: card drivers under test reach
// the card model through the real session path (interface lock, driver detection by ATR,
// error texts, log) without a reader and without waits.
//
//   auto card = TestCardOs::makeCard(...);              // or a SimCard of the test's own
//   SimCardInterface::insert("card 1", card);
//   QelPkiInit(0, 0, nullptr);                          // the card drivers
//   SimCardInterface::registerInterface();
//   QelPkiSession* session = QelPkiOpenSession(SimCardInterface::mediaType, "card 1", 0, 0, callback, &err);
//
// Like the PC/SC interface it counts nested PcScConnect calls and, at the last
// PcScDisconnect, resets the card when a PIN was verified (unless DisableChipCardReset).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pki/QelPkiInterface.h"
#include "support/SimCard.h"

namespace qel::test {

class SimCardInterface : public QelPkiInterface {
 public:
  static constexpr int registrationId = 99;
  static constexpr int mediaType = 99;

  // Registers the interface with the running library (direct mode, registrationId).
  static void registerInterface();
  // The card that Init(name) takes, process-wide; a null card forgets the name.
  static void insert(const std::string& name, std::shared_ptr<SimCard> card);

  SimCardInterface();
  ~SimCardInterface() override;

  // Takes the card inserted under name (err 31 when there is none) and detects its driver.
  int Init(const char* name, int p2, int p3, int* err) override;
  int SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response, int* responseLength) override;
  int PcScConnect() override;
  int PcScDisconnect() override;
  int ResetCard(std::uint8_t* atr, int* atrLength) override;

  // The card is pulled: the driver goes and the state callback gets 0.
  void pullCard();
  // The card is put back: its driver is detected again and the state callback gets 1.
  void pushCard();
  int connectionDepth() const { return connections_; }
  SimCard* card() const { return card_.get(); }

 private:
  void reportChange(int before, int present);

  std::shared_ptr<SimCard> card_;
  int connections_ = 0;
};

}  // namespace qel::test
