// The interindustry commands (ISO/IEC 7816-4, -8, -9) that the card drivers send, as
// Iso7816Apdu values with class byte 00; a driver that works on a logical channel sets its
// own (setCla), and asks for extended lengths where its card takes them (extended).
#pragma once

#include <cstdint>
#include <span>

#include "pki/Iso7816Apdu.h"

namespace qel::pki::iso7816 {

using Bytes = std::span<const std::uint8_t>;

// SELECT, P1: what the data name.
inline constexpr std::uint8_t byFileId = 0x00;    // MF, DF or EF by file identifier
inline constexpr std::uint8_t childEf = 0x02;     // an EF of the current DF
inline constexpr std::uint8_t byName = 0x04;      // a DF by name (application identifier)
inline constexpr std::uint8_t pathFromMf = 0x08;  // a path from the MF, without the MF
// SELECT, P2: what the card answers.
inline constexpr std::uint8_t returnFci = 0x00;
inline constexpr std::uint8_t noResponseData = 0x0C;

// READ RECORD, P2: which record.
inline constexpr std::uint8_t firstRecord = 0x00;
inline constexpr std::uint8_t nextRecord = 0x02;
inline constexpr std::uint8_t recordNumber = 0x04;  // the record P1

// CHANGE REFERENCE DATA, P1.
inline constexpr std::uint8_t oldAndNew = 0x00;  // the data: the old value and the new one
inline constexpr std::uint8_t newOnly = 0x01;    // the data: the new value alone

// MANAGE SECURITY ENVIRONMENT, P1: SET for computing (signing, deciphering), or for both
// computing and verifying; P2: the control reference template that follows.
inline constexpr std::uint8_t setForComputing = 0x41;
inline constexpr std::uint8_t setForAll = 0xC1;
inline constexpr std::uint8_t signatureTemplate = 0xB6;
inline constexpr std::uint8_t confidentialityTemplate = 0xB8;

Iso7816Apdu select(std::uint8_t p1, std::uint8_t p2, Bytes target, int ne = 0);
// READ and UPDATE BINARY at offset, which the caller keeps at 7FFF or below (P1 bit 8
// would name a short EF identifier).
Iso7816Apdu readBinary(int offset, int ne);
Iso7816Apdu updateBinary(int offset, Bytes data);
Iso7816Apdu readRecord(std::uint8_t record, std::uint8_t which, int ne);
// READ RECORD with the odd INS B3: record `record` from offset on (data object 54).
Iso7816Apdu readRecordFrom(std::uint8_t record, int offset, int ne);
Iso7816Apdu appendRecord(Bytes record);
// VERIFY; without a PIN it asks for the PIN's state.
Iso7816Apdu verify(std::uint8_t reference, Bytes pin = {});
Iso7816Apdu changeReferenceData(std::uint8_t p1, std::uint8_t reference, Bytes data);
Iso7816Apdu manageSecurityEnvironment(std::uint8_t p1, std::uint8_t templateTag, Bytes crt);
// PERFORM SECURITY OPERATION: COMPUTE DIGITAL SIGNATURE (9E 9A), DECIPHER (80 86: the data
// start with the padding indicator), ENCIPHER (86 80: the answer does).
Iso7816Apdu computeDigitalSignature(Bytes input, int ne);
Iso7816Apdu decipher(Bytes input, int ne);
Iso7816Apdu encipher(Bytes input, int ne);
// GET RESPONSE for ne bytes (after 61 xx).
Iso7816Apdu getResponse(int ne);
Iso7816Apdu getChallenge(int ne);
// MANAGE CHANNEL: open (the card answers the channel's number), close.
Iso7816Apdu openChannel();
Iso7816Apdu closeChannel(std::uint8_t channel);

}  // namespace qel::pki::iso7816
