// The base of every token interface: the fixed table of 46 operations through which a
// QelPkiSession reaches a token, with a base behaviour for each.
//
// Chip-card interfaces leave the card operations to the base, which forwards them under
// the interface lock to the card's driver (ChipCardOs), chosen by DetectCardOs from the
// card's ATR. The base also runs the status thread that polls the token state (CheckState
// every 500 ms while polling is active) and the APDU watchdog that releases a card whose
// command runs too long. Log lines and error texts go to the session.
//
// An operation that the base does not support answers 0 with err 1 and "Not supported!";
// a forwarded one without a driver says so too, or on a card reader that the card is not
// readable (err 71). A driver's failure that leaves no text of its own is told by the
// status word of the card command that failed ("Chipcard Error ..."), when there is one.
//
// Lock order: the session lock, then the interface lock.
//
// An interface is owned through QelPkiInterfacePtr (QelPkiInterfacePtr.h), which shuts it
// down before deleting it; an interface with threads of its own stops them in its
// StopThreads override, never in its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "mivera/OpenSslPtr.h"
#include "pki/PkiLogLevels.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiCallbacks.h"
#include "pki/QelPkiInterfacePtr.h"

class ChipCardOs;
class PaddingParams;
class QelPkiManager;
class QelPkiSession;

namespace qel::pki {
class TokenKeyLink;
}

class QelPkiInterface {
 public:
  // The levels of Log and WriteLog, by name (LogLevel::step).
  using LogLevel = qel::pki::LogLevel;

  QelPkiInterface();
  QelPkiInterface(const QelPkiInterface&) = delete;
  QelPkiInterface& operator=(const QelPkiInterface&) = delete;

  // ---- The operations, in table order (0 to 45; 0 is the destructor, protected below).
  // Session operations 1 to 32 call 6 to 37, session operations 33 and 34 call 44 and 45.

  // name, p2 and p3 are the interface's own (a file, reader or module name or an init
  // block, then a length, slot or terminal number). The base starts the status thread
  // when it is enabled; 0 when it cannot be started.
  virtual int Init(const char* name, int p2, int p3, int* err);
  // Reader interfaces add their readers with QelPkiManager::AddReader.
  virtual void GetReader(QelPkiManager* manager, int registrationId);
  // One APDU exchange; *responseLength holds the capacity on entry.
  virtual int SendIsoCmd(const std::uint8_t* command, int length, std::uint8_t* response, int* responseLength);
  virtual int PcScConnect();
  virtual int PcScDisconnect();
  virtual int IsPinPadReader(int* out);
  virtual int IsStatePollingSupported(int* out);
  virtual int GetInfo(int type, int index, void* buffer, int* length);
  virtual int GetSerialNumber(char* out);
  // *inserted = card ready; name (63 characters and a NUL) = the driver's or the type
  // name. Either pointer may be null.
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
  // Without a driver: this interface's RsaPrivateEncrypt (the parameters are dropped).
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
  // An OpenSSL key object whose private operations run on this token; owned by the
  // interface (a caller that keeps it takes its own reference).
  virtual EVP_PKEY* GetSigningKey(int certNr);
  virtual int Reserved37(void* a1, void* a2, void* a3, void* a4, void* a5);
  // Waits for the interface mutex; 0 (and a log line) when that fails.
  virtual int InterfaceLock();
  virtual int InterfaceUnlock();
  // The card's ATR into atr; *atrLength holds the capacity on entry.
  virtual int ResetCard(std::uint8_t* atr, int* atrLength);
  // Stops the status thread and the watchdog and waits until both have ended.
  virtual void StopThreads();
  // The token state check of the status thread.
  virtual void CheckState();
  // Lets go of the card (called by the watchdog, which holds no lock).
  virtual void ReleaseCard();
  virtual int Reserved44();
  virtual int IsSameModule(const char* module);

  // ---- Used by the interfaces, their drivers and the library.

  // The step before the interface is deleted, taken by QelPkiInterfacePtr: cuts the key
  // objects off and stops the threads (StopThreads) while every part of the object still
  // exists. Later calls do nothing.
  void Shutdown();

