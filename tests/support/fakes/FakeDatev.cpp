// A DATEV card library for tests (FakeDatevControl.h), built three times under the library's
// own name, each in a folder of its own: complete; without DVCCSAbase_IsPinInCache
// (QEL_FAKE_DATEV_NO_PIN_CACHE_QUERY); and without DVCCSAbase_SetApplicationPIN
// (QEL_FAKE_DATEV_INCOMPLETE), which a caller must refuse.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/interfaces/DatevExports.h"
#include "support/fakes/FakeDatevControl.h"

// Gives each export default visibility, so dlsym finds it even in a build that hides symbols by
// default, and C linkage, so the symbol carries the bare function name.
#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<std::uint8_t>;

// The result when the caller's buffer is too small.
constexpr int noRoom = 0x6700;

// The one simulated card behind every export and control function. Each of them holds mutex for
// its whole body, so calls from several threads run one at a time and the log keeps a single
// order.
struct Card {
  std::mutex mutex;
  std::int32_t id = 0;
  std::map<int, Bytes> certs;
  // Filled separately from certs, so a kind can have a certificate without a key or a key without
  // a certificate.
  std::map<int, qel::mivera::EvpPkeyPtr> keys;
  std::string pin = "12345678";
  int pinCached = 0;
  // Forced results keyed by the export's name exactly as __func__ spells it; fakeDatevFail never
  // stores 0 here.
  std::map<std::string, int> failures;
  std::map<int, std::string> errorTexts;
  std::vector<std::string> calls;
};

// A function-local static, built on first use and kept until the process ends; fakeDatevReset
// restores its defaults rather than replacing it.
Card& card() {
  static Card c;
  return c;
}

// Logs the call; the result a test set for the function, else 0.
int enter(Card& c, const char* function, const std::string& arguments) {
  std::string call = function;
  if (!arguments.empty()) {
    call.append(" ").append(arguments);
  }
  c.calls.push_back(std::move(call));
  // The call is logged before the forced result is looked up, so a forced failure still shows in
  // fakeDatevCalls.
  const auto failure = c.failures.find(function);
  return failure != c.failures.end() ? failure->second : 0;
}

// Joins the values with single spaces for the log: numbers({7, 0, 0, 0, 0}) gives "7 0 0 0 0". An
// empty list gives an empty string, which enter logs as the bare function name.
std::string numbers(std::initializer_list<int> values) {
  std::string text;
  for (const int v : values) {
    if (!text.empty()) {
      text += ' ';
    }
    text += std::to_string(v);
  }
  return text;
}

// Shared by both crypt exports. On entry *outputLength holds the room, and on success it holds the
// signature length. A kind without a key answers fakeDatevNoSuchKind before any buffer is looked
// at; a bad buffer argument or any OpenSSL failure answers noRoom.
int sign(Card& c, int kind, const std::uint8_t* input, int inputLength, std::uint8_t* output, int* outputLength) {
  const auto key = c.keys.find(kind);
  if (key == c.keys.end()) {
    return fakeDatevNoSuchKind;
  }
  if (input == nullptr || inputLength < 0 || output == nullptr || outputLength == nullptr || *outputLength < 0) {
    return noRoom;
  }
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->second.get(), nullptr));
  auto size = static_cast<std::size_t>(*outputLength);
  // No digest is set on the context, so EVP_PKEY_sign pads the input as given with PKCS#1 type 1
  // and signs it. A 2048-bit key needs 256 bytes of room; with a room of 128 the sign step fails
  // and the call answers noRoom.
  const bool done = ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx.get(), output, &size, input, static_cast<std::size_t>(inputLength)) == 1;
  if (!done) {
    return noRoom;
  }
  *outputLength = static_cast<int>(size);
  return 0;
}

}  // namespace

// ---- The exports

