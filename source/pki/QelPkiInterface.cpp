#include "pki/QelPkiInterface.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "pal/Clock.h"
#include "pki/ChipCardOs.h"
#include "pki/QelPkiManager.h"
#include "pki/QelPkiSession.h"
#include "x509/CertUtils.h"

namespace {

constexpr int atrCapacity = 300;
constexpr int errNoCardOsForRandom = 82;
constexpr std::size_t cardNameSize = 64;
// StopCommandWatchdog waits this long for the watchdog (30 steps of 100 ms).
constexpr auto watchdogStopWait = std::chrono::milliseconds(3000);

// Releases the interface lock at the end of a scope, also when a driver throws.
class InterfaceLockRelease {
 public:
  explicit InterfaceLockRelease(QelPkiInterface& owner) : owner_(owner) {}
  InterfaceLockRelease(const InterfaceLockRelease&) = delete;
  InterfaceLockRelease& operator=(const InterfaceLockRelease&) = delete;
  ~InterfaceLockRelease() { owner_.InterfaceUnlock(); }

 private:
  QelPkiInterface& owner_;
};

void copyName(const char* name, char* out) {
  const std::size_t length = std::min(std::strlen(name), cardNameSize - 1);
  std::memcpy(out, name, length);
  out[length] = '\0';
}

}  // namespace

void QelPkiInterface::EvpPkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

QelPkiInterface::QelPkiInterface() = default;

QelPkiInterface::~QelPkiInterface() {
  Log(101, "Interface: begin (%s) %s", readerName_.c_str(), typeName_.c_str());
  StopThreads();
  cardOs_.reset();
  FreeSigningKey();
  FreeGeneratedKey();
  Log(101, "Interface: end finish (%s)", readerName_.c_str());
}

template <class Call>
QelPkiInterface::Forwarded QelPkiInterface::CallCardOs(Call&& call, int& result) {
  result = 0;
  if (InterfaceLock() == 0) {
    return Forwarded::lockFailed;
  }
  InterfaceLockRelease release(*this);
  const Forwarded forwarded = cardOs_ != nullptr ? Forwarded::called : Forwarded::noCardOs;
  if (cardOs_ != nullptr) {
    result = call(*cardOs_);
  }
  DropCardOsIfNotReady();
  return forwarded;
}

template <class Call>
int QelPkiInterface::ForwardToCardOs(Call&& call) {
  int result = 0;
  CallCardOs(std::forward<Call>(call), result);
  return result;
}

// ---- The operations

int QelPkiInterface::Init(const char* /*name*/, int /*p2*/, int /*p3*/, int* /*err*/) {
  if (statusThreadEnabled_ == 0) {
    return 1;
  }
  std::unique_lock lock(threadMutex_);
  if (statusThreadState_ != threadNone) {
    return 1;  // already running
  }
  if (statusThread_.joinable()) {
    statusThread_.join();  // ended by itself: its state is none
  }
  statusThreadState_ = threadStarting;
  try {
    statusThread_ = std::thread(&QelPkiInterface::StatusPollThread, this);
  } catch (const std::system_error&) {
    statusThreadState_ = threadNone;
    return 0;
  }
  return 1;
}

void QelPkiInterface::GetReader(QelPkiManager* /*manager*/, int /*registrationId*/) {}

int QelPkiInterface::SendIsoCmd(const std::uint8_t* /*command*/, int /*length*/, std::uint8_t* /*response*/,
                                int* /*responseLength*/) {
  return 0;
}

int QelPkiInterface::PcScConnect() { return 1; }

int QelPkiInterface::PcScDisconnect() { return 1; }

int QelPkiInterface::IsPinPadReader(int* out) {
  if (out != nullptr) {
    *out = 0;
  }
  return 1;
}

int QelPkiInterface::IsStatePollingSupported(int* out) {
  if (out != nullptr) {
    *out = statusThreadEnabled_;
  }
  return 1;
}

