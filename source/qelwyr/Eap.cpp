/*
 * Packets are built in order: beginPacket empties the buffer and writes the header with a zero
 * length (and the type), the caller appends the data, and finishPacket, called last, patches the
 * length from the buffer's size.
 */
#include "qelwyr/Eap.h"

#include <algorithm>

#include "mivera/Digest.h"
#include "mivera/DigestAlgorithm.h"
#include "util/MsgBuf.h"

namespace eap {

void beginPacket(MsgBuf& buf, std::uint8_t code, std::uint8_t id) {
  buf.reset();
  buf.put8(code);
  buf.put8(id);
  buf.put16(0);
}

void beginPacket(MsgBuf& buf, std::uint8_t code, std::uint8_t id, std::uint8_t type) {
  beginPacket(buf, code, id);
  buf.put8(type);
}

void finishPacket(MsgBuf& buf) { buf.patch16(lengthOffset, static_cast<std::uint16_t>(buf.length())); }

std::array<std::uint8_t, md5ValueLength> md5Value(std::uint8_t id, std::string_view password,
                                                  std::span<const std::uint8_t, md5ValueLength> challenge) {
  std::array<std::uint8_t, md5ValueLength> value{};
  qel::mivera::Digest md5(qel::mivera::digest::md5);
  md5.update(&id, 1);
  md5.update(password.data(), password.size());
  md5.update(challenge.data(), challenge.size());
  md5.final(value.data());
  return value;
}

TlsFragment putTlsFragment(MsgBuf& buf, std::span<const std::uint8_t> message, std::size_t offset,
                           std::size_t maxData) {
  TlsFragment fragment;
  // Clamping keeps a past-the-end offset from wrapping: 100 bytes at offset 150 leave 0.
  const std::size_t remaining = message.size() - std::min(offset, message.size());
  if (remaining == 0) {
    buf.put8(fragment.flags);
    return fragment;
  }
  fragment.dataLength = std::min(remaining, maxData);
  // E.g. 3000 bytes left with maxData 1000: 1000 bytes, flags L and M; 800 left: all 800, L only.
  fragment.flags = remaining > maxData ? tlsFlagLength | tlsFlagMore : tlsFlagLength;
  buf.put8(fragment.flags);
  // Every fragment carries the whole message's size.
  buf.put32(static_cast<std::uint32_t>(message.size()));
  buf.putBytes(message.data() + offset, static_cast<std::uint32_t>(fragment.dataLength));
  return fragment;
}

}  // namespace eap