QEL_EXPORT int DVCCSAbase_ReadCertificates(int kind, int select, int reserved1, int reserved2,
                                           const std::uint8_t* cert, int certLength, std::uint8_t* buffer,
                                           int* length) {
  // Only kind picks the certificate. The reserved arguments are only logged, and cert is only
  // checked for being non-null and non-empty when select is 1. *length is the room going in and
  // the certificate size coming out; it stays untouched when the room is too small.
  Card& c = card();
  std::lock_guard lock(c.mutex);
  if (const int result = enter(c, __func__, numbers({kind, select, reserved1, reserved2, certLength})); result != 0) {
    return result;
  }
  if (select == 1 && (cert == nullptr || certLength <= 0)) {
    return fakeDatevNoSuchKind;
  }
  const auto found = c.certs.find(kind);
  if (found == c.certs.end()) {
    return fakeDatevNoSuchKind;
  }
  if (buffer == nullptr || length == nullptr || *length < static_cast<int>(found->second.size())) {
    return noRoom;
  }
  std::memcpy(buffer, found->second.data(), found->second.size());
  *length = static_cast<int>(found->second.size());
  return 0;
}

// mode is only logged: whatever it asks for, the output is a signature made with the kind's key.
QEL_EXPORT int DVCCSAbase_CryptOnCard(int kind, int mode, const std::uint8_t* input, int inputLength,
                                      std::uint8_t* output, int* outputLength) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  if (const int result = enter(c, __func__, numbers({kind, mode, inputLength})); result != 0) {
    return result;
  }
  return sign(c, kind, input, inputLength, output, outputLength);
}

// room is logged as -1 when outputLength is null. The PIN is checked before the kind is looked up,
// so a wrong PIN wins over a missing key; a forced result wins over both.
QEL_EXPORT int DVCCSAbase_CryptOnCardPIN(const char* pin, int kind, int mode, const std::uint8_t* input,
                                         int inputLength, std::uint8_t* output, int* outputLength) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  const int room = outputLength != nullptr ? *outputLength : -1;
  if (const int result = enter(c, __func__, numbers({kind, mode, inputLength, room})); result != 0) {
    return result;
  }
  if (pin == nullptr || c.pin != pin) {
    return fakeDatevWrongPin;
  }
  return sign(c, kind, input, inputLength, output, outputLength);
}

// An id of 0 stands for no card, so fakeDatevSetCard(0) takes the card out; any other id is
// written to *cardId.
QEL_EXPORT int DVCCSAbase_IsChipcardInserted(std::int32_t* cardId) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  if (const int result = enter(c, __func__, ""); result != 0) {
    return result;
  }
  if (c.id == 0) {
    return fakeDatevNoCard;
  }
  *cardId = c.id;
  return 0;
}

// Only logs the request. The answer of DVCCSAbase_IsPinInCache comes from fakeDatevSetPinCached
// and does not follow this call.
QEL_EXPORT int DVCCSAbase_SetPINCache(int on) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  return enter(c, __func__, numbers({on}));
}

// Logs without enter, so fakeDatevFail cannot force its result. It answers 1 with a text and 0
// otherwise, and it cuts the text to leave room for the NUL: a 10-character text with *length 5
// copies 4 characters, puts the NUL at text[4] and sets *length to 4.
QEL_EXPORT int DVCCSAbase_GetErrorText(int code, char* text, int* length, int reserved) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  const int room = length != nullptr ? *length : -1;
  c.calls.push_back(std::string(__func__) + " " + numbers({code, room, reserved}));
  const auto found = c.errorTexts.find(code);
  if (found == c.errorTexts.end() || text == nullptr || room <= 0) {
    return 0;
  }
  const std::size_t size = std::min(found->second.size(), static_cast<std::size_t>(room - 1));
  std::memcpy(text, found->second.data(), size);
  text[size] = '\0';
  *length = static_cast<int>(size);
  return 1;
}

// Never called by the interface: a call is a fault.
QEL_EXPORT int DVCCSAbase_SetGlobalPIN() {
  std::fputs("fake DATEV library: DVCCSAbase_SetGlobalPIN called\n", stderr);
  std::abort();
}

