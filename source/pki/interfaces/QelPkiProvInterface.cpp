/*
 * Loads the provider library named by the session, looks up its exports, starts it and registers a
 * status callback; every later operation goes to those exports. Card reports arrive through
 * StatusFromProvider and either fill the CA cache from the card or empty it, and GetIssuerCert
 * answers only from that cache. A PIN the provider accepts in CheckPin or ChangePin is kept in
 * cachedPin_ and revealed for each RSA call. Until Init has started the provider, provider_ stays
 * null, and operations fail through NoProvider with err 35.
 */
#include "pki/interfaces/QelPkiProvInterface.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "pki/CallerBuffer.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiManager.h"
#include "pki/SecretBuffer.h"
#include "x509/CertUtils.h"

namespace {

using namespace qel::pki;

// readerName_ keeps at most 255 characters of the path, but the full path is still the one loaded.
constexpr std::size_t readerNameSize = 256;
// Room for each CA certificate read from the card; a longer one is skipped.
constexpr int caCertRoom = 4096;
constexpr int nameTextSize = 512;

// Null strings become "", so the provider and the log never receive a null text.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

namespace message = qel::pki::message;

}  // namespace

QelPkiInterface* CreateQelPkiProvInterface() { return new QelPkiProvInterface(); }

// Nothing is loaded here; Init does the loading.
QelPkiProvInterface::QelPkiProvInterface() {
  typeName_ = "QELPKIPROV";
  errorPrefix_ = errorPrefix;
}

// The order matters: the cache is cleared under the lock, then the provider is closed, then the
// library is unloaded, because closing after the unload would call into code that is no longer
// mapped. A throwing unload is only logged, since a destructor must not throw.
QelPkiProvInterface::~QelPkiProvInterface() {
  Log(LogLevel::lifecycle, "QelPkiProv: close begin");
  {
    const InterfaceGuard lock(*this);
    ClearCaCerts();
  }
  if (provider_ != nullptr) {
    exports_.close(provider_);
    provider_ = nullptr;
  }
  try {
    module_.close();
  } catch (const std::exception& e) {
    Log(LogLevel::error, "QelPkiProv: %s", e.what());
  }
  Log(LogLevel::lifecycle, "QelPkiProv: close end");
}

// ---- Loading

int QelPkiProvInterface::Init(const char* name, int p2, int p3, int* err) {
  // A null err is pointed at a local, so later writes need no checks.
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  *err = 0;
  const char* path = orEmpty(name);
  readerName_.assign(path, std::min(std::strlen(path), readerNameSize - 1));
  // On a load failure the base Init is never reached.
  if (!LoadProvider(path, err)) {
    return 0;
  }
  pollingActive_ = 1;
  // Gets the original name, which may be null.
  return QelPkiInterface::Init(name, p2, p3, err);
}

bool QelPkiProvInterface::LoadProvider(const char* path, int* err) {
  Log(LogLevel::error, "QelPkiProv: Open Dll %s", path);
  try {
    // An empty path is handled like an unloadable library: err 34.
    if (path[0] == '\0') {
      throw std::invalid_argument("no library named");
    }
    module_.load(path);
  } catch (const std::exception& e) {
    *err = errLibraryNotFound;
    Log(LogLevel::error, "QelPkiProv: DLL not found !");
    Log(LogLevel::operation, "QelPkiProv: %s", e.what());
    SetError<message::libraryNotFound>(errorPrefix, path);
    return false;
  }
  // The module is unloaded and the exports are reset, so no pointer into unloaded code remains;
  // provider_ stays null.
  if (const int missing = LookUpExports(); missing != 0) {
    *err = errFunctionMissing;
    Log(LogLevel::error, "QelPkiProv: Function not found ! Nr=%d", missing);
    SetError<message::functionsMissing>(errorPrefix);
    exports_ = {};
    module_.close();
    return false;
  }
  Log(LogLevel::tokenInfo, "QelPkiProv: vor QelPkiProvInit");
  int providerErr = 0;
  provider_ = exports_.init(LogFromProvider, &providerErr);
  // On an init failure the module stays loaded and the destructor unloads it.
  if (provider_ == nullptr) {
    *err = errLibraryInit;
    Log(LogLevel::error, "QelPkiProv: QelPkiProvInit  failure %x", static_cast<unsigned>(providerErr));
    SetError<message::initFailure>(errorPrefix);
    return false;
  }
  int version = 0;
  // A provider that gives no 4-byte answer counts as API version 1.
  if (!QueryInfo(qelPkiProvInfoApiVersion, &version)) {
    version = 1;
  }
  Log(LogLevel::operation, "QelPkiProv: DLL has API version %d", version);
  // A missing v3 export is only logged; GetInfo then answers NotSupported.
  if (version > 2 && exports_.getInfoQelPki == nullptr) {
    Log(LogLevel::error, "QelPkiProv: optional v3 function \"QelPkiProvGetInfoQelPki\" is missing");
  }
  // A refused callback sets *err, yet the load still counts as a success.
  RegisterStatusCallback(err);
  Log(LogLevel::operation, "QelPkiProv: QelPkiProvInit ok !");
  return true;
}

