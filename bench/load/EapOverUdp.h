// qelwyr's framing: every datagram is one EAP packet, whose length field must equal the
// datagram's size.
#pragma once

#include "load/Transport.h"

namespace wyrload {

class EapOverUdp : public Transport {
 public:
  void Reset() override {}
  std::span<const std::uint8_t> Wrap(std::span<const std::uint8_t> eap) override { return eap; }
  Unwrapped Unwrap(std::span<const std::uint8_t> datagram) override;
};

}  // namespace wyrload
