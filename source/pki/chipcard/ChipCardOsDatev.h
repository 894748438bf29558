// The drivers of DATEV cards, which are TCOS 2 cards: ChipCardOsDatev for the DATEV cards
// V1 to V4, ChipCardOsDatev2 for the DATEV TCOS 3 card.
//
// ChipCardOsDatev finds certificate 0 in file C5 00 and its CA certificate in C0 08, both in
// application DF 02, and signs with key 82. Every other certificate number takes its
// application path, certificate file, CA-certificate file and key number from qelpki.conf,
// section "DatevCert-<certNr + 1>" (CertDir, CertFile, CaCertFile: hexadecimal; KeyNr:
// the key is KeyNr + 80): the certificate's read loads it; the CA-certificate read follows
// the certificate read last; signing loads the section of the certificate it signs for.
//
// ChipCardOsDatev2 finds its certificate and key through the card's reference file EF_REF
// (00 01, read once per driver) and reads the certificate record by record.
//
// Card answers are untrusted: walks over records and data objects stay inside the answer,
// certificates never exceed the caller's buffer, and data that would not fit a command's
// length byte is refused before anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "pki/PkiErrors.h"
#include "pki/chipcard/ChipCardOsTcos20.h"

class ChipCardOsDatev : public ChipCardOsTcos20 {
 public:
  static constexpr unsigned tcos3Variant = 3;
  // CheckPin takes PINs of this length or more; ChangePin new PINs of 8 to 16 characters.
  static constexpr unsigned minPinLength = 6;
  static constexpr int minNewPinLength = 8;
  // The DATEV cards of the TCOS 2 generations V1 to V4 by ATR, in registration order (card
  // detection tries the last registered pattern first).
  static const std::span<const TcosCardType> cardTypes;

  ChipCardOsDatev();
  ~ChipCardOsDatev() override;

  int OpenCard() override;
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  // PKCS#1 type 1 is the card's; the padding parameters are not used.
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // Type 1: GetCert.
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  // C5 00 for certificate 0; 0 for others.
  int GetCertFileId(int certNr, std::uint8_t* out) override;
  // The configured application path while one is in use, else DF 02.
  int SelectApplication() override;

  // SELECT by path from the master file.
  int SelectByPath(const std::uint8_t* path);
  // Section "DatevCert-<certNr + 1>" of qelpki.conf into the configured path, files and key
  // number, and puts them in use; 0 when the file cannot be read (nothing changes then).
  int LoadDatevConfig(int certNr);

  // VERIFY of PIN pinRef; a refused PIN forgets the kept one.
  int VerifyPin(int certNr, const char* pin, int* err) override;

 protected:
  const char* LogTag() const override { return "DATEV"; }
  unsigned MinPinLength() const override { return minPinLength; }
  // Certificate 0 in C5 00, the others where the qelpki.conf section names them.
  int ReadCertificateOf(int certNr, std::uint8_t* buffer, int* length) override;
  // Type 2 (the shortest PIN) is 8.
  bool InfoValue(int type, int* value) override;
  // Key 82, that of certificate 0.
  std::uint8_t DecipherKey(int /*certNr*/) const override { return 0x82; }
  int OversizeErr() const override { return qel::pki::errBadParameter; }
  // MANAGE SECURITY ENVIRONMENT p1 B8 with algorithm and key (a key that is no byte is not
  // sent); a refusal logs "DATEV: RsaPrivateEncrypt MSE failed".
  bool SetSigningKey(std::uint8_t p1, std::uint8_t algorithm, int key);

  unsigned variant_ = 0;
  std::array<std::uint8_t, 20> certDir_{};
  int certDirLen_ = 0;
  std::array<std::uint8_t, 8> certFile_{};
  int certFileLen_ = 0;
  std::array<std::uint8_t, 8> caCertFile_{};
  int caCertFileLen_ = 0;
  int keyNr_ = 0;
  int useConfiguredPath_ = 0;
  int configLoaded_ = 0;  // the configuration of lastCertNr_ was read
  int lastCertNr_ = 0;
  std::uint8_t pinRef_ = 1;
};

class ChipCardOsDatev2 : public ChipCardOsDatev {
 public:
  // The largest certificate offset the record read goes on from.
  static constexpr int maxRefCertOffset = 3747;
  // The DATEV TCOS 3 card by ATR.
  static const std::span<const TcosCardType> cardTypes;

  ChipCardOsDatev2();
  ~ChipCardOsDatev2() override;

  int OpenCard() override;
  // None.
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;

  // Reads EF_REF up to the record that describes the certificate.
  int ReadEfRef();
  // The certificate in record `record` of EF efId in DF dfPath, piece by piece; *length: the
  // caller's capacity on entry, the bytes read.
  int ReadRefCertificate(const std::uint8_t* dfPath, const std::uint8_t* efId, std::uint8_t record,
                         std::uint8_t* buffer, int* length);

 protected:
  // The certificate that EF_REF names, whatever the number.
  int ReadCertificateOf(int certNr, std::uint8_t* buffer, int* length) override;
  // 69 85 to VERIFY: the transport PIN is still set.
  const qel::pki::Iso7816StatusTable& PinStatusTable() const override;

 private:
  std::array<std::uint8_t, 2> refDfPath_{};
  std::array<std::uint8_t, 2> refEfId_{};
  std::uint8_t refRecord_ = 0;
  std::uint8_t refKeyRef_ = 0;
  int refRead_ = 0;
};

// The factories of the registration table (the ATR is not looked at).
ChipCardOs* CreateDatevOs(const std::uint8_t* atr, int atrLength);
ChipCardOs* CreateDatev2Os(const std::uint8_t* atr, int atrLength);
