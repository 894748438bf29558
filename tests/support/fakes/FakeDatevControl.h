// The control functions of the fake DATEV card libraries (tests reach them with dlsym on the
// library that DatevInterface loads; FakeDatevLibrary wraps them).
//
// The card library holds one card: an id (0: no card), a certificate and an RSA key per key
// kind, the PIN it accepts. Its crypt functions sign with the kind's key (PKCS#1 type 1);
// DVCCSAbase_CryptOnCardPIN and DVCCSAbase_Universal(1, ...) check the PIN they are given.
// Every export is logged, with its arguments, in call order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The result of a refused PIN.
inline constexpr int fakeDatevWrongPin = 0x6983;
// The result of a call to a kind that holds nothing.
inline constexpr int fakeDatevNoSuchKind = 0x6A82;
// Answered by DVCCSAbase_IsChipcardInserted without a card.
inline constexpr int fakeDatevNoCard = 0x1001;

extern "C" {
// Card library: no card, no certificates or keys, PIN "12345678", not cached, no failures,
// no error texts, empty log.
void fakeDatevReset();
void fakeDatevSetCard(std::int32_t id);
// The bytes DVCCSAbase_ReadCertificates delivers for kind, as they are.
void fakeDatevSetCert(int kind, const std::uint8_t* bytes, int length);
// A private key in DER (PKCS#8 or the traditional forms).
void fakeDatevSetKey(int kind, const std::uint8_t* der, int length);
void fakeDatevSetPin(const char* pin);
// The answer of DVCCSAbase_IsPinInCache (where the build has it).
void fakeDatevSetPinCached(int cached);
// The export named (e.g. "DVCCSAbase_ReadCertificates") answers result from now on; 0
// undoes it.
void fakeDatevFail(const char* function, int result);
// The text DVCCSAbase_GetErrorText gives for result; a result without one gets none.
void fakeDatevSetErrorText(int result, const char* text);
// "DVCCSAbase_ReadCertificates 7 0 0 0 0", ... in call order.
void fakeDatevCalls(std::vector<std::string>* out);

// The PIN-cache library: not cached, empty log.
void fakeDatevQelReset();
void fakeDatevQelSetPinCached(int cached);
void fakeDatevQelCalls(std::vector<std::string>* out);
}