// Lookups go on after the first miss, but only the first one sets missing. For example, if
// QelPkiProvClose is absent, position is 2 and the result is 3. The optional export does not
// advance position, so a missing QelPkiProvSetParam gives 5.
int QelPkiProvInterface::LookUpExports() {
  int position = 0;
  int missing = 0;
  // A resolve that throws counts as a missing function.
  const auto lookUp = [&](const char* name, auto& function) {
    try {
      module_.resolve(name, function);
    } catch (const std::exception&) {
      function = nullptr;
    }
    return function != nullptr;
  };
  const auto require = [&](const char* name, auto& function) {
    ++position;
    if (!lookUp(name, function) && missing == 0) {
      missing = position + 1;
    }
  };
  Exports& e = exports_;
  require("QelPkiProvInit", e.init);
  require("QelPkiProvClose", e.close);
  require("QelPkiProvGetInfo", e.getInfo);
  lookUp("QelPkiProvGetInfoQelPki", e.getInfoQelPki);
  require("QelPkiProvSetParam", e.setParam);
  require("QelPkiProvGetErrorStr", e.getErrorStr);
  // Required to be present even though it is never called.
  require("QelPkiProvGetStatus", e.getStatus);
  require("QelPkiProvCheckPin", e.checkPin);
  require("QelPkiProvChangePin", e.changePin);
  require("QelPkiProvUnblockPin", e.unblockPin);
  require("QelPkiProvLogout", e.logout);
  require("QelPkiProvGetCert", e.getCert);
  require("QelPkiProvGetIssuerCert", e.getIssuerCert);
  require("QelPkiProvRsaPrivatEncrypt", e.rsaPrivatEncrypt);
  require("QelPkiProvRsaPrivatDecrypt", e.rsaPrivatDecrypt);
  return missing;
}

// statusCallback_ is a member, so the address the provider keeps stays valid while this object
// lives; it is filled before SetParam.
void QelPkiProvInterface::RegisterStatusCallback(int* err) {
  // The provider may report the card at once, from inside SetParam.
  statusCallback_ = {this, StatusFromProvider};
  if (exports_.setParam(provider_, qelPkiProvParamStatusCallback, &statusCallback_,
                        static_cast<int>(sizeof statusCallback_)) == 0) {
    *err = errLibraryInit;
    Log(LogLevel::error, "QelPkiProv: Provider does not support status callback. Old version?");
    SetError<message::notSupported>(errorPrefix);
  }
}

// ---- Callbacks from the provider (C code: nothing may be thrown into it)

void QelPkiProvInterface::LogFromProvider(void* /*context*/, int level, const char* text) {
  // Called from C code, so exceptions end here. A negative level becomes 0, and without a manager
  // the line is dropped.
  try {
    if (QelPkiManager* manager = QelPkiManager::Instance()) {
      manager->WriteLog(static_cast<unsigned>(std::max(level, 0)), orEmpty(text));
    }
  } catch (const std::exception&) {
  }
}

void QelPkiProvInterface::StatusFromProvider(void* context, int state) {
  // context is the this registered in RegisterStatusCallback.
  auto* self = static_cast<QelPkiProvInterface*>(context);
  try {
    self->CardStateChanged(state);
  } catch (const std::exception& e) {
    self->Log(LogLevel::error, "QelPkiProv: CheckState failed: %s", e.what());
  }
}

void QelPkiProvInterface::CardStateChanged(int state) {
  // Any state other than 1 counts as absent.
  const int present = state == qelPkiProvCardPresent ? 1 : 0;
  {
    const InterfaceGuard lock(*this);
    // When the lock cannot be taken, or the state repeats an earlier report, nothing happens, so
    // duplicate reports neither re-read nor clear the cache.
    if (!lock || present == cardPresent_) {
      return;
    }
    cardPresent_ = present;
    if (present != 0) {
      Log(LogLevel::operation, "QelPkiProv: CheckState: card present");
      ReadCaCerts();
    } else {
      Log(LogLevel::operation, "QelPkiProv: CheckState: card absent");
      ClearCaCerts();
    }
  }
  // The state callback is copied and then run after the lock's scope ends, with the same present
  // value.
  if (const QelPkiStateCallback callback = stateCallback_) {
    callback(session_, present);
  }
}

