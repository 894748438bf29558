// The driver of chip cards that describe their keys, certificates and PINs with PKCS#15
// directory files (EF(ODF), EF(AODF), EF(PrKDF), EF(CDF)).
//
// OpenCard selects the PKCS#15 application and reads and decodes the four directory files
// once; certificates that have a private key with the same iD are numbered from 0 in CDF
// order, and their key reference, key path and PIN object come from the directory. The
// card families differ in how they select and read files and in how they sign: the
// subclasses ChipCardOsPkcs15GD, ChipCardOsPkcs15Atos and ChipCardOsPkcs15BMLVS add that
// (Pkcs15CardTable picks one by the ATR).
//
// Every card operation connects to the reader and ends with CloseChannels, which closes
// the logical channels (only card variant 2 opens them) and lets go of the connection.
// Channels that OpenCard opened stay open until the first operation closes them.
//
// The PIN is kept together with the authId of the PIN object it was verified for: an
// operation for a certificate under another PIN object fails with err 52 and presents no
// PIN to the card (which would cost a try).
//
// Card data is hostile: directory files larger than their 1200-byte buffer are refused,
// reads stop at the caller's capacity, and commands are never built past their buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pki/ChipCardOs.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_CERTS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEYS.h"
#include "pki/chipcard/Pkcs15Odf.h"

class ChipCardOsPkcs15 : public ChipCardOs {
 public:
  static constexpr int fileBufferSize = 1200;
  // The longest piece of one READ BINARY.
  static constexpr int readPieceSize = 255;
  // Most READ RECORD commands for one file.
  static constexpr int maxRecordCommands = 64;
  // The variant that opens logical channels and sizes its directory files.
  static constexpr unsigned channelVariant = 2;
  // The PKCS#15 application's identifier.
  static constexpr std::uint8_t applicationId[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50,
                                                   0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

  ~ChipCardOsPkcs15() override;

  // The card-table row the driver was made for.
  void SetCardType(unsigned variant, int t0, int info102);
  unsigned GetVariant() const { return variant_; }

  int OpenCard() override;
  int GetInfo(int type, int index, void* buffer, int* length) override;
  int CheckPin(int certNr, const char* pin, int* err) override;
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) override;
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;

  // ---- The PKCS#15 operations (results 1 or 0)

