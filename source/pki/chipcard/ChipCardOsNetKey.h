// The driver of NetKey cards (and, through its subclasses, of Telesec PKS and NetKey3 V2
// cards): certificates found through a certificate map, PIN check and change (with the
// card's transport PIN, a qelpki.conf setting), RSA signing and deciphering with the key of
// a certificate, and the write side (certificates, RSA keys, user data).
//
// variant 2 is the first card generation (V1 to V4 ATRs); 3 or more the later one (V5),
// which takes other command forms and 2048-bit keys; the NetKey3 V2 driver uses 32.
//
// The certificate map names, for each certificate number, its file, its public-key file,
// the key reference of its private key and the application to select. It is read once
// from the card's EF 80 FF (under the "MSCP" application) on top of the built-in entries,
// or takes the built-in fallback entries when the card has no such application.
//
// Caller buffers are filled only up to the capacity the caller gave; a longer card answer
// fails the operation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "pki/PkiErrors.h"
#include "pki/chipcard/ChipCardOsTcos20.h"

struct NetKeyCertMapEntry {
  std::uint8_t used = 0;
  std::array<std::uint8_t, 2> certFile{};
  std::array<std::uint8_t, 2> pubKeyFile{};
  std::array<std::uint8_t, 16> aid{};
  std::uint8_t aidLen = 0;  // as given; at most 16 bytes are kept
  std::uint8_t keyId = 0;
};

