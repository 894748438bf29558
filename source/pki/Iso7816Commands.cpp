/*
 * Builds the standard ISO 7816-4 commands as Iso7816Apdu values, each with class byte 00 and short
 * length fields; a caller makes one extended, changes its Ne or puts it on a logical channel with
 * setCla afterwards.
 */
#include "pki/Iso7816Commands.h"

namespace qel::pki::iso7816 {

namespace {

// Splits a 16-bit value into two bytes: offset 0x1234 gives P1 12 and P2 34.
std::uint8_t high(int value) { return static_cast<std::uint8_t>(value >> 8); }
std::uint8_t low(int value) { return static_cast<std::uint8_t>(value); }

}  // namespace

Iso7816Apdu select(std::uint8_t p1, std::uint8_t p2, Bytes target, int ne) {
  return Iso7816Apdu(0x00, 0xA4, p1, p2).append(target).expect(ne);
}

Iso7816Apdu readBinary(int offset, int ne) { return Iso7816Apdu(0x00, 0xB0, high(offset), low(offset)).expect(ne); }

Iso7816Apdu updateBinary(int offset, Bytes data) {
  return Iso7816Apdu(0x00, 0xD6, high(offset), low(offset)).append(data);
}

Iso7816Apdu readRecord(std::uint8_t record, std::uint8_t which, int ne) {
  return Iso7816Apdu(0x00, 0xB2, record, which).expect(ne);
}

Iso7816Apdu readRecordFrom(std::uint8_t record, int offset, int ne) {
  // The offset goes in the command data as the data object 54 02 followed by its high and low
  // byte.
  return Iso7816Apdu(0x00, 0xB3, record, recordNumber).append({0x54, 0x02, high(offset), low(offset)}).expect(ne);
}

Iso7816Apdu appendRecord(Bytes record) { return Iso7816Apdu(0x00, 0xE2, 0x00, 0x00).append(record); }

// The PIN goes in the command data, which the value wipes when it is destroyed.
Iso7816Apdu verify(std::uint8_t reference, Bytes pin) { return Iso7816Apdu(0x00, 0x20, 0x00, reference).append(pin); }

Iso7816Apdu changeReferenceData(std::uint8_t p1, std::uint8_t reference, Bytes data) {
  return Iso7816Apdu(0x00, 0x24, p1, reference).append(data);
}

Iso7816Apdu manageSecurityEnvironment(std::uint8_t p1, std::uint8_t templateTag, Bytes crt) {
  return Iso7816Apdu(0x00, 0x22, p1, templateTag).append(crt);
}

Iso7816Apdu computeDigitalSignature(Bytes input, int ne) {
  // P1 9E and P2 9A ask the card for a digital signature over the data; decipher and encipher
  // below swap the pair 80 and 86 for the direction.
  return Iso7816Apdu(0x00, 0x2A, 0x9E, 0x9A).append(input).expect(ne);
}

Iso7816Apdu decipher(Bytes input, int ne) { return Iso7816Apdu(0x00, 0x2A, 0x80, 0x86).append(input).expect(ne); }

Iso7816Apdu encipher(Bytes input, int ne) { return Iso7816Apdu(0x00, 0x2A, 0x86, 0x80).append(input).expect(ne); }

Iso7816Apdu getResponse(int ne) { return Iso7816Apdu(0x00, 0xC0, 0x00, 0x00).expect(ne); }

Iso7816Apdu getChallenge(int ne) { return Iso7816Apdu(0x00, 0x84, 0x00, 0x00).expect(ne); }

// MANAGE CHANNEL open expects one byte, the number of the channel the card opened; close names
// that number in P2.
Iso7816Apdu openChannel() { return Iso7816Apdu(0x00, 0x70, 0x00, 0x00).expect(1); }

Iso7816Apdu closeChannel(std::uint8_t channel) { return Iso7816Apdu(0x00, 0x70, 0x80, channel); }

}  // namespace qel::pki::iso7816
