#include "load/EapOverUdp.h"

#include "qelwyr/Eap.h"

namespace wyrload {

Unwrapped EapOverUdp::Unwrap(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < eap::headerLength || eap::lengthField(datagram.data()) != datagram.size()) {
    return {Unwrapped::broken, {}, "EAP length differs from the datagram's"};
  }
  return {Unwrapped::packet, datagram, ""};
}

}  // namespace wyrload
