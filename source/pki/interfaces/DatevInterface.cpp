/*
 * Binds the DATEV card library at Init and maps the PKI operations onto its exports: certificate
 * reads, the private-key encryption, the PIN check and the PIN-cache query. Operations it does not
 * offer answer NotSupported. Each operation first tests the function pointer it needs and answers
 * through NoLibrary when it is null. BindLibraries clears all pointers when any required one is
 * missing, so a partly bound library is never used. Library calls run under InterfaceGuard, and
 * nonzero results become session errors through ReportError. CheckState, run by the status thread,
 * polls DVCCSAbase_IsChipcardInserted and reports changes through the state callback.
 */
#include "pki/interfaces/DatevInterface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "pki/CallerBuffer.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/SecretBuffer.h"

namespace {

using namespace qel::pki;

namespace message = qel::pki::message;
// The room offered for an error text; ReportError forces its last byte to NUL.
constexpr int errorTextSize = 255;
// What CheckPin hands to DVCCSAbase_CryptOnCardPIN: zero bytes, and room for the answer.
constexpr int pinProbeSize = 10;
// Passed to the library as the answer's room; the answer itself is not used.
constexpr int pinProbeAnswerSize = 128;
// A DER certificate's outer header: 30 82 and a 16-bit length.
constexpr int derHeaderSize = 4;

}  // namespace

// Returns a new object, released through the base class.
QelPkiInterface* CreateDatevInterface() { return new DatevInterface(); }

DatevInterface::DatevInterface() {
  typeName_ = "Datev";
  statusThreadEnabled_ = 1;
  lockForStateChecks_ = 1;
}

DatevInterface::~DatevInterface() = default;

// ---- Binding the libraries

int DatevInterface::Init(const char* name, int p2, int p3, int* err) {
  int ignored = 0;
  // With a null err, the pointer is redirected to a local, so the code below can write *err
  // without testing it.
  err = errOrIgnored(err, ignored);
  *err = 0;
  // On failure, err keeps the code BindLibraries set.
  if (!BindLibraries(err)) {
    return 0;
  }
  {
    const InterfaceGuard lock(*this);
    std::uint8_t zero = 0;
    // The start-up call runs under the lock; its result is not examined.
    exports_.universal(datevUniversalAtStart, &zero, 1);
  }
  // Before the status thread starts, so that its first turn already counts.
  pollingActive_ = 1;
  // Returns the base Init's result.
  return QelPkiInterface::Init(name, p2, p3, err);
}

// Loading the card library failing and a symbol missing both give errFunctionMissing.
bool DatevInterface::BindLibraries(int* err) {
  try {
    cardModule_.load(cardLibrary);
  } catch (const std::exception& e) {
    *err = errFunctionMissing;
    Log(LogLevel::error, "Datev: DLL DVCCSAbase002.dll not found");
    Log(LogLevel::operation, "Datev: %s", e.what());
    SetError<message::libraryNotFound>("", cardLibrary);
    return false;
  }
  bool complete = true;
  // resolve's exceptions are caught, leaving the pointer null.
  const auto lookUp = [&](const qel::SharedLib& module, const char* symbol, auto& function) {
    try {
      module.resolve(symbol, function);
    } catch (const std::exception&) {
      function = nullptr;
    }
    return function != nullptr;
  };
  // lookUp comes first in the &&, so every symbol is resolved even after one is missing.
  const auto require = [&](const char* symbol, auto& function) { complete = lookUp(cardModule_, symbol, function) && complete; };
  Exports& e = exports_;
  require("DVCCSAbase_ReadCertificates", e.readCertificates);
  require("DVCCSAbase_CryptOnCard", e.cryptOnCard);
  require("DVCCSAbase_CryptOnCardPIN", e.cryptOnCardPin);
  require("DVCCSAbase_IsChipcardInserted", e.isChipcardInserted);
  require("DVCCSAbase_SetPINCache", e.setPinCache);
  require("DVCCSAbase_GetErrorText", e.getErrorText);
  require("DVCCSAbase_SetGlobalPIN", e.setGlobalPin);
  require("DVCCSAbase_SetApplicationPIN", e.setApplicationPin);
  require("DVCCSAbase_Universal", e.universal);
  if (!complete) {
    *err = errFunctionMissing;
    Log(LogLevel::error, "Datev: Function not found");
    SetError<message::functionsMissing>("");
    // Clearing every pointer sends each later operation to NoLibrary.
    exports_ = {};
    cardModule_.close();
    return false;
  }
  // The cache query is optional: the card library's own is tried first, then the second library's.
  // A failure to load that library is only logged, and binding still succeeds.
  if (!lookUp(cardModule_, "DVCCSAbase_IsPinInCache", e.isPinInCache)) {
    try {
      pinCacheModule_.load(pinCacheLibrary);
      lookUp(pinCacheModule_, "DVCCSAqel_IsPinInCache", e.isPinInCache);
    } catch (const std::exception& ex) {
      Log(LogLevel::operation, "Datev: %s", ex.what());
    }
  }
  return true;
}

