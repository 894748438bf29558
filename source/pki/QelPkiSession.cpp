/*
 * Forwards each token operation to the interface the session owns, through one wrapper, Checked.
 * Checked clears the caller's err output, runs the interface call and, on a result of 0, hands
 * over to ReportFailure. ReportFailure fills in a default err code and zeroes the output length.
 * It writes an error text only when the interface set none during the call, which it learns by
 * comparing the errorTextsSet_ counter before and after. Every text goes through SetErrorText,
 * which counts it and, given arguments, formats it with the manager's catalogue text for the
 * number when there is a manager. Log lines go to the session's own callback, then to the manager.
 */
#include "pki/QelPkiSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"

// Gives the interface a back pointer to this session; a null interface is left unlinked.
QelPkiSession::QelPkiSession(QelPkiInterfacePtr<> interface) : interface_(std::move(interface)) {
  if (interface_ != nullptr) {
    interface_->session_ = this;
  }
}

// Taking the session lock first makes the destructor wait until any thread holding it through Lock
// has called Unlock; only then is the session removed from the manager, when there is one, and the
// interface released.
QelPkiSession::~QelPkiSession() {
  std::lock_guard lock(mutex_);
  if (QelPkiManager* manager = QelPkiManager::Instance()) {
    manager->RemoveSession(this);
  }
  // Its key objects are cut off and its threads stopped before any part of it goes.
  interface_.reset();
}

// ---- The operations

namespace {

using namespace qel::pki;

// The err code of a failure that the interface gave none, by the kind of operation.
constexpr int pinFailure = errPinFailed;
// The default err code of the key operations (RsaPrivateEncrypt, RsaPrivateDecrypt, SignHash,
// KeyGenerate).
constexpr int keyFailure = errKeyOperation;
// The default err code of GetData and UpdateData.
constexpr int dataFailure = errCardData;
// Only ever passed with a null err pointer, so ReportFailure never writes it anywhere.
constexpr int noErr = 0;  // the operation has no err output

}  // namespace

// Example: CheckPin fails, and the interface leaves *err at 0 and sets no text; *err becomes
// errPinFailed, and the text comes from that code's message when messageForError knows it.
template <class Call>
int QelPkiSession::Checked(const char* operation, int defaultErr, int* err, int* length, Call&& call) {
  // With err cleared first, a nonzero *err after a failure can only have come from the interface,
  // which ReportFailure keeps.
  setErr(err, 0);
  // The snapshot is taken before the call, so any SetErrorText the interface makes during the call
  // shows up as a changed count.
  const unsigned textsBefore = errorTextsSet_;
  const int result = call();
  // Only 0 counts as failure; any other result is passed back untouched.
  if (result == 0) {
    ReportFailure(operation, defaultErr, err, length, textsBefore);
  }
  return result;
}

void QelPkiSession::ReportFailure(const char* operation, int defaultErr, int* err, int* length, unsigned textsBefore) {
  // An err code the interface chose is kept; only 0 is replaced by the operation's default.
  if (err != nullptr && *err == 0) {
    *err = defaultErr;
  }
  // Zeroed even if the interface wrote a partial length, so a caller never reads a length for
  // output that failed.
  if (length != nullptr) {
    *length = 0;
  }
  // The interface's own text is more specific than anything rebuilt here, so it is not
  // overwritten.
  if (errorTextsSet_ != textsBefore) {
    return;  // the interface said what went wrong
  }
  const char* prefix = interface_->GetErrorPrefix().c_str();
  // Without an err output the lookup is made for code 0. The interface's prefix is a format
  // argument of both messages; the generic one also takes the operation name, e.g. "GetCert".
  if (const PkiMessage* known = messageForError(err != nullptr ? *err : 0)) {
    SetError(known->number, known->text, prefix);
  } else {
    SetError(message::operationFailed.number, message::operationFailed.text, prefix, operation);
  }
}

