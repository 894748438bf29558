// The token interface over the DATEV card library (libDVCCSAbase002.so, the DVCCSAbase002.dll
// of the log texts), which does the card work itself: this interface maps the PKI operations
// onto its exports (DatevExports.h). The PIN-cache query comes from the card library, or
// when it lacks one from libDVCCSAqel002.so; without either the PIN is checked through
// DVCCSAbase_Universal.
//
// Certificate number 1 uses the card library's key kind 7, every other number kind 3; issuer
// certificates kind 4. The status thread watches the card from its 4th state check on: a card
// swapped between two checks is reported absent for one check.
//
// Every call into the card library runs under the interface lock, the status thread's too.
//
// err codes: 32 the library or one of its functions is missing; 16 the PIN check failed
// (where other interfaces report 11); 21 is set by RsaPrivateEncrypt before the library is
// called and left so, also on success; 14 a PIN too long for the library's 255-byte buffer,
// refused before the library sees it.
#pragma once

#include <cstdint>

#include "pal/SharedLib.h"
#include "pki/QelPkiInterface.h"
#include "pki/interfaces/DatevExports.h"

class DatevInterface : public QelPkiInterface {
 public:
  static constexpr int mediaType = 6;
  static constexpr char cardLibrary[] = "libDVCCSAbase002.so";
  static constexpr char pinCacheLibrary[] = "libDVCCSAqel002.so";
  // The PIN with its NUL must fit.
  static constexpr int pinBufferSize = 255;
  // CheckState acts from this call on.
  static constexpr int firstWatchedCheck = 4;

  DatevInterface();

  // Binds the card library (name and p2, p3 are not used), then starts the status thread.
  int Init(const char* name, int p2, int p3, int* err) override;
  // Only the media type (type 8, a 4-byte value).
  int GetInfo(int type, int index, void* buffer, int* length) override;
  int CheckPin(int certNr, const char* pin, int* err) override;
  // Not supported.
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  // The library's PIN-cache flag; 0 without a query.
  int IsEnterPin(int certNr, int* out) override;
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  // Not supported.
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // Nothing is stored: both fail.
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  void CheckState() override;

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  ~DatevInterface() override;

 private:
  struct Exports {
    DatevReadCertificatesFunction readCertificates = nullptr;
    DatevCryptOnCardFunction cryptOnCard = nullptr;
    DatevCryptOnCardPinFunction cryptOnCardPin = nullptr;
    DatevIsChipcardInsertedFunction isChipcardInserted = nullptr;
    DatevSetPinCacheFunction setPinCache = nullptr;
    DatevGetErrorTextFunction getErrorText = nullptr;
    void* setGlobalPin = nullptr;  // required, never called
    void* setApplicationPin = nullptr;
    DatevUniversalFunction universal = nullptr;
    DatevIsPinInCacheFunction isPinInCache = nullptr;  // from either library; optional
  };

  bool BindLibraries(int* err);
  // The kind of certificate number certNr's key and certificate.
  static int KindOf(int certNr);
  // Reads a certificate (under the lock) and cuts it to the length of its DER header.
  int ReadCertificate(int kind, int select, const std::uint8_t* cert, int certLength, std::uint8_t* buffer,
                      int* length);
  // The library's text of a nonzero result becomes the session error (without one, a text
  // with the result).
  void ReportError(int result);
  // An operation of an interface whose library did not bind: err 32 and the text; 0.
  int NoLibrary(int* err);

  qel::SharedLib cardModule_;
  qel::SharedLib pinCacheModule_;
  Exports exports_;
  std::int32_t lastCardId_ = 0;  // 0: none
  int lastReportedState_ = 0;    // 1 present
};

// The factory of the registration table.
QelPkiInterface* CreateDatevInterface();
