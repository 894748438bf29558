#include "pki/QelPkiSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "pki/QelPkiInterface.h"
#include "pki/QelPkiManager.h"

QelPkiSession::QelPkiSession(QelPkiInterfacePtr<> interface) : interface_(std::move(interface)) {
  if (interface_ != nullptr) {
    interface_->session_ = this;
  }
}

QelPkiSession::~QelPkiSession() {
  std::lock_guard lock(mutex_);
  if (QelPkiManager* manager = QelPkiManager::Instance()) {
    manager->RemoveSession(this);
  }
  // Its key objects are cut off and its threads stopped before any part of it goes.
  interface_.reset();
}

int QelPkiSession::IsPinPadReader(int* out) { return interface_->IsPinPadReader(out); }
int QelPkiSession::IsStatePollingSupported(int* out) { return interface_->IsStatePollingSupported(out); }
int QelPkiSession::GetInfo(int type, int index, void* buffer, int* length) {
  return interface_->GetInfo(type, index, buffer, length);
}
int QelPkiSession::GetSerialNumber(char* out) { return interface_->GetSerialNumber(out); }
int QelPkiSession::IsCardInserted(int* inserted, char* name) { return interface_->IsCardInserted(inserted, name); }
int QelPkiSession::InitToken(int certNr, const char* userPin, const char* soPin, int* err) {
  return interface_->InitToken(certNr, userPin, soPin, err);
}
int QelPkiSession::Logout(int certNr, int* err) { return interface_->Logout(certNr, err); }
int QelPkiSession::CheckPin(int certNr, const char* pin, int* err) { return interface_->CheckPin(certNr, pin, err); }
int QelPkiSession::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  return interface_->ChangePin(certNr, oldPin, newPin, err);
}
int QelPkiSession::UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) {
  return interface_->UnblockPin(certNr, unblockCode, newPin, err);
}
int QelPkiSession::SetOption(int value) { return interface_->SetOption(value); }
int QelPkiSession::IsNullPin(int certNr, int* isNull, int* second) {
  return interface_->IsNullPin(certNr, isNull, second);
}
int QelPkiSession::IsEnterPin(int certNr, int* out) { return interface_->IsEnterPin(certNr, out); }
int QelPkiSession::GetPinFlag(int certNr, int* out) { return interface_->GetPinFlag(certNr, out); }
int QelPkiSession::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  return interface_->GetCert(certNr, buffer, length);
}
int QelPkiSession::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  return interface_->GetIssuerCert(cert, certLength, buffer, length);
}
int QelPkiSession::Reserved22(void* a1, void* a2, void* a3) { return interface_->Reserved22(a1, a2, a3); }
int QelPkiSession::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                     int* outLength, int* err) {
  return interface_->RsaPrivateEncrypt(certNr, in, inLength, out, outLength, err);
}
int QelPkiSession::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                     std::uint8_t* out, int* outLength, int* err) {
  return interface_->RsaPrivateDecrypt(certNr, in, inLength, params, out, outLength, err);
}
int QelPkiSession::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                            std::uint8_t* signature, int* signatureLength, int* err) {
  return interface_->SignHash(certNr, hash, hashLength, params, signature, signatureLength, err);
}
int QelPkiSession::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) {
  return interface_->KeyGenerate(certNr, block, blockLength, reserved, err);
}
int QelPkiSession::Reserved27(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8) {
  return interface_->Reserved27(a1, a2, a3, a4, a5, a6, a7, a8);
}
int QelPkiSession::GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) {
  return interface_->GetAvailableEntries(type, config, configLength, out, outLength);
}
int QelPkiSession::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  return interface_->GetData(type, index, buffer, length, err);
}
int QelPkiSession::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return interface_->UpdateData(type, index, data, length, err);
}
int QelPkiSession::GetRandom(std::uint8_t* buffer, int length, int* err) {
  return interface_->GetRandom(buffer, length, err);
}
int QelPkiSession::CopyEntryFrom(unsigned flags, QelPkiSession* source, int sourceIndex, int targetIndex) {
  return interface_->CopyEntryFrom(flags, source, sourceIndex, targetIndex);
}
int QelPkiSession::CopyAllFrom(unsigned flags, QelPkiSession* source) {
  return interface_->CopyAllFrom(flags, source);
}
int QelPkiSession::SaveToFile(const char* path, const char* pin) { return interface_->SaveToFile(path, pin); }
int QelPkiSession::CreateCertRequest(const char* challenge, int keyIndex, int certIndex, std::uint8_t* buffer,
                                     int* length) {
  return interface_->CreateCertRequest(challenge, keyIndex, certIndex, buffer, length);
}
EVP_PKEY* QelPkiSession::GetSigningKey(int certNr) { return interface_->GetSigningKey(certNr); }
int QelPkiSession::Reserved37(void* a1, void* a2, void* a3, void* a4, void* a5) {
  return interface_->Reserved37(a1, a2, a3, a4, a5);
}
int QelPkiSession::Reserved44() { return interface_->Reserved44(); }
int QelPkiSession::IsSameModule(const char* module) { return interface_->IsSameModule(module); }

int QelPkiSession::Lock() {
  try {
    mutex_.lock();
    return 1;
  } catch (const std::system_error&) {
    interface_->WriteLog(1, "QelPkiSession::Lock failed");
    return 0;
  }
}

void QelPkiSession::Unlock() { mutex_.unlock(); }

void QelPkiSession::SetLogCallback(QelPkiLogCallback callback, unsigned level) {
  logCallback_ = callback;
  logLevel_ = level;
}

void QelPkiSession::WriteLog(unsigned level, const char* text) {
  const QelPkiLogCallback callback = logCallback_;
  if (callback != nullptr && level <= logLevel_) {
    callback(level, text);
  }
  if (QelPkiManager* manager = QelPkiManager::Instance()) {
    manager->WriteLog(level, text);
  }
}

void QelPkiSession::SetErrorText(int number, const char* defaultFormat, va_list* args) {
  if (defaultFormat == nullptr) {
    defaultFormat = "";
  }
  if (args == nullptr) {
    const std::size_t length = std::min(std::strlen(defaultFormat), errorText_.size() - 1);
    std::memcpy(errorText_.data(), defaultFormat, length);
    errorText_[length] = '\0';
    return;
  }
  QelPkiManager* manager = QelPkiManager::Instance();
  const std::string format = manager != nullptr ? manager->GetErrorFormat(number, defaultFormat) : defaultFormat;
  va_list copy;
  va_copy(copy, *args);
  // The format is the default or a catalogue text checked to take the same arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (std::vsnprintf(errorText_.data(), errorText_.size(), format.c_str(), copy) < 0) {
    errorText_[0] = '\0';
  }
#pragma GCC diagnostic pop
  va_end(copy);
  errorText_.back() = '\0';
}