int QelPkiInterface::GetInfo(int type, int index, void* buffer, int* length) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.GetInfo(type, index, buffer, length); });
}

int QelPkiInterface::GetSerialNumber(char* out) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.GetSerialNumber(out); });
}

int QelPkiInterface::IsCardInserted(int* inserted, char* name) {
  if (InterfaceLock() == 0) {
    return 0;
  }
  InterfaceLockRelease release(*this);
  if (inserted != nullptr) {
    *inserted = cardReady_;
  }
  if (name != nullptr) {
    copyName(cardOs_ != nullptr ? cardOs_->GetName() : typeName_.c_str(), name);
  }
  DropCardOsIfNotReady();
  return 1;
}

int QelPkiInterface::InitToken(int /*certNr*/, const char* /*userPin*/, const char* /*soPin*/, int* /*err*/) {
  return 0;
}

int QelPkiInterface::Logout(int /*certNr*/, int* /*err*/) { return 0; }

int QelPkiInterface::CheckPin(int certNr, const char* pin, int* err) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.CheckPin(certNr, pin, err); });
}

int QelPkiInterface::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.ChangePin(certNr, oldPin, newPin, err); });
}

int QelPkiInterface::UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.UnblockPin(certNr, unblockCode, newPin, err); });
}

int QelPkiInterface::SetOption(int value) {
  optionValue_ = value;
  return 1;
}

int QelPkiInterface::IsNullPin(int certNr, int* isNull, int* second) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.IsNullPin(certNr, isNull, second); });
}

int QelPkiInterface::IsEnterPin(int certNr, int* out) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.IsEnterPin(certNr, out); });
}

int QelPkiInterface::GetPinFlag(int certNr, int* out) {
  if (out != nullptr) {
    *out = 1;
  }
  return ForwardToCardOs([&](ChipCardOs& os) { return os.GetPinFlag(certNr, out); });
}

int QelPkiInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.GetCert(certNr, buffer, length); });
}

int QelPkiInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.GetIssuerCert(cert, certLength, buffer, length); });
}

int QelPkiInterface::Reserved22(void* /*a1*/, void* /*a2*/, void* /*a3*/) { return 0; }

int QelPkiInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                       int* outLength, int* err) {
  return ForwardToCardOs(
      [&](ChipCardOs& os) { return os.RsaPrivateEncrypt(certNr, in, inLength, nullptr, out, outLength, err); });
}

int QelPkiInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                       const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  return ForwardToCardOs(
      [&](ChipCardOs& os) { return os.RsaPrivateDecrypt(certNr, in, inLength, params, out, outLength, err); });
}

int QelPkiInterface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                              std::uint8_t* signature, int* signatureLength, int* err) {
  int result = 0;
  const Forwarded forwarded = CallCardOs(
      [&](ChipCardOs& os) { return os.SignHash(certNr, hash, hashLength, params, signature, signatureLength, err); },
      result);
  if (forwarded != Forwarded::noCardOs) {
    return result;
  }
  return RsaPrivateEncrypt(certNr, hash, hashLength, signature, signatureLength, err);
}

int QelPkiInterface::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.KeyGenerate(certNr, block, blockLength, reserved, err); });
}

int QelPkiInterface::Reserved27(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.Reserved17(a1, a2, a3, a4, a5, a6, a7, a8); });
}

int QelPkiInterface::GetAvailableEntries(int /*type*/, const void* /*config*/, int /*configLength*/, void* /*out*/,
                                         int* outLength) {
  if (outLength != nullptr) {
    *outLength = 0;
  }
  return 0;
}

int QelPkiInterface::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.GetData(type, index, buffer, length, err); });
}

int QelPkiInterface::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return ForwardToCardOs([&](ChipCardOs& os) { return os.UpdateData(type, index, data, length, err); });
}

int QelPkiInterface::GetRandom(std::uint8_t* buffer, int length, int* err) {
  int result = 0;
  if (CallCardOs([&](ChipCardOs& os) { return os.GetRandom(buffer, length, err); }, result) ==
          Forwarded::noCardOs &&
      err != nullptr) {
    *err = errNoCardOsForRandom;
  }
  return result;
}