// ---- Operations

int DatevInterface::GetInfo(int type, int /*index*/, void* buffer, int* length) {
  constexpr int infoMediaType = 8;
  // Other types go to NotSupported with a null err, so no err code is set.
  if (type != infoMediaType) {
    return NotSupported(nullptr);
  }
  // The caller must offer exactly 4 bytes.
  if (buffer == nullptr || length == nullptr || *length != 4) {
    return 0;
  }
  const std::int32_t value = mediaType;
  std::memcpy(buffer, &value, sizeof value);
  return 1;
}

int DatevInterface::CheckPin(int certNr, const char* pin, int* err) {
  int ignored = 0;
  err = errOrIgnored(err, ignored);
  Log(LogLevel::operation, "Datev: CheckPin  begin");
  if (exports_.universal == nullptr) {
    return NoLibrary(err);
  }
  if (pin == nullptr) {
    *err = errBadParameter;
    return 0;
  }
  // A cut PIN would be a wrong one, and cost a retry.
  const std::size_t pinLength = std::strlen(pin);
  // The PIN needs room for its NUL: 254 characters are accepted, 255 are refused before the
  // library sees them.
  if (pinLength >= static_cast<std::size_t>(pinBufferSize)) {
    *err = errPinLength;
    Log(LogLevel::error, "Datev: PIN too long");
    SetError<message::wrongPinLength>("");
    return 0;
  }
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  // The cache is switched on before each check; its result is ignored.
  exports_.setPinCache(1);
  SecretBuffer pinBuffer(pinBufferSize);
  std::memcpy(pinBuffer.data(), pin, pinLength + 1);
  int result = 0;
  // With a cache query, the PIN is checked by a CryptOnCardPIN on 10 zero bytes. Without one,
  // Universal function 1 gets the whole 255-byte buffer.
  if (exports_.isPinInCache != nullptr) {
    const std::uint8_t probe[pinProbeSize] = {};
    std::uint8_t answer[pinProbeAnswerSize];
    int answerLength = sizeof answer;
    result = exports_.cryptOnCardPin(reinterpret_cast<const char*>(pinBuffer.data()), KindOf(certNr),
                                     datevCryptMode, probe, pinProbeSize, answer, &answerLength);
  } else {
    result = exports_.universal(datevUniversalPin, pinBuffer.data(), pinBufferSize);
  }
  if (result != 0) {
    ReportError(result);
    *err = errPinCheckFailed;
    return 0;
  }
  return 1;
}

int DatevInterface::ChangePin(int /*certNr*/, const char* /*oldPin*/, const char* /*newPin*/, int* err) {
  Log(LogLevel::operation, "ChangePin  ");
  return NotSupported(err);
}

// Answers 1 whenever out is non-null. *out stays 0 without a query or when the lock is not taken.
int DatevInterface::IsEnterPin(int /*certNr*/, int* out) {
  if (out == nullptr) {
    return 0;
  }
  *out = 0;
  if (exports_.isPinInCache != nullptr) {
    const InterfaceGuard lock(*this);
    std::uint8_t cached = 0;
    if (lock) {
      exports_.isPinInCache(&cached);
    }
    *out = cached;
  }
  Log(LogLevel::operation, "Datev: DvIsPinInCache  %d", *out);
  return 1;
}

int DatevInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(LogLevel::operation, "DatevInterface::GetCert ");
  // Select 0 and no certificate, as the exports require for a key kind.
  return ReadCertificate(KindOf(certNr), 0, nullptr, 0, buffer, length);
}

int DatevInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  Log(LogLevel::operation, "DatevInterface::GetIssuerCert ");
  // The issuer lookup needs the certificate whose issuer is wanted.
  if (cert == nullptr || certLength <= 0) {
    return 0;
  }
  return ReadCertificate(datevKindIssuer, 1, cert, certLength, buffer, length);
}

int DatevInterface::ReadCertificate(int kind, int select, const std::uint8_t* cert, int certLength,
                                    std::uint8_t* buffer, int* length) {
  if (exports_.readCertificates == nullptr) {
    return NoLibrary(nullptr);
  }
  if (buffer == nullptr || length == nullptr || *length <= 0) {
    return 0;
  }
  const int room = *length;
  // Starts at the room, which the library reads and overwrites with the length delivered.
  int delivered = room;
  {
    const InterfaceGuard lock(*this);
    if (!lock) {
      return 0;
    }
    if (const int result = exports_.readCertificates(kind, select, 0, 0, cert, certLength, buffer, &delivered);
        result != 0) {
      ReportError(result);
      return 0;
    }
  }
  // The library may deliver more than the certificate: its DER header tells its length,
  // which must lie within what was delivered.
  if (delivered < derHeaderSize || delivered > room) {
    Log(LogLevel::error, "Datev: certificate of %d bytes unusable", delivered);
    SetError<message::invalidCertificateFormat>("");
    return 0;
  }
  // Bytes 2 and 3 are the 16-bit length after 30 82. For example, delivering 1200 bytes that start
  // 30 82 04 A0 gives 0x04A0 = 1184, plus 4, so 1188 bytes are returned.
  const int certSize = ((buffer[2] << 8) | buffer[3]) + derHeaderSize;
  if (certSize > delivered) {
    Log(LogLevel::error, "Datev: certificate of %d bytes cut to %d", certSize, delivered);
    SetError<message::invalidCertificateFormat>("");
    return 0;
  }
  *length = certSize;
  return 1;
}

int DatevInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                      int* outLength, int* err) {
  int ignored = 0;
  err = errOrIgnored(err, ignored);
  *err = errKeyOperation;
  if (exports_.cryptOnCard == nullptr) {
    return NoLibrary(err);
  }
  if (in == nullptr || inLength < 0 || out == nullptr || outLength == nullptr || *outLength <= 0) {
    *err = errBadParameter;
    return 0;
  }
  const int room = *outLength;
  int delivered = room;
  int result = 0;
  {
    const InterfaceGuard lock(*this);
    if (!lock) {
      return 0;
    }
    result = exports_.cryptOnCard(KindOf(certNr), datevCryptMode, in, inLength, out, &delivered);
    Log(LogLevel::tokenDetail, "DatevInterface::RsaPrivatEncrypt err=%d", result);
    if (result != 0) {
      ReportError(result);
      return 0;
    }
  }
  // A size outside 0..room is refused with errBufferTooSmall.
  if (delivered < 0 || delivered > room) {
    Log(LogLevel::error, "Datev: result of %d bytes does not fit %d", delivered, room);
    *err = errBufferTooSmall;
    return 0;
  }
  *outLength = delivered;
  return 1;
}

int DatevInterface::RsaPrivateDecrypt(int /*certNr*/, const std::uint8_t* /*in*/, int /*inLength*/,
                                      const PaddingParams* /*params*/, std::uint8_t* /*out*/, int* /*outLength*/,
                                      int* err) {
  Log(LogLevel::operation, "Datev: RsaPrivateDecrypt not supported");
  return NotSupported(err);
}

int DatevInterface::GetData(int /*type*/, int /*index*/, std::uint8_t* /*buffer*/, int* /*length*/, int* err) {
  return NotSupported(err);
}

int DatevInterface::UpdateData(int /*type*/, int /*index*/, const std::uint8_t* /*data*/, int /*length*/, int* err) {
  return NotSupported(err);
}

// ---- The card watch (status thread, under the interface lock)

void DatevInterface::CheckState() {
  // The counter climbs to firstWatchedCheck and stops there: calls 1 to 3 return here, and from
  // call 4 every call polls.
  if (stateTickCounter_ < firstWatchedCheck) {
    ++stateTickCounter_;
  }
  if (stateTickCounter_ < firstWatchedCheck || exports_.isChipcardInserted == nullptr) {
    return;
  }
  std::int32_t cardId = 0;
  int present = 0;
  // Nonzero means no card. Clearing lastCardId_ lets the next card count as present at once.
  if (exports_.isChipcardInserted(&cardId) != 0) {
    lastCardId_ = 0;
  } else {
    // Another card than the last one: absent for this check.
    present = lastCardId_ != 0 && cardId != lastCardId_ ? 0 : 1;
    lastCardId_ = cardId;
  }
  // The flags and the callback change only on a change.
  if (present != lastReportedState_) {
    cardReady_ = present;
    cardPresent_ = present;
    if (const QelPkiStateCallback callback = stateCallback_) {
      callback(session_, present);
    }
    lastReportedState_ = present;
  }
}

// ---- Helpers

int DatevInterface::KindOf(int certNr) { return certNr == 1 ? datevKindFirstKey : datevKindOtherKey; }

// getErrorText is bound whenever any other export is, since BindLibraries binds all or none.
void DatevInterface::ReportError(int result) {
  char text[errorTextSize] = {};
  int length = errorTextSize;
  if (exports_.getErrorText(result, text, &length, 0) == 0 || text[0] == '\0') {
    // The library has no text for its code: the code says what little is known.
    Log(LogLevel::error, "  Error: %d", result);
    char what[48];
    // The code is printed as unsigned hex; for example, -1 prints as 0xffffffff.
    std::snprintf(what, sizeof what, "card library call (0x%x)", static_cast<unsigned>(result));
    SetError<message::operationFailed>("", what);
    return;
  }
  // The NUL is forced in case the library filled the whole buffer.
  text[errorTextSize - 1] = '\0';
  Log(LogLevel::error, "  Error: %s", text);
  SetForeignErrorText(text);
}

// Sets err only when err is non-null, and always answers 0.
int DatevInterface::NoLibrary(int* err) {
  qel::pki::setErr(err, errFunctionMissing);
  SetError<message::initFailure>("");
  return 0;
}
