// The control functions of the test provider library (tests reach them with dlsym on the
// library that the provider interface loads; TestProviderLibrary wraps them).
//
// The provider holds one card: certificates by number, CA certificates by index, one RSA
// or EC key, and the PIN it accepts. Its PIN functions check against that PIN, and so do
// its private-key functions with the PIN they are given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a card state reaches the provider interface.
enum TestProviderDelivery : int {
  testProviderNow = 0,       // from inside the control call
  testProviderThread = 1,    // from a thread of the provider (testProviderJoin waits for it)
  testProviderNextCall = 2,  // from inside the next provider function the interface calls
};

// Accepted by QelPkiProvUnblockPin.
inline constexpr char testProviderUnblockCode[] = "87654321";
// The err of a refused PIN.
inline constexpr int testProviderWrongPin = 0x63C2;

extern "C" {
// No card content, PIN "1234", API version of the build, the callback accepted, no
// threads, empty logs.
void testProviderReset();
// The answer to the API-version question; 0: no answer.
void testProviderSetApiVersion(int version);
// QelPkiProvInit fails with this err; 0: it succeeds.
void testProviderFailInit(int err);
void testProviderRefuseStatusCallback(int refuse);
// The card state (1 present) and how the interface hears of it (a TestProviderDelivery).
void testProviderSetCard(int state, int delivery);
void testProviderJoin();
void testProviderSetPin(const char* pin);
// The text QelPkiProvGetErrorStr gives for every err.
void testProviderSetErrorText(const char* text);
void testProviderSetCert(int certNr, const std::uint8_t* der, int length);
void testProviderAddCaCert(const std::uint8_t* der, int length);
void testProviderClearCaCerts();
// A private key in DER (PKCS#8 or the traditional forms).
void testProviderSetKey(const std::uint8_t* der, int length);
// A 4-byte answer of QelPkiProvGetInfo and QelPkiProvGetInfoQelPki for id.
void testProviderSetInfo(int id, int value);
// The PIN of the last provider function that was given one.
void testProviderLastPin(std::string* out);
// The language last set, -1 before.
int testProviderLanguage();
// "QelPkiProvInit", "QelPkiProvSetParam 2", "QelPkiProvGetErrorStr 25538", ... in call order.
void testProviderCalls(std::vector<std::string>* out);
}