// The query operations pass neither err nor length, so a failure leaves only the error text.
int QelPkiSession::IsPinPadReader(int* out) {
  return Checked("IsPinPadReader", noErr, nullptr, nullptr, [&] { return interface_->IsPinPadReader(out); });
}
int QelPkiSession::IsStatePollingSupported(int* out) {
  return Checked("IsStatePollingSupported", noErr, nullptr, nullptr,
                 [&] { return interface_->IsStatePollingSupported(out); });
}
// The length of GetInfo is the size of the answer the caller expects, not an output: it
// stays as it was.
int QelPkiSession::GetInfo(int type, int index, void* buffer, int* length) {
  return Checked("GetInfo", noErr, nullptr, nullptr, [&] { return interface_->GetInfo(type, index, buffer, length); });
}
int QelPkiSession::GetSerialNumber(char* out) {
  const int result =
      Checked("GetSerialNumber", noErr, nullptr, nullptr, [&] { return interface_->GetSerialNumber(out); });
  // A failed read leaves an empty string in the caller's buffer rather than whatever it held.
  if (result == 0 && out != nullptr) {
    out[0] = '\0';
  }
  return result;
}
int QelPkiSession::IsCardInserted(int* inserted, char* name) {
  const int result =
      Checked("IsCardInserted", noErr, nullptr, nullptr, [&] { return interface_->IsCardInserted(inserted, name); });
  // A failed query reads as no card inserted.
  if (result == 0 && inserted != nullptr) {
    *inserted = 0;
  }
  return result;
}
// The PIN operations default to pinFailure and produce no length.
int QelPkiSession::InitToken(int certNr, const char* userPin, const char* soPin, int* err) {
  return Checked("InitToken", pinFailure, err, nullptr,
                 [&] { return interface_->InitToken(certNr, userPin, soPin, err); });
}
int QelPkiSession::Logout(int certNr, int* err) {
  return Checked("Logout", pinFailure, err, nullptr, [&] { return interface_->Logout(certNr, err); });
}
int QelPkiSession::CheckPin(int certNr, const char* pin, int* err) {
  return Checked("CheckPin", pinFailure, err, nullptr, [&] { return interface_->CheckPin(certNr, pin, err); });
}
int QelPkiSession::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  return Checked("ChangePin", pinFailure, err, nullptr,
                 [&] { return interface_->ChangePin(certNr, oldPin, newPin, err); });
}
int QelPkiSession::UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) {
  return Checked("UnblockPin", pinFailure, err, nullptr,
                 [&] { return interface_->UnblockPin(certNr, unblockCode, newPin, err); });
}
int QelPkiSession::SetOption(int value) {
  return Checked("SetOption", noErr, nullptr, nullptr, [&] { return interface_->SetOption(value); });
}
int QelPkiSession::IsNullPin(int certNr, int* isNull, int* second) {
  return Checked("IsNullPin", noErr, nullptr, nullptr, [&] { return interface_->IsNullPin(certNr, isNull, second); });
}
int QelPkiSession::IsEnterPin(int certNr, int* out) {
  return Checked("IsEnterPin", noErr, nullptr, nullptr, [&] { return interface_->IsEnterPin(certNr, out); });
}
int QelPkiSession::GetPinFlag(int certNr, int* out) {
  return Checked("GetPinFlag", noErr, nullptr, nullptr, [&] { return interface_->GetPinFlag(certNr, out); });
}
// Passing length makes a failed read report 0 bytes.
int QelPkiSession::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  return Checked("GetCert", noErr, nullptr, length, [&] { return interface_->GetCert(certNr, buffer, length); });
}
int QelPkiSession::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  return Checked("GetIssuerCert", noErr, nullptr, length,
                 [&] { return interface_->GetIssuerCert(cert, certLength, buffer, length); });
}
int QelPkiSession::Reserved22(void* a1, void* a2, void* a3) {
  return Checked("Reserved22", noErr, nullptr, nullptr, [&] { return interface_->Reserved22(a1, a2, a3); });
}
// The key operations pass their output length so a failure zeroes it, and default to keyFailure.
int QelPkiSession::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                     int* outLength, int* err) {
  return Checked("RsaPrivateEncrypt", keyFailure, err, outLength,
                 [&] { return interface_->RsaPrivateEncrypt(certNr, in, inLength, out, outLength, err); });
}
int QelPkiSession::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                     std::uint8_t* out, int* outLength, int* err) {
  return Checked("RsaPrivateDecrypt", keyFailure, err, outLength,
                 [&] { return interface_->RsaPrivateDecrypt(certNr, in, inLength, params, out, outLength, err); });
}
int QelPkiSession::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                            std::uint8_t* signature, int* signatureLength, int* err) {
  return Checked("SignHash", keyFailure, err, signatureLength, [&] {
    return interface_->SignHash(certNr, hash, hashLength, params, signature, signatureLength, err);
  });
}
// KeyGenerate has no output buffer, so there is no length to zero.
int QelPkiSession::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) {
  return Checked("KeyGenerate", keyFailure, err, nullptr,
                 [&] { return interface_->KeyGenerate(certNr, block, blockLength, reserved, err); });
}
int QelPkiSession::Reserved27(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8) {
  return Checked("Reserved27", noErr, nullptr, nullptr,
                 [&] { return interface_->Reserved27(a1, a2, a3, a4, a5, a6, a7, a8); });
}
int QelPkiSession::GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) {
  return Checked("GetAvailableEntries", noErr, nullptr, outLength,
                 [&] { return interface_->GetAvailableEntries(type, config, configLength, out, outLength); });
}
// Data reads default to dataFailure and zero their length on failure.
int QelPkiSession::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  return Checked("GetData", dataFailure, err, length,
                 [&] { return interface_->GetData(type, index, buffer, length, err); });
}
int QelPkiSession::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return Checked("UpdateData", dataFailure, err, nullptr,
                 [&] { return interface_->UpdateData(type, index, data, length, err); });
}
// length is the number of bytes asked for, an input, so it is not zeroed on failure.
int QelPkiSession::GetRandom(std::uint8_t* buffer, int length, int* err) {
  return Checked("GetRandom", errNoRandom, err, nullptr, [&] { return interface_->GetRandom(buffer, length, err); });
}
// The source session goes to the interface as it is; the copy itself is the interface's work.
int QelPkiSession::CopyEntryFrom(unsigned flags, QelPkiSession* source, int sourceIndex, int targetIndex) {
  return Checked("CopyEntryFrom", noErr, nullptr, nullptr,
                 [&] { return interface_->CopyEntryFrom(flags, source, sourceIndex, targetIndex); });
}
int QelPkiSession::CopyAllFrom(unsigned flags, QelPkiSession* source) {
  return Checked("CopyAllFrom", noErr, nullptr, nullptr, [&] { return interface_->CopyAllFrom(flags, source); });
}
int QelPkiSession::SaveToFile(const char* path, const char* pin) {
  return Checked("SaveToFile", noErr, nullptr, nullptr, [&] { return interface_->SaveToFile(path, pin); });
}
int QelPkiSession::CreateCertRequest(const char* challenge, int keyIndex, int certIndex, std::uint8_t* buffer,
                                     int* length) {
  return Checked("CreateCertRequest", noErr, nullptr, length,
                 [&] { return interface_->CreateCertRequest(challenge, keyIndex, certIndex, buffer, length); });
}
// A null key is turned into result 0, so the failure path of Checked runs for it; the caller gets
// the key, or null.
EVP_PKEY* QelPkiSession::GetSigningKey(int certNr) {
  EVP_PKEY* key = nullptr;
  Checked("GetSigningKey", noErr, nullptr, nullptr, [&] {
    key = interface_->GetSigningKey(certNr);
    return key != nullptr ? 1 : 0;
  });
  return key;
}
int QelPkiSession::Reserved37(void* a1, void* a2, void* a3, void* a4, void* a5) {
  return Checked("Reserved37", noErr, nullptr, nullptr, [&] { return interface_->Reserved37(a1, a2, a3, a4, a5); });
}
int QelPkiSession::Reserved44() {
  return Checked("Reserved44", noErr, nullptr, nullptr, [&] { return interface_->Reserved44(); });
}
// An answer (0: another module), not a success.
int QelPkiSession::IsSameModule(const char* module) { return interface_->IsSameModule(module); }

