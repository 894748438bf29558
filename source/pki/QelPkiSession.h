// The handle that a user of the PKI library holds for one opened token.
//
// A session owns its token interface and forwards each operation to it; it keeps the
// token's last error text in the caller's language and offers a log callback of its own.
//
// Whatever the interface did, an operation that fails (result 0, or no key) leaves its
// caller an err code (where the operation has an err output; 0 after success), an error
// text and an output length of 0: where the interface left these out, the session fills
// them in, the text from the err code where a message says what it means, else "<what>
// failed!". Its lock is taken by callers that share the session between threads (the
// forwarding operations do not take it); the lock order is session lock, then interface
// lock. Sessions are made by QelPkiManager::OpenSession.
#pragma once

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pki/QelPkiCallbacks.h"
#include "pki/QelPkiInterfacePtr.h"

class PaddingParams;
class QelPkiInterface;

class QelPkiSession {
 public:
  static constexpr int errorTextSize = 400;

  // Takes the interface over and becomes its session.
  explicit QelPkiSession(QelPkiInterfacePtr<> interface);
  QelPkiSession(const QelPkiSession&) = delete;
  QelPkiSession& operator=(const QelPkiSession&) = delete;
  // Under the session lock: leaves the manager's list of open sessions, then shuts the
  // interface down and deletes it.
  virtual ~QelPkiSession();

  // ---- The operations, each the interface operation of the same name.
  virtual int IsPinPadReader(int* out);
  virtual int IsStatePollingSupported(int* out);
  virtual int GetInfo(int type, int index, void* buffer, int* length);
  virtual int GetSerialNumber(char* out);
  virtual int IsCardInserted(int* inserted, char* name);
  virtual int InitToken(int certNr, const char* userPin, const char* soPin, int* err);
  virtual int Logout(int certNr, int* err);
  virtual int CheckPin(int certNr, const char* pin, int* err);
  virtual int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err);
  virtual int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err);
  virtual int SetOption(int value);
  virtual int IsNullPin(int certNr, int* isNull, int* second);
  virtual int IsEnterPin(int certNr, int* out);
  virtual int GetPinFlag(int certNr, int* out);
  virtual int GetCert(int certNr, std::uint8_t* buffer, int* length);
  virtual int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length);
  virtual int Reserved22(void* a1, void* a2, void* a3);
  virtual int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                                int* err);
  virtual int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                std::uint8_t* out, int* outLength, int* err);
  virtual int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                       std::uint8_t* signature, int* signatureLength, int* err);
  virtual int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err);
  virtual int Reserved27(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8);
  virtual int GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength);
  virtual int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err);
  virtual int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err);
  virtual int GetRandom(std::uint8_t* buffer, int length, int* err);
  virtual int CopyEntryFrom(unsigned flags, QelPkiSession* source, int sourceIndex, int targetIndex);
  virtual int CopyAllFrom(unsigned flags, QelPkiSession* source);
  virtual int SaveToFile(const char* path, const char* pin);
  virtual int CreateCertRequest(const char* challenge, int keyIndex, int certIndex, std::uint8_t* buffer,
                                int* length);
  virtual EVP_PKEY* GetSigningKey(int certNr);
  virtual int Reserved37(void* a1, void* a2, void* a3, void* a4, void* a5);
  virtual int Reserved44();
  virtual int IsSameModule(const char* module);

  // ---- The session itself.

  // 1 once the session lock is held (recursive); 0 and a log line when it cannot be had.
  int Lock();
  void Unlock();
  QelPkiInterface* GetInterface() const { return interface_.get(); }
  // The last error text of the token (at most 399 characters).
  const char* GetErrorText() const { return errorText_.data(); }
  void SetLogCallback(QelPkiLogCallback callback, unsigned level);
  // To the session callback (up to its level), then always to the manager's log.
  void WriteLog(unsigned level, const char* text);
  // With args: the catalogue's text of number (else defaultFormat) formatted with them.
  // Without: defaultFormat taken as it is, so that a foreign text keeps its percent signs.
  void SetErrorText(int number, const char* defaultFormat, va_list* args);
  // How many error texts were set so far: whether an operation set one.
  unsigned ErrorTextsSet() const { return errorTextsSet_; }

  // A value kept for the caller and never used by the session.
  int GetValue() const { return value_; }
  void SetValue(int value) { value_ = value; }

 private:
  // Runs call, an operation named operation, with *err 0 before it; a failure leaves
  // *err (defaultErr when still 0), an error text and *length 0 (see above).
  template <class Call>
  int Checked(const char* operation, int defaultErr, int* err, int* length, Call&& call);
  void ReportFailure(const char* operation, int defaultErr, int* err, int* length, unsigned textsBefore);
  void SetError(int number, const char* format, ...);

  std::atomic<int> value_{0};
  QelPkiInterfacePtr<> interface_;
  std::recursive_mutex mutex_;
  std::array<char, errorTextSize> errorText_{};
  std::atomic<unsigned> errorTextsSet_{0};
  std::atomic<QelPkiLogCallback> logCallback_{nullptr};
  std::atomic<unsigned> logLevel_{0};
};
