// A provider library for the tests: the exports of a provider over one simulated card, and
// the control functions of TestProviderControl.h. Built as:
//   full;
//   QEL_TEST_PROVIDER_NO_GET_STATUS: without QelPkiProvGetStatus;
//   QEL_TEST_PROVIDER_V3: API version 3 without QelPkiProvGetInfoQelPki;
//   QEL_TEST_PROVIDER_NO_DECRYPT: without QelPkiProvRsaPrivatDecrypt.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/interfaces/QelPkiProvExports.h"
#include "support/fakes/TestProviderControl.h"

// C linkage with default visibility, so each export can be found by its plain name with dlsym.
#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#ifdef QEL_TEST_PROVIDER_V3
// The answer to the API-version question until testProviderSetApiVersion changes it;
// testProviderReset restores it.
constexpr int buildApiVersion = 3;
#else
constexpr int buildApiVersion = 2;
#endif

// Codes returned through err. errNoCard also covers an unknown certificate number and an
// out-of-range CA index.
constexpr int errNoCard = 0x6A82;
constexpr int errBadArgument = 0x6700;
constexpr int errKeyOperation = 0x6F00;

using Bytes = std::vector<std::uint8_t>;

// The single simulated card and everything the tests set or read. All fields are guarded by mutex,
// and the interface's log and status functions are called only with the mutex released.
struct Provider {
  std::mutex mutex;
  int apiVersion = buildApiVersion;
  // Non-zero: QelPkiProvInit returns null with this err.
  int initErr = 0;
  bool refuseCallback = false;
  QelPkiProvLogFunction log = nullptr;
  // Set by QelPkiProvSetParam and cleared by QelPkiProvClose and testProviderReset; while it is
  // empty, delivered states are dropped.
  std::optional<QelPkiProvStatusCallback> callback;
  // A state waiting for testProviderNextCall delivery; a second one set before delivery replaces
  // the first.
  std::optional<int> pendingState;
  // Threads started for testProviderThread delivery, joined by joinThreads.
  std::vector<std::thread> threads;
  std::string pin = "1234";
  // What the last PIN-taking function received, "(null)" for a null pointer, or the new PIN after
  // a successful change or unblock.
  std::string lastPin;
  std::string errorText;
  int language = -1;
  // Keyed by the certNr the interface asks for, while caCerts is indexed by position.
  std::map<int, Bytes> certs;
  std::vector<Bytes> caCerts;
  qel::mivera::EvpPkeyPtr key;
  // Values from testProviderSetInfo by id, each answered as 4 bytes.
  std::map<int, int> info;
  std::vector<std::string> calls;
};

Provider& provider() {
  static Provider p;
  return p;
}

// The handle is the singleton's address, and every check of h compares against it.
QelPkiProvHandle handle() { return &provider(); }

void record(const std::string& call) {
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  p.calls.push_back(call);
}

// Calls the interface's status function without holding the provider's lock: the
// interface calls back into the provider from there.
void deliver(int state) {
  Provider& p = provider();
  std::optional<QelPkiProvStatusCallback> callback;
  {
    std::lock_guard lock(p.mutex);
    // The callback is copied out so it can be called after the lock is released, even if
    // QelPkiProvClose resets it meanwhile.
    callback = p.callback;
  }
  // Without a registered callback the state is dropped; a pending state has been consumed either
  // way.
  if (callback && callback->function != nullptr) {
    callback->function(callback->context, state);
  }
}

void deliverPending() {
  Provider& p = provider();
  std::optional<int> state;
  {
    std::lock_guard lock(p.mutex);
    // The swap leaves pendingState empty, so each state is delivered at most once, and a state set
    // during delivery waits for a later call.
    state.swap(p.pendingState);
  }
  if (state) {
    deliver(*state);
  }
}