int QelPkiInterface::SaveToFile(const char* /*path*/, const char* /*pin*/) { return 0; }

int QelPkiInterface::Reserved37(void* /*a1*/, void* /*a2*/, void* /*a3*/, void* /*a4*/, void* /*a5*/) { return 0; }

int QelPkiInterface::InterfaceLock() {
  try {
    mutex_.lock();
    return 1;
  } catch (const std::system_error&) {
    WriteLog(1, "InterfaceLock failed");
    return 0;
  }
}

int QelPkiInterface::InterfaceUnlock() {
  mutex_.unlock();
  return 1;
}

int QelPkiInterface::ResetCard(std::uint8_t* /*atr*/, int* /*atrLength*/) { return 0; }

void QelPkiInterface::StopThreads() {}

void QelPkiInterface::CheckState() {}

void QelPkiInterface::ReleaseCard() {}

int QelPkiInterface::Reserved44() { return 0; }

int QelPkiInterface::IsSameModule(const char* /*module*/) { return 0; }

// ---- Shared helpers

void QelPkiInterface::SetStateCallback(QelPkiStateCallback callback) {
  if (callback != nullptr) {
    stateCallback_ = callback;
  }
}

void QelPkiInterface::DetectCardOs() {}

void QelPkiInterface::DropCardOsIfNotReady() {
  if (cardReady_ == 0) {
    cardOs_.reset();
  }
}

void QelPkiInterface::StartCommandWatchdog() {}

void QelPkiInterface::StopCommandWatchdog() {}

void QelPkiInterface::Log(unsigned level, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(line, sizeof line, format, args) < 0) {
    line[0] = '\0';
  }
  va_end(args);
  WriteLog(level, line);
}

void QelPkiInterface::WriteLog(unsigned level, const char* text) {
  if (session_ != nullptr) {
    session_->WriteLog(level, text);
  } else if (QelPkiManager* manager = QelPkiManager::Instance()) {
    manager->WriteLog(level, text);
  }
}

void QelPkiInterface::SetError(int number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetErrorV(number, format, &args);
  va_end(args);
}

void QelPkiInterface::SetErrorV(int number, const char* format, va_list* args) {
  if (session_ != nullptr) {
    session_->SetErrorText(number, format, args);
  }
}

int QelPkiInterface::CheckHashLength(unsigned length, const EVP_MD* digest) {
  if (digest == nullptr) {
    return 0;
  }
  const auto size = static_cast<unsigned>(EVP_MD_get_size(digest));
  if (length == size) {
    return 1;
  }
  Log(1, "  invalid input length. in=%u, hashLen=%u", length, size);
  return 0;
}

// ---- Threads

void QelPkiInterface::WaitTurn(ThreadKind kind, std::chrono::milliseconds period) {
  std::unique_lock lock(threadMutex_);
  threadWake_.wait_for(lock, period, [&] { return StateOf(kind) == threadStopRequested; });
}

std::int64_t QelPkiInterface::TickCount() const { return qel::time::tickCountMs(); }

bool QelPkiInterface::ThreadStopRequested(ThreadKind kind) const { return StateOf(kind) == threadStopRequested; }

std::atomic<int>& QelPkiInterface::StateOf(ThreadKind kind) {
  return kind == ThreadKind::status ? statusThreadState_ : watchdogState_;
}

const std::atomic<int>& QelPkiInterface::StateOf(ThreadKind kind) const {
  return kind == ThreadKind::status ? statusThreadState_ : watchdogState_;
}

void QelPkiInterface::StatusPollThread() {}

void QelPkiInterface::CommandWatchdogThread() {}

void QelPkiInterface::RequestStop(ThreadKind /*kind*/) {}

void QelPkiInterface::JoinThread(std::thread& thread) {
  if (thread.joinable()) {
    thread.join();
  }
}
