// What the tests of the TCOS card drivers share: the TCOS commands the card simulator does
// not know, and a session on a simulated card through the real library path.
//
//   auto card = std::make_shared<SimCard>();  // files, PINs and keys of the test's card
//   addTcosCommands(*card, 0x00);
//   TcosSession session(card);                 // QelPkiInit, SimCardInterface, a session
//   session.driver<ChipCardOsNetKey>()->...
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pki/QelPkiInterface.h"
#include "pki/QelPkiSession.h"
#include "pki/chipcard/ChipCardOsTcos20.h"
#include "support/SimCard.h"
#include "support/SimCardInterface.h"

namespace qel::test {

// CREATE FILE (80/00 E0: the file id from tag 83, the size from 80 or 81, records unless
// the descriptor 82 starts 01) in the current DF, DELETE FILE (80 E4 00 00 and 00 E4 02 00
// with the file id), SET PERMANENT (80 EE), and the private-key operations without a
// security environment for the signature (2A 9E 9A: RSA key 80) and with the key of the last
// environment (ENCIPHER 2A 86 80: 00, then the PKCS#1 type 1 signature). The signing keys
// need pinReference verified.
void addTcosCommands(SimCard& card, std::uint8_t pinReference);

// The ATR pattern of the card type named so in a driver's table (empty when there is none).
Bytes cardTypeAtr(std::span<const TcosCardType> table, std::string_view name);

// How many commands with this INS the card got since its log was last cleared.
int countCommands(const SimCard& card, std::uint8_t ins);
bool isCommand(const Bytes& apdu, std::uint8_t cla, std::uint8_t ins);

class TcosSession {
 public:
  explicit TcosSession(std::shared_ptr<SimCard> card);
  ~TcosSession();
  TcosSession(const TcosSession&) = delete;
  TcosSession& operator=(const TcosSession&) = delete;

  QelPkiSession* get() const { return session_; }
  SimCardInterface& reader() const { return *static_cast<SimCardInterface*>(session_->GetInterface()); }
  template <class Driver>
  Driver* driver() const {
    return dynamic_cast<Driver*>(reader().GetCardOs());
  }
  SimCard& card() const { return *card_; }
  std::string errorText() const;
  // Certificate nr, empty when it cannot be read (result: the result of GetCert).
  Bytes cert(int nr, int capacity = 4096, int* result = nullptr) const;
  int checkPin(const std::string& pin, int* err) const;

 private:
  std::shared_ptr<SimCard> card_;
  QelPkiSession* session_ = nullptr;
};

}  // namespace qel::test
