// The exports of the DATEV card libraries that DatevInterface looks up by name, as it calls
// them. The card library does the card work itself (certificates, private-key operations,
// PIN handling); a second, optional library supplies the PIN-cache query for card libraries
// that lack it.
//
// Every function answers 0 for success, else an error code of the card library, whose text
// DVCCSAbase_GetErrorText gives. Lengths passed by pointer hold the room on entry and the
// length delivered on return.
#pragma once

#include <cstdint>

extern "C" {

// The card library's key kinds: the key and certificate of certificate number 1, of every
// other certificate number, and the issuer certificate.
inline constexpr int datevKindFirstKey = 7;
inline constexpr int datevKindOtherKey = 3;
inline constexpr int datevKindIssuer = 4;

// DVCCSAbase_ReadCertificates: the certificate of kind into buffer. For the issuer
// certificate (datevKindIssuer, select 1) the certificate whose issuer is wanted comes in
// cert, else cert is null and certLength 0; reserved1 and reserved2 are 0.
using DatevReadCertificatesFunction = int (*)(int kind, int select, int reserved1, int reserved2,
                                              const std::uint8_t* cert, int certLength, std::uint8_t* buffer,
                                              int* length);
// DVCCSAbase_CryptOnCard: the private-key operation of kind's key on input.
using DatevCryptOnCardFunction = int (*)(int kind, int mode, const std::uint8_t* input, int inputLength,
                                         std::uint8_t* output, int* outputLength);
// DVCCSAbase_CryptOnCardPIN: as DatevCryptOnCardFunction, with the PIN (a C string) given.
using DatevCryptOnCardPinFunction = int (*)(const char* pin, int kind, int mode, const std::uint8_t* input,
                                            int inputLength, std::uint8_t* output, int* outputLength);
// DVCCSAbase_IsChipcardInserted: 0 when a card is inserted; *cardId then tells which.
using DatevIsChipcardInsertedFunction = int (*)(std::int32_t* cardId);
// DVCCSAbase_SetPINCache: 1 lets the library keep the PIN once given.
using DatevSetPinCacheFunction = int (*)(int on);
// DVCCSAbase_GetErrorText: the text of code into text (a C string); nonzero when a text was
// delivered. reserved is 0.
using DatevGetErrorTextFunction = int (*)(int code, char* text, int* length, int reserved);
// DVCCSAbase_Universal: the library's numbered functions on data.
using DatevUniversalFunction = int (*)(int function, std::uint8_t* data, int length);
// DVCCSAbase_IsPinInCache and DVCCSAqel_IsPinInCache: *cached is 1 when the library holds
// the PIN.
using DatevIsPinInCacheFunction = int (*)(std::uint8_t* cached);

// The DVCCSAbase_Universal functions called here (what they do is the library's): the PIN
// check of a library without PIN-cache query (data: the PIN, a C string, in its 255-byte
// buffer), and the call made once when the library is bound (data: one zero byte).
inline constexpr int datevUniversalPin = 1;
inline constexpr int datevUniversalAtStart = 2;
// The mode both crypt calls pass.
inline constexpr int datevCryptMode = 2;

}  // extern "C"
