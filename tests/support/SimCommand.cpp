/*
 * Splits raw command bytes into header, data and Ne by the length rules of ISO/IEC 7816-4. Short
 * lengths are tried before extended ones.
 */
#include "support/SimCommand.h"

namespace qel::test {

std::optional<SimCommand> SimCommand::parse(const std::vector<std::uint8_t>& apdu) {
  // Fewer than four bytes have no header, and CLA FF is refused outright.
  if (apdu.size() < 4 || apdu[0] == 0xFF) {
    return std::nullopt;
  }
  SimCommand c;
  c.cla = apdu[0];
  c.ins = apdu[1];
  c.p1 = apdu[2];
  c.p2 = apdu[3];
  c.interindustry = (c.cla & 0x80) == 0;
  if (c.interindustry) {
    c.chained = (c.cla & 0x10) != 0;
    // Channels 0 to 3 sit in CLA bits 1–2. With bit 7 set, bits 1–4 plus 4 give the channel: CLA
    // 01 is channel 1, CLA 4B is channel 15. Proprietary CLAs keep channel 0 and no chaining.
    c.channel = (c.cla & 0x40) == 0 ? (c.cla & 0x03) : 4 + (c.cla & 0x0F);
  }
  const std::size_t size = apdu.size();
  if (size == 4) {
    return c;  // case 1
  }
  const std::size_t b5 = apdu[4];
  if (size == 5) {
    c.ne = b5 == 0 ? 256 : b5;  // case 2 short
    return c;
  }
  if (b5 != 0) {
    // Lc is b5, so only case 3 (5 + Lc bytes) or case 4 (6 + Lc bytes) fits. For example, 00 A4 04
    // 00 07, seven data bytes, then 00 makes 13 bytes, with Ne 256.
    if (size != 5 + b5 && size != 6 + b5) {
      return std::nullopt;
    }
    c.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(b5));
    if (size == 6 + b5) {
      c.ne = apdu.back() == 0 ? 256 : apdu.back();  // case 4 short
    }
    return c;
  }
  // Extended lengths: 00 and two bytes.
  if (size < 7) {
    // A first length byte of 00 followed by more bytes means extended lengths, so six bytes fit no
    // case.
    return std::nullopt;
  }
  c.extended = true;
  const std::size_t n = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
  if (size == 7) {
    c.ne = n == 0 ? 65536 : n;  // case 2 extended
    return c;
  }
  // Extended Lc 0000 is invalid. What is left is case 3 (7 + Lc bytes) or case 4 with two Le bytes
  // (9 + Lc bytes).
  if (n == 0 || (size != 7 + n && size != 9 + n)) {
    return std::nullopt;
  }
  c.data.assign(apdu.begin() + 7, apdu.begin() + 7 + static_cast<std::ptrdiff_t>(n));
  if (size == 9 + n) {
    const std::size_t le = static_cast<std::size_t>(apdu[7 + n]) << 8 | apdu[8 + n];
    c.ne = le == 0 ? 65536 : le;  // case 4 extended
  }
  return c;
}

}  // namespace qel::test
