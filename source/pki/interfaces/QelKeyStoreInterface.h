// The token interface of the key store (media type 9, "QEL Key Store"): a software token
// whose certificates, private keys and certificate requests live in one PIN-protected file
// (KeyStoreFile).
//
// Init takes an init block, a Mif chain of: 2 subject pattern, 3 issuer pattern (both as
// CertNamePattern with whole-name comparison), 4 fingerprint prefix, 5 the store path, 6 the
// global PIN; it reads the file with the global PIN when the file exists.
//
// In numbering mode 1 (GetInfo 1001) the operations address entries by their numbers;
// otherwise they work on the selected certificate (among the valid ones that match the
// patterns, the one with the latest notAfter, on a tie the later one) and the key that
// carries its key id. Entry numbers come from a counter that only grows, also across Logout
// and a new Init; a number is never given to a second entry.
//
// Private keys stay enciphered under the PIN they were stored with; an operation deciphers
// its key with the last PIN that CheckPin accepted, else with the global PIN. Every change
// through UpdateData is written to the file at once, through a temporary file; a change
// that cannot be saved is undone, so memory and file never differ. KeyGenerate adds its key
// in memory only. Every operation runs under the interface lock; there is no status thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/CertNamePattern.h"
#include "pki/ProtectedPin.h"
#include "pki/QelPkiInterface.h"
#include "pki/interfaces/KeyStoreKeyId.h"

class Mif;

namespace qel::pki {
class KeyStoreCertEntry;
class KeyStoreKeyEntry;
class KeyStoreRequestEntry;
class PinBuffer;
class SecretBuffer;
class SoftPrivateKey;
}  // namespace qel::pki

class QelKeyStoreInterface : public QelPkiInterface {
 public:
  static constexpr int mediaType = 9;
  // Records of the init block.
  static constexpr std::uint16_t initSubjectPattern = 2;
  static constexpr std::uint16_t initIssuerPattern = 3;
  static constexpr std::uint16_t initFingerprintPattern = 4;
  static constexpr std::uint16_t initStorePath = 5;
  static constexpr std::uint16_t initGlobalPin = 6;
  // GetInfo ids of the key store.
  static constexpr int infoMediaType = 8;
  static constexpr int infoStorePath = 300;
  static constexpr int infoNumberingMode = 1001;  // sets the mode to the int in the buffer
  static constexpr int infoLastNumber = 1002;
  static constexpr int infoSelectedNumber = 1003;
  static constexpr int numberingByEntry = 1;
  // Entry types of GetAvailableEntries, and data type of requests in GetData / UpdateData.
  static constexpr int entriesCertificates = 1;
  static constexpr int entriesKeys = 4;
  static constexpr int dataRequest = 0x40000;

  QelKeyStoreInterface();

