// A card in a reader of pcscd's vpcd driver (vsmartcard-vpcd). The driver listens on a TCP
// port per reader; connecting to it inserts the card, closing the connection pulls it.
// Messages both ways are a 2-byte big-endian length and a payload: from the driver, a 1-byte
// payload is a control code (0 power off, 1 power on, 2 reset, 4 ATR wanted), anything else
// a command APDU; the card answers the ATR and each APDU.
//
//   VpcdCard inserted(*card, PcscDaemon::vpcdPort);
//   ASSERT_TRUE(inserted.insert());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pal/UniqueFd.h"
#include "support/fakes/CardEndpoint.h"

namespace qel::test {

class VpcdCard {
 public:
  static constexpr int powerOffCode = 0;
  static constexpr int powerOnCode = 1;
  static constexpr int resetCode = 2;
  static constexpr int atrCode = 4;

  // The card must outlive this object.
  VpcdCard(CardEndpoint& card, std::uint16_t port);
  ~VpcdCard();
  VpcdCard(const VpcdCard&) = delete;
  VpcdCard& operator=(const VpcdCard&) = delete;

  // Connects to the driver, trying again while it does not listen yet; false when it did
  // not within the limit.
  bool insert(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void remove();
  // False after remove() and after the driver dropped the connection (pcscd ended).
  bool inserted() const { return connected_; }
  // The control codes received, in order.
  std::vector<int> controls() const;

 private:
  void serve();
  bool answer(const std::vector<std::uint8_t>& payload);

  CardEndpoint& card_;
  std::uint16_t port_;
  UniqueFd socket_;
  UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> connected_{false};
  mutable std::mutex mutex_;
  std::vector<int> controls_;
};

}  // namespace qel::test
