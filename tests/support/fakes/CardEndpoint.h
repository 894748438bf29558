// A chip card as a reader sees it: the fake PC/SC and CT-API libraries and the vpcd client
// carry a test's card (the card simulator, usually) through this interface.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::test {

class CardEndpoint {
 public:
  virtual ~CardEndpoint() = default;

  // The answer to reset, whether the card is powered or not (readers ask for it to learn
  // whether a card is there).
  virtual std::vector<std::uint8_t> atr() = 0;
  // The response APDU (data and status word); empty when the card does not answer.
  virtual std::vector<std::uint8_t> transmit(const std::vector<std::uint8_t>& command) = 0;
  // A warm reset, as after SCARD_RESET_CARD.
  virtual void reset() = 0;
  virtual void powerOff() = 0;
  virtual void powerOn() = 0;
};

}  // namespace qel::test
