// The driver of the NetKey3 V2 signature card: a NetKey card with P-256 keys. It signs with
// ECDSA, generates the key of certificate 1 on the card, delivers random bytes, and keeps
// the NetKey driver's certificate map, certificate and user-data files and PIN check; it
// offers no RSA operation and no unblocking.
//
// Public keys live in the card's public-key files as a public-key template (7F 49, the
// curve's domain parameters, 86 and the point). A generated key's public part is written
// there and kept in the interface for the certificate request.
#pragma once

#include <openssl/ec.h>

#include <cstdint>
#include <span>
#include <vector>

#include "pki/chipcard/ChipCardOsNetKey.h"

class ChipCardOsNetKey3V2 : public ChipCardOsNetKey {
 public:
  static constexpr unsigned cardVariant = 32;
  static constexpr int generatableCertNr = 1;
  // The most bytes ReadEcPublicKey reads from a public-key file, and the largest GENERATE
  // answer taken, less one.
  static constexpr int publicKeyFileSize = 546;
  static constexpr int randomPiece = 128;
  static constexpr std::uint8_t pinReference = 0x03;
  // The card by ATR.
  static const std::span<const TcosCardType> cardTypes;

  ChipCardOsNetKey3V2();
  ~ChipCardOsNetKey3V2() override;

  int OpenCard() override;
  int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // ECDSA over the hash: raw r|s, or DER when params ask for it; *signatureLength: the
  // capacity on entry.
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  // An EC key (parameter block: item 1 key type 2, item 3 the name of a curve whose prime
  // has at most 32 bytes) for certificate 1; err 56 for anything else, before any command.
  int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) override;
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  // 1 only when all length bytes arrived; otherwise the buffer is wiped and err is 83.
  int GetRandom(std::uint8_t* buffer, int length, int* err) override;
  int InitCertMap() override;
  // VERIFY of PIN 03 in the application; a refused PIN forgets the kept one.
  int VerifyPin(int certNr, const char* pin, int* err) override;

  // READ BINARY from offset 0 in pieces of at most 254 bytes; *length: wanted, read (less
  // when the file ends first).
  virtual int ReadBinaryAll(std::uint8_t* buffer, int* length);
  // The public key of certNr as DER SubjectPublicKeyInfo; *length: capacity, size.
  virtual int ReadEcPublicKey(int certNr, std::uint8_t* buffer, int* length);
  // The NID of the curve whose base point (uncompressed) this is; 0 for none known.
  virtual int FindCurveByBasePoint(const std::uint8_t* point, int length);
  virtual int terminateKey(std::uint8_t keyId);
  // Ends the key of certNr and has the card generate a new one on the curve; nothing is sent
  // for a curve the card's template cannot carry.
  virtual int GenerateEcKey(int nid, int certNr);
  // 7F 49 82 00 LL, the curve's OID and its domain parameters; the template's length, 0
  // for a curve whose prime has more than 32 bytes.
  virtual int BuildEcParamsTemplate(const EC_GROUP* group, std::vector<std::uint8_t>& out);
  // tag, length, the number's unsigned big-endian bytes; the bytes appended.
  virtual int PutBignumTlv(std::uint8_t tag, const BIGNUM* number, std::vector<std::uint8_t>& out);
  // Writes an EC SubjectPublicKeyInfo into the public-key file of certNr; with keep, the
  // key becomes the interface's generated key.
  virtual int UpdatePubKey(int certNr, const std::uint8_t* der, int length, int keep);

  // The DER SubjectPublicKeyInfo of a public-key template (7F 49 ...) on a known curve;
  // empty when it is none.
  std::vector<std::uint8_t> PublicKeyFromTemplate(const std::uint8_t* data, int length);

 protected:
  // The PIN operations (of the NetKey driver) in this card's forms: PIN 03, the new PIN alone
  // after the old one was verified, the transport PIN of [NetKey3V2], the PIN's state asked
  // in the application.
  const char* PinTag() const override { return "NETKEY3V2"; }
  const char* TransportPinSection() const override { return "NetKey3V2"; }
  std::uint8_t PinReference() const override { return pinReference; }
  bool ChangesNewPinAlone() const override { return true; }
  int QueryPinState(int certNr, int* isNull, int* locked) override;
  // Type 101 (the key type) is EC.
  bool InfoValue(int type, int* value) override;

 private:
  // BuildEcParamsTemplate of the named curve; empty when there is none.
  std::vector<std::uint8_t> CurveTemplate(int nid);
  // The whole of a key-generation command or answer, 16 bytes a line (level 99).
  void LogBytes(const char* what, const std::uint8_t* bytes, int length);
};

ChipCardOs* CreateNetKey3V2Os(const std::uint8_t* atr, int atrLength);