  // Presents pin for the PIN object of the certificate's key, on channel chB.
  virtual int VerifyPin(const PKCS15_PKCS15OBJECT_CERT& cert, const char* pin, int* err);
  // err and the session message for a status word of a refused PIN.
  virtual void EvaluatePinStatus(int statusWord, int* err);
  // Closes the open logical channels, then PcScDisconnect (its result).
  virtual int CloseChannels();
  // Variant 2: opens chB, then chA, where they are not open; other variants: 1.
  virtual int OpenChannel();
  // Selects the PKCS#15 application on chA (which 0) or chB (which 1).
  virtual int SelectApplication(int which);
  virtual int SelectFileById(const std::uint8_t* id);
  // The size of the EF id from its FCI (a T=0 card answering 61 09).
  virtual int GetFileSize(const std::uint8_t* id, int* size);
  // READ BINARY of len bytes from offset, in pieces; *got the bytes read.
  virtual int ReadBinary(std::uint8_t* buffer, int offset, int len, int* got);
  // The records of the current EF, each without its first two bytes, up to capacity bytes.
  virtual int ReadRecords(std::uint8_t* buffer, int unused, int capacity, int* got);
  // The current EF as this card stores it.
  virtual int ReadFile(std::uint8_t* buffer, int offset, int len, int* got);
  // The certificate (30 82 ...) at path into buffer; *length: capacity in, size out.
  virtual int ReadCertificate(const std::uint8_t* path, int pathLength, std::uint8_t* buffer, int* length);
  virtual int ReadOdf();
  virtual int ReadAodf();
  virtual int ReadPrkdf();
  // Also numbers the certificates that have a private key.
  virtual int ReadCdf();
  virtual int SelectPath(const std::uint8_t* path, int length);
  // The card family's private-key operations with the key of a certificate whose PIN was
  // just verified: RsaPrivateEncrypt's (the card applies its key to the caller's bytes) and
  // SignHash's (the card signs a hash as params say); *outLength holds the capacity of out
  // on entry.
  virtual int EncryptWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                 const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) = 0;
  virtual int SignWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                              const PaddingParams* params, std::uint8_t* signature, int* signatureLength, int* err) = 0;

  // The decoded directories, for tests and the subclasses.
  const PKCS15_PKCS15OBJECT_CERTS& Certificates() const { return certificates_; }
  const PKCS15_PKCS15OBJECT_AUTHOBJS& AuthObjects() const { return authObjects_; }
  const PKCS15_PKCS15OBJECT_PRIVKEYS& PrivateKeys() const { return privateKeys_; }

 protected:
  ChipCardOsPkcs15();

  enum class Directory { authObjects, privateKeys, certificates };

  static constexpr int statusOk = 0x9000;
  static constexpr int statusMoreData = 0x6100;  // 256 bytes wait for GET RESPONSE
  static constexpr int statusEndOfFile = 0x6282;

  // Types 2 and 3 (the shortest and longest PIN), 102 the card table's value.
  bool InfoValue(int type, int* value) override;
  // The records of the current EF (READ RECORD first/next, or by number from 1 on), each
  // without its first two bytes, up to capacity bytes.
  int ReadRecordFile(std::uint8_t* buffer, int capacity, int* got, bool byNumber);
  // Selects the key file of the certificate's key; logs "<prefix> path not found" (err 52)
  // or "<prefix> can't select path" (err 21) on failure.
  int SelectKeyPath(const PKCS15_PKCS15OBJECT_CERT& cert, const char* prefix, int* err);
  // Whether an input of length bytes (1 to most) fits the card's command; otherwise logs
  // "<prefix> input length <length> does not fit" and sets err 56.
  bool InputFits(const char* prefix, int length, int most, int* err);
  // MANAGE SECURITY ENVIRONMENT SET for computing with the certificate's key, template
  // templateTag (84 01 key reference, then 80 01 algorithm where given), on class byte cla.
  // A refusal logs "<prefix> MSE failed (<status>)" and is Refused; a key reference that is
  // no byte sends nothing (status 0).
  bool SetKey(const char* prefix, std::uint8_t cla, std::uint8_t templateTag, const PKCS15_PKCS15OBJECT_CERT& cert,
              std::optional<std::uint8_t> algorithm, int* err);
  // The answer of PERFORM SECURITY OPERATION: computed (90 00, or with moreDataToo also
  // 61 00 with the data) its data go into out (capacity) with "<prefix> ret=1" and err 0;
  // otherwise "<prefix> PSO failed (<status>)" (Refused) or "<prefix> answer does not fit"
  // (err 66).
  int TakeAnswer(const char* prefix, const qel::pki::Iso7816Response& response, bool moreDataToo, std::uint8_t* out,
                 int capacity, int* outLength, int* err);
  // The PSO-failed part of TakeAnswer alone: true when the answer is computed.
  bool PsoComputed(const char* prefix, int status, bool moreDataToo, int* err);
  // A security command the card refused with status: kept as the last status word (the
  // error text tells it), err 21; 0.
  int Refused(int status, int* err);

  unsigned variant_ = 1;
  int info102_ = 0;
  unsigned minPinLen_ = 6;
  unsigned maxPinLen_ = 8;
  int skipMfSelect_ = 0;
  std::uint8_t chA_ = 0;
  std::uint8_t chB_ = 0;
  int recordFile_ = 0;

 private:
  struct DirectoryTexts;
  int ReadDirectory(Directory which);
  // The numbered certificate, or null (logged, message 16).
  const PKCS15_PKCS15OBJECT_CERT* CertificateOrLog(int certNr);
  // The PIN object of the certificate's key, or null (logged, message 38, err 52).
  const PKCS15_PKCS15OBJECT_AUTHOBJ* AuthObjectOrLog(const PKCS15_PKCS15OBJECT_CERT& cert, int* err);
  // Connects; err 71 when that fails.
  bool Connect(int* err);
  // Sends a PIN command that an authentication object built, on chB; the status word.
  int SendPinCommand(qel::pki::Iso7816Apdu& command);
  void NumberCertificates();
  // The private-key operation of RsaPrivateEncrypt and SignHash.
  int KeyOperation(bool sign, int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                   std::uint8_t* out, int* outLength, int* err);
  void KeepPin(int certNr, const char* pin, const PKCS15_PKCS15OBJECT_CERT* cert);

  // The file buffers outlive the objects that point into them.
  std::array<std::uint8_t, fileBufferSize> odfBuffer_{};
  std::array<std::uint8_t, fileBufferSize> cdfBuffer_{};
  std::array<std::uint8_t, fileBufferSize> prkdfBuffer_{};
  std::array<std::uint8_t, fileBufferSize> aodfBuffer_{};
  Pkcs15Odf odf_;
  PKCS15_PKCS15OBJECT_AUTHOBJS authObjects_;
  PKCS15_PKCS15OBJECT_CERTS certificates_;
  PKCS15_PKCS15OBJECT_PRIVKEYS privateKeys_;
  // The authId of the PIN object the kept PIN was verified for.
  std::vector<std::uint8_t> pinAuthId_;
};