void QelPkiProvInterface::ReadCaCerts() {
  // One buffer is reused for every index.
  std::vector<std::uint8_t> buffer(caCertRoom);
  for (int index = 0; index < caCacheSlots; ++index) {
    int length = caCertRoom;
    int providerErr = 0;
    // A failed read, an empty answer or a length beyond the room skips only that index, so the
    // cache can have gaps in card order.
    if (exports_.getIssuerCert(provider_, index, buffer.data(), &length, &providerErr) == 0 || length <= 0 ||
        length > caCertRoom) {
      continue;
    }
    char subject[nameTextSize];
    char issuer[nameTextSize];
    if (GetCertSubjectIssuerText(buffer.data(), length, subject, nameTextSize, issuer, nameTextSize) == 0) {
      Log(LogLevel::error, "QelPkiProv: readCaCerts [%d] CertGetSubjectAndIssuer failed!!", index);
      continue;
    }
    // This matters only when entries remain from before; new ones past caCacheSlots are dropped.
    if (caCache_.size() >= static_cast<std::size_t>(caCacheSlots)) {
      continue;  // every slot in use: dropped
    }
    // Only length bytes are copied; the subject text is the key that GetIssuerCert matches.
    caCache_.push_back({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length), subject});
    Log(LogLevel::detail, "QelPkiProv: readCaCerts [%d] subject=%s issuer=%s", index, subject, issuer);
  }
}

void QelPkiProvInterface::ClearCaCerts() {
  for (std::size_t slot = 0; slot < caCache_.size(); ++slot) {
    Log(LogLevel::traffic, "QelPkiProv: clearCaCerts freeing cert %d", static_cast<int>(slot));
  }
  caCache_.clear();
}

// ---- Information

bool QelPkiProvInterface::QueryInfo(int id, int* value) {
  if (provider_ == nullptr) {
    return false;
  }
  std::int32_t answer = 0;
  // length is room on entry; an answer of any size other than 4 bytes is treated as no answer.
  int length = sizeof answer;
  if (exports_.getInfo(provider_, id, &answer, &length) == 0 || length != static_cast<int>(sizeof answer)) {
    return false;
  }
  *value = answer;
  return true;
}

// A null out skips the query. A failed query or any value other than 1 gives 0.
void QelPkiProvInterface::AnswerFlag(int id, int* out) {
  int value = 0;
  if (out != nullptr) {
    *out = QueryInfo(id, &value) && value == 1 ? 1 : 0;
  }
}

// The result tells whether the provider answered, and *value is 1 only when it answered 1. A
// failed query gives result 0 and *value 0.
int QelPkiProvInterface::IsPinPadReader(int* value) {
  int answer = 0;
  const bool known = QueryInfo(qelPkiProvInfoPinPad, &answer);
  const int pinPad = known && answer == 1 ? 1 : 0;
  if (value != nullptr) {
    *value = pinPad;
  }
  Log(LogLevel::operation, "QelPkiProv: IsPinPadReader  %d", pinPad);
  return known ? 1 : 0;
}

int QelPkiProvInterface::GetInfo(int type, int index, void* buffer, int* length) {
  if (provider_ == nullptr) {
    return NoProvider(nullptr);
  }
  if (exports_.getInfoQelPki == nullptr) {
    return NotSupported(nullptr);
  }
  // A null length fails without setting an error text.
  if (length == nullptr) {
    return 0;
  }
  const int room = *length;
  const int result = exports_.getInfoQelPki(provider_, type, index, buffer, length);
  // A negative length or one beyond the caller's room counts as a failure, even when the provider
  // returned nonzero.
  if (result == 0 || *length < 0 || *length > room) {
    return 0;
  }
  // After this id the cache is rebuilt under the lock; if the lock fails the rebuild is skipped,
  // but the provider's result is still returned.
  if (type == qelPkiProvInfoCertificatesChanged) {
    Log(LogLevel::detail, "QelPkiProv: GetInfo: re-reading all certs");
    const InterfaceGuard lock(*this);
    if (lock) {
      ClearCaCerts();
      ReadCaCerts();
    }
  }
  return result;
}

// Always succeeds with an empty string.
int QelPkiProvInterface::GetSerialNumber(char* out) {
  if (out != nullptr) {
    out[0] = '\0';
  }
  return 1;
}

