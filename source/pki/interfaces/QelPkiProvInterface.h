// The token interface over a provider library: a shared library, named by the session's
// name, that exports the plain functions of QelPkiProvExports.h; the PKI operations are
// handed on to them.
//
// The provider reports the card through its status callback (no status thread runs here):
// when a card comes, the CA certificates it holds (at most caCacheSlots) are read into a
// cache that GetIssuerCert answers from; when it goes, the cache is emptied. A PIN the
// provider accepted is kept enciphered and handed to its private-key functions.
//
// PIN, certificate and private-key operations run under the interface lock. The provider
// may call the status callback from any thread, and also from inside one of its functions
// while the lock is held: the lock is recursive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pal/SharedLib.h"
#include "pki/ProtectedPin.h"
#include "pki/QelPkiInterface.h"
#include "pki/interfaces/QelPkiProvExports.h"

class QelPkiProvInterface : public QelPkiInterface {
 public:
  static constexpr int mediaType = 7;
  static constexpr char componentName[] = "QEL PKI Provider";
  static constexpr char errorPrefix[] = "QEL PKI Provider: ";
  static constexpr int caCacheSlots = 10;

  QelPkiProvInterface();

  // name: the path of the provider library. Loads it, starts the provider and registers the
  // status callback; *err 34 (not loadable), 32 (a function missing) or 35 (the provider
  // failed to start) with result 0. A provider that refuses the status callback still
  // loads, with *err 35.
  int Init(const char* name, int p2, int p3, int* err) override;
  int IsPinPadReader(int* value) override;
  // Handed to QelPkiProvGetInfoQelPki; fails without it.
  int GetInfo(int type, int index, void* buffer, int* length) override;
  // Empty.
  int GetSerialNumber(char* out) override;
  int Logout(int certNr, int* err) override;
  // Success keeps the PIN. Failure: *err 11 and the provider's text as the session error.
  int CheckPin(int certNr, const char* pin, int* err) override;
  // *err 13 unless the provider refuses (11). Success keeps the new PIN.
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) override;
  int IsNullPin(int certNr, int* isNull, int* second) override;
  int IsEnterPin(int certNr, int* out) override;
  int GetPinFlag(int certNr, int* out) override;
  // Only a certificate that decodes is handed out.
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  // The cached CA certificate whose subject is cert's issuer; a self-issued cert has none.
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  // Both pass the kept PIN ("" when none). The padding parameters are not used: the
  // provider applies PKCS#1 v1.5.
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  // Closes the provider and unloads it.
  ~QelPkiProvInterface() override;

 private:
  // The provider's functions; the optional one may be null.
  struct Exports {
    QelPkiProvInitFunction init = nullptr;
    QelPkiProvCloseFunction close = nullptr;
    QelPkiProvGetInfoFunction getInfo = nullptr;
    QelPkiProvGetInfoQelPkiFunction getInfoQelPki = nullptr;
    QelPkiProvSetParamFunction setParam = nullptr;
    QelPkiProvGetErrorStrFunction getErrorStr = nullptr;
    void* getStatus = nullptr;  // looked up, never called
    QelPkiProvCheckPinFunction checkPin = nullptr;
    QelPkiProvChangePinFunction changePin = nullptr;
    QelPkiProvUnblockPinFunction unblockPin = nullptr;
    QelPkiProvLogoutFunction logout = nullptr;
    QelPkiProvGetCertFunction getCert = nullptr;
    QelPkiProvGetIssuerCertFunction getIssuerCert = nullptr;
    QelPkiProvRsaPrivatFunction rsaPrivatEncrypt = nullptr;
    QelPkiProvRsaPrivatFunction rsaPrivatDecrypt = nullptr;
  };

  struct CaCert {
    std::vector<std::uint8_t> der;
    std::string subject;  // one-line form
  };

  bool LoadProvider(const char* path, int* err);
  // 0 when every required function is there, else one more than the position of the first
  // missing one among the required ones.
  int LookUpExports();
  void RegisterStatusCallback(int* err);
  // The 4-byte QelPkiProvGetInfo value of id; false when the provider has none.
  bool QueryInfo(int id, int* value);
  // A QelPkiProvGetInfo id answered as a flag that is 0 when the provider cannot tell.
  void AnswerFlag(int id, int* out);
  // Runs a PIN function of the provider under the lock: *err is presetErr unless the
  // provider refuses; success keeps pinToKeep (unless null).
  template <class Call>
  int RunPinFunction(const char* name, int presetErr, int* err, const char* pinToKeep, Call&& call);
  // After a refused PIN: err 11 and the provider's text (in the manager's language) as
  // the session error.
  void ReportPinFailure(int providerErr, int* err);
  // The provider's text for its err code (in the manager's language) as the session error;
  // without one, a text with the code.
  void ReportProviderError(int providerErr);
  // An operation of an interface whose provider did not start: err 35 and "Init failure"; 0.
  int NoProvider(int* err);
  int RunPrivateKeyFunction(QelPkiProvRsaPrivatFunction function, int certNr, const std::uint8_t* in, int inLength,
                            std::uint8_t* out, int* outLength, int* err);

  static void LogFromProvider(void* context, int level, const char* text);
  static void StatusFromProvider(void* context, int state);
  void CardStateChanged(int state);
  // Both under the interface lock.
  void ReadCaCerts();
  void ClearCaCerts();

  qel::SharedLib module_;
  QelPkiProvHandle provider_ = nullptr;
  std::vector<CaCert> caCache_;  // at most caCacheSlots
  qel::pki::ProtectedPin cachedPin_;
  Exports exports_;
  QelPkiProvStatusCallback statusCallback_{};
};

// The factory of the registration table.
QelPkiInterface* CreateQelPkiProvInterface();