class ChipCardOsNetKey : public ChipCardOsTcos20 {
 public:
  static constexpr int certMapSize = 10;
  static constexpr unsigned firstVariant = 2;
  static constexpr unsigned secondVariant = 3;
  static constexpr std::uint8_t applicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x01, 0x02};
  // Data types of GetData and UpdateData beside those of every interface.
  static constexpr int dataUserData = 8;
  static constexpr int dataChallenge = 0x20000;
  // The NetKey cards by ATR, in registration order (card detection tries the last
  // registered pattern first): the TCOS 2 generations V1 to V4, the second generation (V5)
  // and the simulated card.
  static const std::span<const TcosCardType> cardTypes;

  ChipCardOsNetKey();
  ~ChipCardOsNetKey() override;

  // The factory's settings.
  void SetVariant(unsigned variant) { variant_ = variant; }
  void SetMinPinLen(unsigned length) { minPinLen_ = length; }
  unsigned GetVariant() const { return variant_; }
  unsigned GetMinPinLen() const { return minPinLen_; }

  // SelectApplication.
  int OpenCard() override;
  // certNr becomes the current certificate (its application is the one selected).
  int CheckPin(int certNr, const char* pin, int* err) override;
  // New PINs of minPinLen to 16 characters; in the transport state (IsNullPin) the new PIN
  // goes after the configured transport PIN, else after a VERIFY of the old one.
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  // The transport state from a VERIFY without data (QueryPinState).
  int IsNullPin(int certNr, int* isNull, int* locked) override;
  // The card keeps no issuer certificates: length 0, 0.
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  // With the key of certNr's map entry: certificate 0 signs (COMPUTE DIGITAL SIGNATURE), the
  // others apply the key after a security environment (the first generation ENCIPHER, the
  // second DECIPHER of a PKCS#1 type-1 block); the padding parameters are not used.
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // The certificate (no PIN needed), the public key, user data, the interface's generated key
  // or a challenge; all but the certificate after a check of the kept PIN.
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  // The certificate, the RSA key, user data or the interface's generated key, after a check
  // of the kept PIN.
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  // The application of the current certificate's map entry, else the NetKey application.
  int SelectApplication() override;
  // VERIFY of the card's PIN; a refused PIN forgets the kept one.
  int VerifyPin(int certNr, const char* pin, int* err) override;

  // ---- Certificate map
  virtual int InitCertMap();
  virtual int ReadCertMap();
  // An entry with the same certFile counts as added; 0 when all entries are in use.
  virtual int AddCertMapEntry(const std::uint8_t* certFile, const std::uint8_t* pubKeyFile, std::uint8_t keyId,
                              const std::uint8_t* aid, int aidLen);
  // The entry in use for certNr (the map is read first), or null.
  virtual const NetKeyCertMapEntry* GetCertMapEntry(int certNr);

  // ---- Card commands and file operations (results 1 or 0)
  // READ RECORD; *length: the bytes wanted on entry (1 to 256), the bytes read.
  virtual int ReadRecord(int record, std::uint8_t* buffer, int* length);
  virtual int UpdateBinary(int offset, const std::uint8_t* data, int length);
  // The write operations delete a file only to re-create it: a write that the card cannot
  // complete (no file of that kind can be created on this card generation, or the data reach
  // past what UPDATE BINARY addresses) is refused before any command, and the old file
  // stays. Refusals leave err (1 "Not supported!", 56) and the session text.
  virtual int UpdateCertificate(int certNr, const std::uint8_t* der, int length, int* err);
  // The RSA public key of keyNr (0 to 3) as PKCS#1 RSAPublicKey; *length: capacity, size.
  virtual int ReadPublicKey(int keyNr, std::uint8_t* buffer, int* length);
  // kind 1 private-key file, 2 public-key file, 3 certificate file, 4 user-data file.
  virtual int CreateCardFile(int kind, int index, int size);
  virtual int DeleteCardFile(const std::uint8_t* id);
  virtual int AppendRecord(const std::uint8_t* data, int length, std::uint8_t tag);
  virtual int SetPermanent();
  // A PKCS#1 RSAPrivateKey with components of at most 128 bytes into the key files of keyNr
  // (only key 3 has files the card can create, and only on the first card generation).
  virtual int UpdateKey(int keyNr, const std::uint8_t* der, int length, int* err);
  // *length: capacity on entry, the stored data's size.
  virtual int GetUserData(int certNr, std::uint8_t* buffer, int* length);
  // Only the first card generation can create a user-data file.
  virtual int UpdateUserData(int certNr, const std::uint8_t* data, int length, int* err);
  // At most 24 bytes; *length: the bytes wanted, the bytes returned.
  virtual int GetChallenge(std::uint8_t* buffer, int* length);

 protected:
  const char* LogTag() const override { return "NETKEY"; }
  unsigned MinPinLength() const override { return minPinLen_; }
  // The certificate file of certNr's map entry.
  int ReadCertificateOf(int certNr, std::uint8_t* buffer, int* length) override;
  // Type 2 (the shortest PIN) is minPinLen; 101 (the key type) RSA.
  bool InfoValue(int type, int* value) override;
  // Key 81, 82 for certificate 3.
  std::uint8_t DecipherKey(int certNr) const override { return certNr == 3 ? 0x82 : 0x81; }
  // 14, as the NetKey cards have always reported an input too long for a one-byte Lc.
  int OversizeErr() const override { return qel::pki::errPinLength; }

  // What the card family changes in its PIN operations: the tag of their log lines
  // ("NETKEY"), the qelpki.conf section of the transport PIN ("NetKey"), the PIN's reference
  // (P2), and whether ChangePin sends the new PIN alone after a VERIFY (P1 01) or after the
  // old one (P1 00).
  virtual const char* PinTag() const { return "NETKEY"; }
  virtual const char* TransportPinSection() const { return "NetKey"; }
  virtual std::uint8_t PinReference() const { return 0x00; }
  virtual bool ChangesNewPinAlone() const { return IsFirstVariant(); }
  // Whether the PIN is in its transport state, from a VERIFY without data: 69 85 it is
  // (isNull 1); 63 Cx, or 69 83 (blocked, *locked 1), it is not; another answer: 0.
  virtual int QueryPinState(int certNr, int* isNull, int* locked);

  // The transport PIN of section ("NetKey", "NetKey3V2") in qelpki.conf; empty when unset.
  static std::string ConfiguredTransportPin(const char* section);
  // Connects (err 71 when that fails) and, with pinNeeded, checks the kept PIN of certNr;
  // then the operation's result.
  template <class Operation>
  int WithCard(int certNr, bool pinNeeded, int* err, Operation operation) {
    const Connection connection(interface_);
    if (!connection) {
      return NoCardConnection(err);
    }
    if (pinNeeded && CheckStoredPin(certNr, err) == 0) {
      return 0;
    }
    return operation();
  }
  bool IsFirstVariant() const { return variant_ < secondVariant; }

  unsigned variant_ = firstVariant;
  unsigned minPinLen_ = 6;
  std::array<NetKeyCertMapEntry, certMapSize> certMap_{};
  int certMapRead_ = 0;
  int currentCertNr_ = 0;
  int maxCertSize_ = 1024;

 private:
  int SignBlock(const NetKeyCertMapEntry& entry, int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                int capacity, int* outLength, int* err);
  // Selects the application, then deletes, creates and selects the private- or public-key
  // file of keyNr.
  int WriteKeyFile(int keyNr, bool privatePart);
  // Whether CREATE FILE of kind (and index, as CreateCardFile takes them) makes file id on
  // this card generation: only then may a write delete that file to re-create it.
  bool CreatesFile(int kind, int index, const std::uint8_t* id) const;
  // A write the card cannot complete: the log line, err 1 and "Not supported!"; 0.
  int RefuseUncreatable(const std::string& what, int* err);
};

// The factory registered with the card-OS registry.
ChipCardOs* CreateNetKeyOs(const std::uint8_t* atr, int atrLength);
