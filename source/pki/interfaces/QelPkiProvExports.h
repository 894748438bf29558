// The export table of a provider library: the plain functions that QelPkiProvInterface
// looks up by name, the callbacks it hands to the provider, and the ids of the information
// and parameters it asks for or sets. A provider library is built against this header.
//
// Every function answers nonzero for success unless its comment says otherwise; err is the
// provider's own error code, whose text QelPkiProvGetErrorStr gives.
#pragma once

#include <cstdint>

extern "C" {

// What QelPkiProvInit returned; null means none.
using QelPkiProvHandle = void*;

// The provider's log lines: written to the PKI log at that level. context is the provider's
// own value and is not used; text is taken as it is (not a format).
using QelPkiProvLogFunction = void (*)(void* context, int level, const char* text);

// The card state as the provider reports it: 1 card present, any other value absent. The
// provider may call it from any thread, and from inside any of its functions.
using QelPkiProvStatusFunction = void (*)(void* context, int state);

// Handed over with QelPkiProvSetParam (qelPkiProvParamStatusCallback) and its size: the
// provider calls function(context, state).
struct QelPkiProvStatusCallback {
  void* context;
  QelPkiProvStatusFunction function;
};

// The exports, in the order in which they are looked up.
// 1. QelPkiProvInit: the provider's handle, null on failure (err tells why).
using QelPkiProvInitFunction = QelPkiProvHandle (*)(QelPkiProvLogFunction log, int* err);
// 2.
using QelPkiProvCloseFunction = int (*)(QelPkiProvHandle provider);
// 3. A 4-byte value for the qelPkiProvInfo ids; *length holds the room on entry.
using QelPkiProvGetInfoFunction = int (*)(QelPkiProvHandle provider, int id, void* value, int* length);
// 4. Optional (API version 3): the session's GetInfo (type, index) handed on.
using QelPkiProvGetInfoQelPkiFunction = int (*)(QelPkiProvHandle provider, int id, int entry, void* value, int* length);
// 5.
using QelPkiProvSetParamFunction = int (*)(QelPkiProvHandle provider, int id, const void* value, int length);
// 6. The text of an err, in the language last set; the provider owns it.
using QelPkiProvGetErrorStrFunction = const char* (*)(QelPkiProvHandle provider, int err);
// 7. QelPkiProvGetStatus: every provider exports it; it is never called, so its arguments
// are the provider's own.
// 8.
using QelPkiProvCheckPinFunction = int (*)(QelPkiProvHandle provider, int certNr, const char* pin, int* err);
// 9.
using QelPkiProvChangePinFunction = int (*)(QelPkiProvHandle provider, int certNr, const char* oldPin,
                                            const char* newPin, int* err);
// 10.
using QelPkiProvUnblockPinFunction = int (*)(QelPkiProvHandle provider, int certNr, const char* unblockCode,
                                             const char* newPin, int* err);
// 11.
using QelPkiProvLogoutFunction = int (*)(QelPkiProvHandle provider, int* err);
// 12. The certificate's DER; *length holds the room on entry and the length on return.
using QelPkiProvGetCertFunction = int (*)(QelPkiProvHandle provider, int certNr, std::uint8_t* buffer, int* length,
                                          int* err);
// 13. The index-th CA certificate of the card (index 0 to 9), as GetCert.
using QelPkiProvGetIssuerCertFunction = int (*)(QelPkiProvHandle provider, int index, std::uint8_t* buffer, int* length,
                                                int* err);
// 14 and 15. RSA private-key encryption (PKCS#1 type 1 padding) and decryption with the key
// of certNr; pin is the cached PIN ("" when none); *outLength holds the room on entry.
using QelPkiProvRsaPrivatFunction = int (*)(QelPkiProvHandle provider, int certNr, const std::uint8_t* in, int inLength,
                                            const char* pin, std::uint8_t* out, int* outLength, int* err);

}  // extern "C"

// QelPkiProvGetInfo ids; a value counts as true when it is 1.
inline constexpr int qelPkiProvInfoPinState = 1;  // both "a PIN must be entered" and "the PIN is a null PIN"
inline constexpr int qelPkiProvInfoPinFlag = 3;
inline constexpr int qelPkiProvInfoPinPad = 4;
inline constexpr int qelPkiProvInfoApiVersion = 5;
// The QelPkiProvGetInfoQelPki id after which the CA certificates are read again.
inline constexpr int qelPkiProvInfoCertificatesChanged = 400;

// QelPkiProvSetParam ids.
inline constexpr int qelPkiProvParamLanguage = 1;        // int32, the message language
inline constexpr int qelPkiProvParamStatusCallback = 2;  // QelPkiProvStatusCallback

inline constexpr int qelPkiProvCardPresent = 1;