// ---- The session itself

int QelPkiSession::Lock() {
  // std::recursive_mutex::lock reports failure by throwing std::system_error, which becomes 0 and
  // a line in the interface's log. The same thread may lock again, and each successful Lock needs
  // its own Unlock.
  try {
    mutex_.lock();
    return 1;
  } catch (const std::system_error&) {
    interface_->WriteLog(LogLevel::error, "QelPkiSession::Lock failed");
    return 0;
  }
}

// Must come from the thread that holds the lock, once for each successful Lock.
void QelPkiSession::Unlock() { mutex_.unlock(); }

void QelPkiSession::SetLogCallback(QelPkiLogCallback callback, unsigned level) {
  // The two stores are separate, so a WriteLog running between them can see the new callback with
  // the old level.
  logCallback_ = callback;
  logLevel_ = level;
}

void QelPkiSession::WriteLog(unsigned level, const char* text) {
  // Read once, so the test and the call use the same callback even if SetLogCallback runs
  // meanwhile.
  const QelPkiLogCallback callback = logCallback_;
  // Example: with level 2 set, lines of level 0 to 2 reach the callback and level 3 does not.
  if (callback != nullptr && level <= logLevel_) {
    callback(level, text);
  }
  // The manager gets every line, whatever the session level.
  if (QelPkiManager* manager = QelPkiManager::Instance()) {
    manager->WriteLog(level, text);
  }
}

void QelPkiSession::SetError(int number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Always passes arguments, so the catalogue lookup and formatting are done even when there are
  // none to format.
  SetErrorText(number, format, &args);
  va_end(args);
}

void QelPkiSession::SetErrorText(int number, const char* defaultFormat, va_list* args) {
  // Counted on every call, even when the text ends up empty; this count is what ReportFailure
  // compares.
  ++errorTextsSet_;
  // A null format is taken as the empty text.
  if (defaultFormat == nullptr) {
    defaultFormat = "";
  }
  if (args == nullptr) {
    // Copied raw and cut to fit; a 500-character text keeps its first 399 characters before the
    // terminator.
    const std::size_t length = std::min(std::strlen(defaultFormat), errorText_.size() - 1);
    std::memcpy(errorText_.data(), defaultFormat, length);
    errorText_[length] = '\0';
    return;
  }
  QelPkiManager* manager = QelPkiManager::Instance();
  // Without a manager the default format is used as it is.
  const std::string format = manager != nullptr ? manager->GetErrorFormat(number, defaultFormat) : defaultFormat;
  va_list copy;
  // Formatting uses a copy, so the caller's va_list is not consumed.
  va_copy(copy, *args);
  // The format is the default or a catalogue text checked to take the same arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (std::vsnprintf(errorText_.data(), errorText_.size(), format.c_str(), copy) < 0) {
    errorText_[0] = '\0';
  }
#pragma GCC diagnostic pop
  va_end(copy);
  // The last byte is forced to a terminator whichever path was taken.
  errorText_.back() = '\0';
}