  // Holds the interface lock for a scope, also when the scope is left by an exception;
  // false when InterfaceLock failed.
  class InterfaceGuard {
   public:
    explicit InterfaceGuard(QelPkiInterface& owner) : owner_(owner), locked_(owner.InterfaceLock() != 0) {}
    InterfaceGuard(const InterfaceGuard&) = delete;
    InterfaceGuard& operator=(const InterfaceGuard&) = delete;
    ~InterfaceGuard() {
      if (locked_) {
        owner_.InterfaceUnlock();
      }
    }
    explicit operator bool() const { return locked_; }

   private:
    QelPkiInterface& owner_;
    bool locked_;
  };

  QelPkiSession* GetSession() const { return session_; }
  ChipCardOs* GetCardOs() const { return cardOs_.get(); }
  const std::string& GetReaderName() const { return readerName_; }
  const std::string& GetTypeName() const { return typeName_; }
  // The prefix of this interface's error texts ("PKCS#11: "; empty for card readers).
  const std::string& GetErrorPrefix() const { return errorPrefix_; }
  int IsCardReady() const { return cardReady_; }
  int IsCardPresent() const { return cardPresent_; }
  // Set by a driver after a successful PIN verification, for the life of the interface;
  // the reader interfaces then reset the card when they let go of it.
  void SetPinVerified() { pinVerified_ = 1; }
  int IsPinVerified() const { return pinVerified_; }
  // The fixed waits of the reader interfaces (after connecting, after a command, between
  // tries) go through this; tests give one that records instead of sleeping.
  using PauseFunction = std::function<void(std::chrono::milliseconds)>;
  void SetPauseFunction(PauseFunction pause) { pause_ = std::move(pause); }
  // A null callback keeps the stored one.
  void SetStateCallback(QelPkiStateCallback callback);
  // Reads the ATR and keeps the driver of the first card-OS type (last registered first)
  // whose pattern matches and whose OpenCard succeeds.
  void DetectCardOs();
  void DropCardOsIfNotReady();
  // Around every APDU of the reader interfaces.
  void StartCommandWatchdog();
  void StopCommandWatchdog();
  void Log(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // To the session's log, or without a session to the manager's.
  void WriteLog(unsigned level, const char* text);
  // Sets the session's error text from a message of the catalogue (PkiMessages.h):
  // SetError<message::wrongPin>(prefix). args fill its format, the prefix first where the
  // text starts with "%s"; the compiler checks them against the default text.
  template <const qel::pki::PkiMessage& entry, class... Args>
  void SetError(Args... args) {
    qel::pki::setMessage<entry>(*this, args...);
  }
  // Sets the session's error text from message number and default format.
  void SetError(int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // args null: format is a foreign text, taken as it is.
  void SetErrorV(int number, const char* format, va_list* args);
  // A text from outside the library (a card library's, a provider's, the IPC peer's
  // session's) as the session's error text, as it is: no catalogue text replaces it.
  void SetForeignErrorText(const char* text);
  // 1 when digest is given and length is its output size.
  int CheckHashLength(unsigned length, const EVP_MD* digest);

  // Token keys: software key pairs generated for tokens without on-card generation.
  int GenerateKeyPair(const std::uint8_t* block, int blockLength, int* err);
  int GenerateRsaKeyPair(int bits);
  void FreeGeneratedKey();
  int GetGeneratedKeyData(int type, int index, std::uint8_t* buffer, int* length);
  int SetGeneratedKeyData(int type, int index, const std::uint8_t* der, int length);
  // Keeps key (RSA or EC, its public part at least) as the generated key pair, in place of
  // the one before: what a card generated, for the certificate request.
  void KeepGeneratedKey(EVP_PKEY* key);
  void FreeSigningKey();
  // Cuts the key objects this interface handed out off it: from then on their private
  // operations fail. Runs before the interface goes away.
  void DetachKeyObjects();

  // Data types of GetData and UpdateData that every interface shares.
  static constexpr int dataCertificate = 1;
  static constexpr int dataPublicKey = 2;  // PKCS#1 RSAPublicKey, or an EC SubjectPublicKeyInfo
  static constexpr int dataPrivateKey = 4;
  static constexpr int dataGeneratedPublicKey = 32;
  static constexpr int dataGeneratedPrivateKey = 64;
  // GetInfo types of a key: its size in bits, its type (keyTypeRsa or keyTypeEc).
  static constexpr int infoKeyBits = 100;
  static constexpr int infoKeyType = 101;
  static constexpr int keyTypeRsa = 1;
  static constexpr int keyTypeEc = 2;
  // End-entity certificates are numbered from 0, CA certificates from this number on.
  static constexpr int caNumberBase = 0x10000;

  static constexpr std::chrono::milliseconds statusPeriod{500};
  static constexpr std::chrono::milliseconds watchdogPeriod{80};

 protected:
  friend struct QelPkiInterfaceDeleter;
  // Only through QelPkiInterfaceDeleter, after Shutdown. Should an interface be deleted
  // without, its derived parts are gone already: the base then stops its own threads.
  virtual ~QelPkiInterface();

  enum class ThreadKind { status, watchdog };
  enum ThreadState : int { threadNone = 0, threadStarting = 1, threadRunning = 2, threadStopRequested = 3 };

  // Waits one period between two turns of a thread, and returns early when the thread is
  // asked to stop. Tests step the threads through their own.
  virtual void WaitTurn(ThreadKind kind, std::chrono::milliseconds period);
  // Monotonic milliseconds, the watchdog's clock.
  virtual std::int64_t TickCount() const;
  // Sleeps, or calls the pause function when one is set.
  void Pause(std::chrono::milliseconds duration) const;
  // A ThreadState value.
  int GetThreadState(ThreadKind kind) const;
  // err 1 and "Not supported!" (with this interface's prefix); 0.
  int NotSupported(int* err);

  using EvpPkeyPtr = qel::mivera::EvpPkeyPtr;

  // Fields that the interfaces read and write directly.
  QelPkiSession* session_ = nullptr;
  std::unique_ptr<ChipCardOs> cardOs_;
  std::atomic<QelPkiStateCallback> stateCallback_{nullptr};
  std::atomic<int> cardPresent_{0};
  std::string readerName_;  // at most 255 characters
  std::atomic<int> pollingActive_{0};
  int stateTickCounter_ = 0;  // for interfaces that act on every n-th state check
  std::atomic<int> cardReady_{0};
  int statusThreadEnabled_ = 0;
  int lockForStateChecks_ = 1;  // the status thread takes the interface lock around CheckState
  std::string typeName_;        // "Softcert", "PCSC", ...
  std::string errorPrefix_;     // "PKCS#12: ", ...
  int readsCards_ = 0;          // 1: a reader interface whose card operations go to a driver
  std::atomic<unsigned> maxCommandTime_{15000};  // milliseconds
  int signingKeyCertNr_ = 0;
  std::atomic<int> pinVerified_{0};
  EvpPkeyPtr generatedRsaKey_;
  EvpPkeyPtr generatedEcKey_;
  int optionValue_ = 0;
  EvpPkeyPtr signingKey_;
  std::shared_ptr<qel::pki::TokenKeyLink> keyLink_;  // shared with the key objects

 private:
  friend class QelPkiSession;

  enum class Forwarded { lockFailed, noCardOs, called };
  // Calls the driver under the interface lock and drops it afterwards when the card is not
  // ready; result 0 without a driver or lock. A failure that the driver set no error text
  // for gets the text of the status word it kept.
  template <class Call>
  Forwarded CallCardOs(Call&& call, int& result);
  // CallCardOs; without a driver err and the error text say why.
  template <class Call>
  int ForwardToCardOs(int* err, Call&& call);
  unsigned ErrorTextsSet() const;
  void ReportCardOsFailure(unsigned textsBefore);
  void ReportNoCardOs(int* err);
  std::atomic<int>& StateOf(ThreadKind kind);
  const std::atomic<int>& StateOf(ThreadKind kind) const;
  void StatusPollThread();
  void CommandWatchdogThread();
  // Sets a running thread's state to "stop requested" and wakes it.
  void RequestStop(ThreadKind kind);
  void EndThread(std::atomic<int>& state);
  void JoinThread(std::thread& thread);

  std::recursive_mutex mutex_;
  PauseFunction pause_;
  std::atomic<int> statusThreadState_{threadNone};
  std::atomic<int> watchdogState_{threadNone};
  std::atomic<std::int64_t> commandStartTick_{0};
  std::thread statusThread_;
  std::thread watchdogThread_;
  std::mutex threadMutex_;
  std::condition_variable threadWake_;
  bool shutDown_ = false;
};