#ifndef QEL_FAKE_DATEV_INCOMPLETE
// Present in every build except QEL_FAKE_DATEV_INCOMPLETE, so the symbol can be found there. As
// with DVCCSAbase_SetGlobalPIN, any call ends the process.
QEL_EXPORT int DVCCSAbase_SetApplicationPIN() {
  std::fputs("fake DATEV library: DVCCSAbase_SetApplicationPIN called\n", stderr);
  std::abort();
}
#endif

// Any function other than datevUniversalPin succeeds and does nothing. For the PIN, the bytes are
// read up to the first NUL or up to length, whichever comes first: "12345678" in eight bytes
// without a NUL matches the default PIN, while length 4 compares only "1234" and fails.
QEL_EXPORT int DVCCSAbase_Universal(int function, std::uint8_t* data, int length) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  if (const int result = enter(c, __func__, numbers({function, length})); result != 0) {
    return result;
  }
  if (function != datevUniversalPin) {
    return 0;
  }
  if (data == nullptr || length <= 0) {
    return fakeDatevWrongPin;
  }
  const char* pin = reinterpret_cast<const char*>(data);
  return std::string(pin, strnlen(pin, static_cast<std::size_t>(length))) == c.pin ? 0 : fakeDatevWrongPin;
}

#ifndef QEL_FAKE_DATEV_NO_PIN_CACHE_QUERY
// Compiled out in the QEL_FAKE_DATEV_NO_PIN_CACHE_QUERY build, where the PIN-cache library of
// FakeDatevQel.cpp stands beside it. The value is narrowed to a byte, so 256 would read as 0.
QEL_EXPORT int DVCCSAbase_IsPinInCache(std::uint8_t* cached) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  if (const int result = enter(c, __func__, ""); result != 0) {
    return result;
  }
  *cached = static_cast<std::uint8_t>(c.pinCached);
  return 0;
}
#endif

// ---- Control

QEL_EXPORT void fakeDatevReset() {
  // These values must match Card's member initialisers, because a test that never resets sees
  // those instead.
  Card& c = card();
  std::lock_guard lock(c.mutex);
  c.id = 0;
  c.certs.clear();
  c.keys.clear();
  c.pin = "12345678";
  c.pinCached = 0;
  c.failures.clear();
  c.errorTexts.clear();
  c.calls.clear();
}

QEL_EXPORT void fakeDatevSetCard(std::int32_t id) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  c.id = id;
}

// The bytes are copied, so the caller's buffer may go away after the call; a second call for the
// same kind replaces the first.
QEL_EXPORT void fakeDatevSetCert(int kind, const std::uint8_t* bytes, int length) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  c.certs[kind] = Bytes(bytes, bytes + length);
}

// d2i_AutoPrivateKey advances its own copy p and leaves der as given. A DER that does not parse
// stores a null key under kind instead of leaving the kind empty.
QEL_EXPORT void fakeDatevSetKey(int kind, const std::uint8_t* der, int length) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  const unsigned char* p = der;
  c.keys[kind].reset(d2i_AutoPrivateKey(nullptr, &p, length));
}

QEL_EXPORT void fakeDatevSetPin(const char* pin) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  c.pin = pin;
}

QEL_EXPORT void fakeDatevSetPinCached(int cached) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  c.pinCached = cached;
}

// A result of 0 erases the entry instead of storing it, since enter already treats a stored 0 as
// no failure.
QEL_EXPORT void fakeDatevFail(const char* function, int result) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  if (result == 0) {
    c.failures.erase(function);
  } else {
    c.failures[function] = result;
  }
}

QEL_EXPORT void fakeDatevSetErrorText(int result, const char* text) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  c.errorTexts[result] = text;
}

// Copies the log while holding the lock. The log itself stays, so later calls keep adding to it
// until fakeDatevReset.
QEL_EXPORT void fakeDatevCalls(std::vector<std::string>* out) {
  Card& c = card();
  std::lock_guard lock(c.mutex);
  *out = c.calls;
}