  // name: the init block, p2 its length. A null block: 1 and nothing else. Otherwise the
  // result of reading the store file; 0 when there is none.
  int Init(const char* name, int p2, int p3, int* err) override;
  // Integer answers need *length == 4: 2, 3, 8 (9), 100 and 101 (bits and type of the key),
  // 102, 1001 (sets the numbering mode), 1002 (the last number given out), 1003 (the number
  // of the selected certificate). 300: the store path.
  int GetInfo(int type, int index, void* buffer, int* length) override;
  // Forgets every entry (Init reads them again); the PINs stay.
  int Logout(int certNr, int* err) override;
  // Checks pin against the key; on success it becomes the last PIN. Errors: 22 no key
  // held, 53 no such key, 56 a PIN longer than a PIN field holds, 11 wrong PIN.
  int CheckPin(int certNr, const char* pin, int* err) override;
  // Too small a buffer: *length = 0 and 0.
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  // PKCS#1 v1.5 type-1 padding. out must hold the modulus (else error 66).
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  // No padding for params of kind 3, else PKCS#1 v1.5.
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // RSA: PSS when params ask for it (keys up to 8192 bits), else PKCS#1 type 1 over the
  // given bytes. EC: ECDSA, DER when params ask for it, else r | s.
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  // A new software key pair, added in memory (stored by the next change that is saved).
  int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) override;
  // A Mif chain of one record 1 per entry of the type, each a description block.
  int GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) override;
  // Type 1 certificate, 2 public key, 4 private key (with the last PIN only), 32 and 64 the
  // generated key, 0x40000 a request block.
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  // Types 1, 4 and 0x40000 add an entry (index unused) or, with data null, remove entry
  // index; the store is then saved. Type 64 sets the generated key.
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  // Writes the store to path under pin (null: the global PIN).
  int SaveToFile(const char* path, const char* pin) override;

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  ~QelKeyStoreInterface() override;

 private:
  template <class Entry>
  using EntryList = std::vector<std::shared_ptr<const Entry>>;
  // Entries are never changed once built, so a copy of the lists is a snapshot to go back to.
  struct Entries {
    EntryList<qel::pki::KeyStoreCertEntry> certs;
    EntryList<qel::pki::KeyStoreKeyEntry> keys;
    EntryList<qel::pki::KeyStoreRequestEntry> requests;
  };

  template <class Entry>
  static const Entry* numbered(const EntryList<Entry>& entries, int number) {
    for (const auto& entry : entries) {
      if (entry->number() == number) {
        return entry.get();
      }
    }
    return nullptr;
  }
  // None for the id "none".
  template <class Entry>
  static const Entry* withKeyId(const EntryList<Entry>& entries, const qel::pki::KeyStoreKeyId& id) {
    for (const auto& entry : entries) {
      if (!id.isNone() && entry->keyId() == id) {
        return entry.get();
      }
    }
    return nullptr;
  }

  void ReadInitBlock(const std::uint8_t* block, int length);
  qel::pki::CertNamePattern TakePattern(const char* name, std::string_view text);
  void clearEntries();

  // The file.
  int ReadKeyStoreFile(const std::string& path, int* err);
  int WriteKeyStoreFile(const std::string& path, const char* pin);
  bool ReadFileImage(const std::string& path, std::vector<std::uint8_t>& image);
  void ReadPayload(const qel::pki::SecretBuffer& payload);
  bool WritePayload(Mif& payload) const;

  // Selection and look-up.
  const qel::pki::KeyStoreCertEntry* selectCertificate();
  bool matchCertName(const qel::pki::KeyStoreCertEntry& entry, const qel::pki::CertNamePattern& pattern, bool subject);
  const qel::pki::KeyStoreCertEntry* findCertEntry(int number) const;
  const qel::pki::KeyStoreKeyEntry* findKeyEntry(int number) const;
  const qel::pki::KeyStoreRequestEntry* findRequestEntry(int number) const;
  bool isKeyIdInUse(const qel::pki::KeyStoreKeyId& id) const;
  // The text of a certificate the store does not hold (or selects none); 0.
  int ReportMissingCert();

  // Keys.
  enum class KeyUse { anyOperation, rsaOperation, exportKey };
  // The PIN of key operations: the last PIN, else the global one.
  bool fetchKeyPin(qel::pki::PinBuffer& pin) const;
  // The key entry for number with the PIN to open it (for export the last PIN only); null
  // with *err 53 (no such key), 54 (an RSA operation on another key) or 11 (no PIN).
  const qel::pki::KeyStoreKeyEntry* keyWithPin(int number, KeyUse use, qel::pki::PinBuffer& pin, int* err) const;
  // The key for one private operation; null with the errors of keyWithPin, 11 (a wrong
  // PIN) or 55 (a key that does not decode).
  std::unique_ptr<qel::pki::SoftPrivateKey> openKey(int number, KeyUse use, int* err) const;
  // Under the interface lock: operation(key, err) on the opened key, else 0.
  template <class Operation>
  int withKey(int number, KeyUse use, int* err, Operation operation);
  int getPublicKeyData(int number, std::uint8_t* buffer, int* length, int* err) const;
  int getPrivateKeyData(int number, std::uint8_t* buffer, int* length, int* err) const;
  int getRequestData(int number, std::uint8_t* buffer, int* length) const;

  // Changes in memory.
  int ApplyUpdate(int type, int number, const std::uint8_t* data, int length, int* err);
  int updateCertificate(const std::uint8_t* data, int length, int* err);
  int removeCertificate(int number);
  int updatePrivateKey(const std::uint8_t* data, int length, int* err);
  int removePrivateKey(int number, int* err);
  int updateRequest(const std::uint8_t* data, int length, int* err);
  int removeRequest(int number);
  // Removes the key with that id when no certificate and no request carries it any more.
  void dropKeyIfUnused(const qel::pki::KeyStoreKeyId& id);

  std::string storePath_;
  qel::pki::ProtectedPin globalPin_;
  qel::pki::ProtectedPin lastPin_;
  Entries entries_;
  qel::pki::CertNamePattern subjectPattern_;
  qel::pki::CertNamePattern issuerPattern_;
  std::string fingerprintPattern_;
  qel::pki::KeyStoreKeyId selectedKeyId_;
  int selectedNumber_ = 0;  // 0: none
  int numberingMode_ = 0;
  int nextEntryNumber_ = 1;
};

// The factory of the "QEL Key Store" registration.
QelPkiInterface* CreateQelKeyStoreInterface();