int QelPkiProvInterface::IsNullPin(int /*certNr*/, int* isNull, int* /*second*/) {
  // IsNullPin and IsEnterPin ask the same id; second is left untouched.
  AnswerFlag(qelPkiProvInfoPinState, isNull);
  return 1;
}

int QelPkiProvInterface::IsEnterPin(int /*certNr*/, int* out) {
  AnswerFlag(qelPkiProvInfoPinState, out);
  return 1;
}

int QelPkiProvInterface::GetPinFlag(int /*certNr*/, int* out) {
  AnswerFlag(qelPkiProvInfoPinFlag, out);
  return 1;
}

// ---- PIN

int QelPkiProvInterface::Logout(int /*certNr*/, int* err) {
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  Log(LogLevel::operation, "QelPkiProv: Logout");
  // When the lock fails, *err is left as the caller had it. A successful logout leaves cachedPin_
  // as it was.
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  if (provider_ == nullptr) {
    return NoProvider(err);
  }
  *err = 0;
  if (exports_.logout(provider_, err) != 0) {
    return 1;
  }
  ReportProviderError(*err);
  return 0;
}

// *err is preset before the lock, so a failed lock returns 0 with presetErr. The provider writes
// to a local; a refusal turns *err into 11. With ChangePin, a success therefore leaves *err at
// errPinFailed.
template <class Call>
int QelPkiProvInterface::RunPinFunction(const char* name, int presetErr, int* err, const char* pinToKeep, Call&& call) {
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  *err = presetErr;
  Log(LogLevel::operation, "QelPkiProv: %s", name);
  const InterfaceGuard lock(*this);
  int result = 0;
  if (lock && provider_ == nullptr) {
    NoProvider(err);
  } else if (lock) {
    int providerErr = 0;
    result = call(&providerErr);
    if (result == 0) {
      ReportPinFailure(providerErr, err);
    } else if (pinToKeep != nullptr) {
      // Replaces any PIN kept before.
      cachedPin_.store(pinToKeep);
    }
  }
  Log(LogLevel::operation, "QelPkiProv: %s ret=%ld", name, static_cast<long>(result));
  return result;
}

int QelPkiProvInterface::CheckPin(int certNr, const char* pin, int* err) {
  // A successful check keeps the PIN that was checked.
  return RunPinFunction("CheckPin", 0, err, orEmpty(pin), [&](int* providerErr) {
    return exports_.checkPin(provider_, certNr, orEmpty(pin), providerErr);
  });
}

int QelPkiProvInterface::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  // A successful change keeps the new PIN.
  return RunPinFunction("ChangePin", errPinFailed, err, orEmpty(newPin), [&](int* providerErr) {
    return exports_.changePin(provider_, certNr, orEmpty(oldPin), orEmpty(newPin), providerErr);
  });
}

int QelPkiProvInterface::UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) {
  // Keeps nothing, so a PIN kept before stays.
  return RunPinFunction("UnblockPin", errPinFailed, err, nullptr, [&](int* providerErr) {
    return exports_.unblockPin(provider_, certNr, orEmpty(unblockCode), orEmpty(newPin), providerErr);
  });
}

void QelPkiProvInterface::ReportPinFailure(int providerErr, int* err) {
  *err = errWrongPin;
  ReportProviderError(providerErr);
}

void QelPkiProvInterface::ReportProviderError(int providerErr) {
  // The language is set before GetErrorStr because the provider gives its text in the last
  // language set; it falls back to 0 when there is no manager, and the SetParam result is ignored.
  std::int32_t language = 0;
  if (const QelPkiManager* manager = QelPkiManager::Instance()) {
    language = manager->GetLanguage();
  }
  exports_.setParam(provider_, qelPkiProvParamLanguage, &language, static_cast<int>(sizeof language));
  const char* text = orEmpty(exports_.getErrorStr(provider_, providerErr));
  // A null or empty text falls back to the code; err 5 gives "provider call (5)".
  if (text[0] != '\0') {
    SetForeignErrorText(text);
    return;
  }
  const std::string what = "provider call (" + std::to_string(providerErr) + ")";
  SetError<message::operationFailed>(errorPrefix, what.c_str());
}

// Returns 0 so callers can return it directly.
int QelPkiProvInterface::NoProvider(int* err) {
  setErr(err, errLibraryInit);
  SetError<message::initFailure>(errorPrefix);
  return 0;
}

// ---- Certificates

int QelPkiProvInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(LogLevel::operation, "QelPkiProv: Get Cert %ld", static_cast<long>(certNr));
  const InterfaceGuard lock(*this);
  int result = 0;
  if (lock && provider_ == nullptr) {
    NoProvider(nullptr);
  } else if (lock && buffer != nullptr && length != nullptr && *length > 0) {
    const int room = *length;
    int providerErr = 0;
    result = exports_.getCert(provider_, certNr, buffer, length, &providerErr);
    if (result == 0) {
      ReportProviderError(providerErr);
    } else {
      char subject[256];
      // A success is rejected when the length is out of range or the DER does not decode to
      // subject text; the buffer may still hold the bytes.
      if (*length > 0 && *length <= room && GetCertSubjectText(buffer, *length, subject) != 0) {
        Log(LogLevel::operation, "QelPkiProv::GetCert Subject=%s", subject);
      } else {
        Log(LogLevel::error, "QelPkiProv::GetCert invalid certificate");
        SetError<message::invalidCertificateFormat>(errorPrefix);
        result = 0;
      }
    }
  }
  Log(LogLevel::operation, "QelPkiProv: Get Cert ret=%ld", static_cast<long>(result));
  return result;
}

int QelPkiProvInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  if (cert == nullptr || certLength <= 0) {
    return 0;
  }
  char subject[nameTextSize];
  char issuer[nameTextSize];
  // A certificate that does not decode, or a self-issued one, has no issuer here.
  if (GetCertSubjectIssuerText(cert, certLength, subject, nameTextSize, issuer, nameTextSize) == 0 ||
      std::strcmp(subject, issuer) == 0) {
    SetError<message::certificateNotFound>(errorPrefix);
    return 0;
  }
  Log(LogLevel::operation, "QelPkiProv: Get Issuer Cert [%s]", issuer);
  int result = 0;
  {
    const InterfaceGuard lock(*this);
    if (lock) {
      // The issuer text must equal a cached subject exactly; with no card the cache is empty and
      // the lookup fails.
      const auto found =
          std::find_if(caCache_.begin(), caCache_.end(), [&](const CaCert& ca) { return ca.subject == issuer; });
      if (found != caCache_.end()) {
        result = copyToCaller(found->der, buffer, length);
      } else {
        SetError<message::certificateNotFound>(errorPrefix);
      }
    }
  }
  Log(LogLevel::operation, "QelPkiProv: Get Issuer Cert ret=%ld", static_cast<long>(result));
  return result;
}

// ---- Private-key operations

int QelPkiProvInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                           int* outLength, int* err) {
  // Encrypt and decrypt differ only in the export they pass.
  const int result = RunPrivateKeyFunction(exports_.rsaPrivatEncrypt, certNr, in, inLength, out, outLength, err);
  Log(LogLevel::operation, "QelPkiProv: RsaPrivateEncrypt ret=%ld", static_cast<long>(result));
  return result;
}

int QelPkiProvInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                           const PaddingParams* /*params*/, std::uint8_t* out, int* outLength,
                                           int* err) {
  const int result = RunPrivateKeyFunction(exports_.rsaPrivatDecrypt, certNr, in, inLength, out, outLength, err);
  Log(LogLevel::operation, "QelPkiProv: RsaPrivatDecrypt ret=%ld", static_cast<long>(result));
  return result;
}

int QelPkiProvInterface::RunPrivateKeyFunction(QelPkiProvRsaPrivatFunction function, int certNr, const std::uint8_t* in,
                                               int inLength, std::uint8_t* out, int* outLength, int* err) {
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  const InterfaceGuard lock(*this);
  // A failed lock returns 0 with *err unchanged.
  if (!lock) {
    return 0;
  }
  if (provider_ == nullptr) {
    return NoProvider(err);
  }
  if (out == nullptr || outLength == nullptr) {
    *err = errBadParameter;
    return 0;
  }
  const int room = *outLength;
  // Deciphered only for the call: zero-filled, terminated at its length, wiped afterwards.
  const std::unique_ptr<SecretBuffer> pin = cachedPin_.reveal();
  // A null reveal means no PIN is kept, and "" is passed.
  const char* pinText = pin != nullptr ? reinterpret_cast<const char*>(pin->data()) : "";
  *err = 0;
  // The provider writes its own code straight into *err.
  const int result = function(provider_, certNr, in, inLength, pinText, out, outLength, err);
  if (result == 0) {
    ReportProviderError(*err);
    // A failure the provider left at code 0 still reports errKeyOperation.
    if (*err == 0) {
      *err = errKeyOperation;
    }
    return 0;
  }
  // A result longer than the caller's room, or negative, turns success into errBufferTooSmall with
  // 0.
  if (*outLength < 0 || *outLength > room) {
    Log(LogLevel::error, "QelPkiProv: result of %d bytes does not fit %d", *outLength, room);
    *err = errBufferTooSmall;
    return 0;
  }
  return result;
}