// The start of every function that acts on the card: logs the call, delivers a pending
// card state.
bool enter(QelPkiProvHandle h, const std::string& call) {
  // Recorded before the handle check, so calls with a foreign handle still appear in the log; such
  // calls return false without touching err.
  record(call);
  deliverPending();
  return h == handle();
}

// The threads are moved out under the lock and joined without it, because a delivering thread
// takes the mutex in deliver.
void joinThreads() {
  Provider& p = provider();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(p.mutex);
    threads.swap(p.threads);
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

// Writes a 4-byte int32. *length must offer at least 4 and becomes 4: with *length 8 the call
// succeeds and sets it to 4, and with *length 2 it fails with nothing written.
bool writeInt(int value, void* out, int* length) {
  const std::int32_t v = value;
  if (out == nullptr || length == nullptr || *length < static_cast<int>(sizeof v)) {
    return false;
  }
  std::memcpy(out, &v, sizeof v);
  *length = sizeof v;
  return true;
}

// Returns 1 with the byte count in *length, or 0 with errBadArgument when the buffer is missing or
// shorter than the data; the needed size is not reported.
int copyOut(const Bytes& bytes, std::uint8_t* buffer, int* length, int* err) {
  if (buffer == nullptr || length == nullptr || *length < static_cast<int>(bytes.size())) {
    *err = errBadArgument;
    return 0;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *length = static_cast<int>(bytes.size());
  return 1;
}

// PIN functions and private-key functions alike: the PIN must be the card's.
bool pinAccepted(Provider& p, const char* pin, int* err) {
  // The caller must hold the mutex. lastPin is recorded before the check, so a refused PIN is
  // visible too.
  p.lastPin = pin != nullptr ? pin : "(null)";
  if (pin == nullptr || p.pin != pin) {
    *err = testProviderWrongPin;
    return false;
  }
  return true;
}

int runKey(bool sign, const char* call, QelPkiProvHandle h, const std::uint8_t* in, int inLength, const char* pin,
           std::uint8_t* out, int* outLength, int* err) {
  // enter takes the mutex itself, so it runs before the lock below.
  if (!enter(h, call)) {
    return 0;
  }
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  if (!pinAccepted(p, pin, err)) {
    return 0;
  }
  // *outLength is the capacity of out on entry and the result length on success.
  if (!p.key || in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr || *outLength < 0) {
    *err = errKeyOperation;
    return 0;
  }
  // PKCS#1 v1.5 padding in both directions: sign applies the private key to the input as given,
  // with no hashing, and decrypt strips that padding.
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(p.key.get(), nullptr));
  // Starts as the capacity of out; OpenSSL sets it to the number of bytes written.
  auto size = static_cast<std::size_t>(*outLength);
  const bool done = ctx != nullptr && (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    (sign ? EVP_PKEY_sign(ctx.get(), out, &size, in, static_cast<std::size_t>(inLength))
                          : EVP_PKEY_decrypt(ctx.get(), out, &size, in, static_cast<std::size_t>(inLength))) == 1;
  if (!done) {
    *err = errKeyOperation;
    return 0;
  }
  *outLength = static_cast<int>(size);
  return 1;
}

}  // namespace

// ---- The exports

QEL_EXPORT QelPkiProvHandle QelPkiProvInit(QelPkiProvLogFunction log, int* err) {
  // Recorded before the failure check, so a refused init is still logged.
  record("QelPkiProvInit");
  Provider& p = provider();
  {
    std::lock_guard lock(p.mutex);
    if (p.initErr != 0) {
      *err = p.initErr;
      return nullptr;
    }
    p.log = log;
  }
  if (log != nullptr) {
    // Called after the lock is released, so the interface's log function runs without the
    // provider's mutex held.
    log(handle(), 3, "test provider: 100% ready");
  }
  return handle();
}

QEL_EXPORT int QelPkiProvClose(QelPkiProvHandle h) {
  // The cleanup below runs whatever handle is given; only the result depends on it.
  record("QelPkiProvClose");
  {
    Provider& p = provider();
    std::lock_guard lock(p.mutex);
    // The callback is reset before the join, so a delivery thread that has not yet copied it
    // delivers nothing.
    p.callback.reset();
    p.log = nullptr;
  }
  joinThreads();
  return h == handle() ? 1 : 0;
}

QEL_EXPORT int QelPkiProvGetInfo(QelPkiProvHandle h, int id, void* value, int* length) {
  // Not a card function: no pending state is delivered here.
  record("QelPkiProvGetInfo " + std::to_string(id));
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  if (h != handle()) {
    return 0;
  }
  if (id == qelPkiProvInfoApiVersion) {
    // An apiVersion of 0 gives no answer.
    return p.apiVersion != 0 && writeInt(p.apiVersion, value, length) ? 1 : 0;
  }
  const auto found = p.info.find(id);
  return found != p.info.end() && writeInt(found->second, value, length) ? 1 : 0;
}

#ifndef QEL_TEST_PROVIDER_V3
// Key questions of the session (100 bits, 101 type), the certificates-changed notice, and
// whatever testProviderSetInfo set.
QEL_EXPORT int QelPkiProvGetInfoQelPki(QelPkiProvHandle h, int id, int /*entry*/, void* value, int* length) {
  if (!enter(h, "QelPkiProvGetInfoQelPki " + std::to_string(id))) {
    return 0;
  }
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  // Answered with success and zero bytes; value is not written.
  if (id == qelPkiProvInfoCertificatesChanged) {
    if (length != nullptr) {
      *length = 0;
    }
    return 1;
  }
  // Key answers take precedence only while a key is set; otherwise ids 100 and 101 fall through to
  // the values from testProviderSetInfo. The type is 1 for an RSA key and 2 for any other.
  if (p.key && (id == 100 || id == 101)) {
    const int type = EVP_PKEY_get_base_id(p.key.get()) == EVP_PKEY_RSA ? 1 : 2;
    return writeInt(id == 100 ? EVP_PKEY_get_bits(p.key.get()) : type, value, length) ? 1 : 0;
  }
  const auto found = p.info.find(id);
  return found != p.info.end() && writeInt(found->second, value, length) ? 1 : 0;
}
#endif

QEL_EXPORT int QelPkiProvSetParam(QelPkiProvHandle h, int id, const void* value, int length) {
  record("QelPkiProvSetParam " + std::to_string(id));
  Provider& p = provider();
  // Records but does not use enter, so a pending state is delivered only after the new callback is
  // in place.
  if (h != handle() || value == nullptr) {
    return 0;
  }
  if (id == qelPkiProvParamLanguage) {
    std::lock_guard lock(p.mutex);
    // The language must be exactly one int32.
    if (length != static_cast<int>(sizeof(std::int32_t))) {
      return 0;
    }
    std::int32_t language = 0;
    std::memcpy(&language, value, sizeof language);
    p.language = language;
    return 1;
  }
  if (id != qelPkiProvParamStatusCallback) {
    return 0;
  }
  {
    std::lock_guard lock(p.mutex);
    // The record is read with the layout of this platform, as a provider built here does.
    if (p.refuseCallback || length != static_cast<int>(sizeof(QelPkiProvStatusCallback))) {
      return 0;
    }
    QelPkiProvStatusCallback callback{};
    std::memcpy(&callback, value, sizeof callback);
    p.callback = callback;
  }
  // Runs outside the lock because deliver takes it. A state set with testProviderNextCall before
  // registration arrives here.
  deliverPending();
  return 1;
}

QEL_EXPORT const char* QelPkiProvGetErrorStr(QelPkiProvHandle /*h*/, int err) {
  record("QelPkiProvGetErrorStr " + std::to_string(err));
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  // The pointer into errorText stays valid until testProviderSetErrorText or testProviderReset
  // replaces the text; err is only logged.
  return p.errorText.c_str();
}

#ifndef QEL_TEST_PROVIDER_NO_GET_STATUS
QEL_EXPORT int QelPkiProvGetStatus(QelPkiProvHandle /*h*/, int* /*state*/) {
  record("QelPkiProvGetStatus");
  // Always returns 0, so no card state is obtained this way; the call is only recorded.
  return 0;
}
#endif

QEL_EXPORT int QelPkiProvCheckPin(QelPkiProvHandle h, int /*certNr*/, const char* pin, int* err) {
  if (!enter(h, "QelPkiProvCheckPin")) {
    return 0;
  }
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  return pinAccepted(p, pin, err) ? 1 : 0;
}

QEL_EXPORT int QelPkiProvChangePin(QelPkiProvHandle h, int /*certNr*/, const char* oldPin, const char* newPin,
                                   int* err) {
  if (!enter(h, "QelPkiProvChangePin")) {
    return 0;
  }
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  // On success, the new PIN becomes both the card's PIN and lastPin.
  if (!pinAccepted(p, oldPin, err) || newPin == nullptr) {
    return 0;
  }
  p.pin = p.lastPin = newPin;
  return 1;
}

QEL_EXPORT int QelPkiProvUnblockPin(QelPkiProvHandle h, int /*certNr*/, const char* unblockCode, const char* newPin,
                                    int* err) {
  if (!enter(h, "QelPkiProvUnblockPin")) {
    return 0;
  }
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  // The unblock code does not go through pinAccepted, so a refused unblock leaves lastPin as it
  // was.
  if (unblockCode == nullptr || newPin == nullptr || std::strcmp(unblockCode, testProviderUnblockCode) != 0) {
    *err = testProviderWrongPin;
    return 0;
  }
  p.pin = p.lastPin = newPin;
  return 1;
}

// Records the call and delivers a pending state; there is no login state to clear.
QEL_EXPORT int QelPkiProvLogout(QelPkiProvHandle h, int* /*err*/) { return enter(h, "QelPkiProvLogout") ? 1 : 0; }

QEL_EXPORT int QelPkiProvGetCert(QelPkiProvHandle h, int certNr, std::uint8_t* buffer, int* length, int* err) {
  if (!enter(h, "QelPkiProvGetCert " + std::to_string(certNr))) {
    return 0;
  }
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  const auto found = p.certs.find(certNr);
  // An unknown number fails with errNoCard.
  if (found == p.certs.end()) {
    *err = errNoCard;
    return 0;
  }
  return copyOut(found->second, buffer, length, err);
}

// Called by the interface while it reads the CA certificates, also from inside its status
// function: delivers no card state.
QEL_EXPORT int QelPkiProvGetIssuerCert(QelPkiProvHandle h, int index, std::uint8_t* buffer, int* length, int* err) {
  record("QelPkiProvGetIssuerCert " + std::to_string(index));
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  // The index is checked at both ends before it is used as an unsigned index.
  if (h != handle() || index < 0 || static_cast<std::size_t>(index) >= p.caCerts.size()) {
    *err = errNoCard;
    return 0;
  }
  return copyOut(p.caCerts[static_cast<std::size_t>(index)], buffer, length, err);
}

QEL_EXPORT int QelPkiProvRsaPrivatEncrypt(QelPkiProvHandle h, int /*certNr*/, const std::uint8_t* in, int inLength,
                                          const char* pin, std::uint8_t* out, int* outLength, int* err) {
  return runKey(true, "QelPkiProvRsaPrivatEncrypt", h, in, inLength, pin, out, outLength, err);
}

#ifndef QEL_TEST_PROVIDER_NO_DECRYPT
QEL_EXPORT int QelPkiProvRsaPrivatDecrypt(QelPkiProvHandle h, int /*certNr*/, const std::uint8_t* in, int inLength,
                                          const char* pin, std::uint8_t* out, int* outLength, int* err) {
  return runKey(false, "QelPkiProvRsaPrivatDecrypt", h, in, inLength, pin, out, outLength, err);
}
#endif

// ---- The controls

QEL_EXPORT void testProviderReset() {
  // Threads are joined first and without the lock, since a delivering thread takes it.
  joinThreads();
  Provider& p = provider();
  std::lock_guard lock(p.mutex);
  p.apiVersion = buildApiVersion;
  p.initErr = 0;
  p.refuseCallback = false;
  p.log = nullptr;
  p.callback.reset();
  p.pendingState.reset();
  p.pin = "1234";
  p.lastPin.clear();
  // The text returned for every err until it is changed.
  p.errorText = "PIN wrong";
  p.language = -1;
  p.certs.clear();
  p.caCerts.clear();
  p.key.reset();
  p.info.clear();
  p.calls.clear();
}

QEL_EXPORT void testProviderSetApiVersion(int version) {
  std::lock_guard lock(provider().mutex);
  provider().apiVersion = version;
}

QEL_EXPORT void testProviderFailInit(int err) {
  std::lock_guard lock(provider().mutex);
  provider().initErr = err;
}

QEL_EXPORT void testProviderRefuseStatusCallback(int refuse) {
  std::lock_guard lock(provider().mutex);
  provider().refuseCallback = refuse != 0;
}

// Any delivery other than testProviderThread and testProviderNextCall, testProviderNow included,
// delivers on the caller's thread before returning.
QEL_EXPORT void testProviderSetCard(int state, int delivery) {
  Provider& p = provider();
  switch (delivery) {
    case testProviderThread: {
      std::lock_guard lock(p.mutex);
      // The thread starts under the lock, but deliver needs the lock only to copy the callback, so
      // it waits at most until this block ends.
      p.threads.emplace_back(deliver, state);
      break;
    }
    case testProviderNextCall: {
      std::lock_guard lock(p.mutex);
      // Replaces any pending state not yet delivered.
      p.pendingState = state;
      break;
    }
    default:
      deliver(state);
  }
}

QEL_EXPORT void testProviderJoin() { joinThreads(); }

QEL_EXPORT void testProviderSetPin(const char* pin) {
  std::lock_guard lock(provider().mutex);
  provider().pin = pin;
}

QEL_EXPORT void testProviderSetErrorText(const char* text) {
  std::lock_guard lock(provider().mutex);
  provider().errorText = text;
}

QEL_EXPORT void testProviderSetCert(int certNr, const std::uint8_t* der, int length) {
  std::lock_guard lock(provider().mutex);
  // Copies length bytes from der, so the caller's buffer is not needed afterwards.
  provider().certs[certNr] = Bytes(der, der + length);
}

QEL_EXPORT void testProviderAddCaCert(const std::uint8_t* der, int length) {
  std::lock_guard lock(provider().mutex);
  provider().caCerts.emplace_back(der, der + length);
}

QEL_EXPORT void testProviderClearCaCerts() {
  std::lock_guard lock(provider().mutex);
  provider().caCerts.clear();
}

QEL_EXPORT void testProviderSetKey(const std::uint8_t* der, int length) {
  const unsigned char* p = der;
  std::lock_guard lock(provider().mutex);
  // d2i_AutoPrivateKey detects the key format itself. A parse failure leaves no key, and the
  // private-key functions then fail with errKeyOperation.
  provider().key.reset(d2i_AutoPrivateKey(nullptr, &p, length));
}

QEL_EXPORT void testProviderSetInfo(int id, int value) {
  std::lock_guard lock(provider().mutex);
  provider().info[id] = value;
}

QEL_EXPORT void testProviderLastPin(std::string* out) {
  std::lock_guard lock(provider().mutex);
  *out = provider().lastPin;
}

QEL_EXPORT int testProviderLanguage() {
  std::lock_guard lock(provider().mutex);
  return provider().language;
}

// A copy taken under the lock; later calls do not change out.
QEL_EXPORT void testProviderCalls(std::vector<std::string>* out) {
  std::lock_guard lock(provider().mutex);
  *out = provider().calls;
}
