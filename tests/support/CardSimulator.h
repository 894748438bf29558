// A chip-card reader for tests: a token interface whose card answers APDUs from a script
// (exact bytes in, exact bytes out). For a card that behaves like one, see SimCard.
//
//   const auto card = MakeQelPkiInterface<CardSimulator>();
//   card->setAtr("3b ff 18 00");
//   card->expect("00 a4 04 0c 02 3f 00", "90 00");   // this command, this answer
//   card->expect("", "6a 82");                       // any command
//   driver.SetInterface(card.get());
//   ... driver.SendIsoCmd(16) ...
//   EXPECT_TRUE(card->scriptDone());
//
// A command that differs from the scripted one, or one beyond the script, is a test
// failure and gets an empty response. Hex texts may contain blanks and colons.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pki/QelPkiInterface.h"

namespace qel::test {

class CardSimulator : public QelPkiInterface {
 public:
  CardSimulator();

  void setAtr(const std::string& hex);
  // command "" takes any command.
  void expect(const std::string& commandHex, const std::string& responseHex);
  bool scriptDone() const;
  // Every command received, in lower-case hex without separators.
  std::vector<std::string> commands() const;
  int releaseCount() const;
  // Fields of the base that tests set.
  void setCardReady(int ready) { cardReady_ = ready; }
  void setCardPresent(int present) { cardPresent_ = present; }

  int SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response, int* responseLength) override;
  int ResetCard(std::uint8_t* atr, int* atrLength) override;
  void ReleaseCard() override;

 private:
  struct Step {
    std::vector<std::uint8_t> command;
    bool anyCommand;
    std::vector<std::uint8_t> response;
  };

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> atr_;
  std::deque<Step> script_;
  std::vector<std::string> commands_;
  int releases_ = 0;
};

}  // namespace qel::test
