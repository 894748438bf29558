// The token interface of software certificates: a PKCS#12 file (.p12, .pfx), a PEM file
// (.pem) with certificates and private keys, or a PKCS#12 blob held in memory (the name
// "MEM", the blob given with UpdateData 0x10000).
//
// CheckPin opens the file with the PIN; from then on the token holds up to 25 certificates
// and 10 private keys, the keys enciphered in memory. Certificates that are not CA
// certificates are numbered 0, 1, ..., CA certificates 0x10000, 0x10001, ...; a key takes
// the number of the certificate it belongs to. A PEM token holds its certificates from Init
// on. The status thread notices when the file goes away (every fifth state check).
//
// Files are written through a temporary file and a rename; a failed write leaves the old
// file. Every operation runs under the interface lock.
//
// Sources: SoftCertInterface.cpp (slots, PIN, queries, key operations, data, state),
// SoftCertInterfaceLoad.cpp (opening the token), SoftCertInterfaceSave.cpp (writing it).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/ProtectedPin.h"
#include "pki/QelPkiInterface.h"
#include "pki/RsaBlinding.h"
#include "pki/interfaces/SoftPrivateKey.h"

namespace qel::pki {
class SecretBuffer;
}

class SoftCertInterface : public QelPkiInterface {
 public:
  static constexpr int maxCerts = 25;
  static constexpr int maxKeys = 10;

  // Data type of GetData and UpdateData: the token as PKCS#12.
  static constexpr int dataPkcs12 = 0x10000;

  SoftCertInterface();

  // Takes the file name (path variables expanded). 0 for "MEM" and .p12/.pfx (read by
  // CheckPin); a .pem file's certificates are read here. Another extension: error 41.
  int Init(const char* name, int p2, int p3, int* err) override;
  // Integer answers need *length == 4: type 100 key bits and 101 key type (1 RSA, 2 EC) of
  // the key numbered index; 300 the file path.
  int GetInfo(int type, int index, void* buffer, int* length) override;
  // Forgets certificates, keys, the in-memory blob and the PIN.
  int Logout(int certNr, int* err) override;
  // Opens the file (or blob) with the PIN. Wrong PIN: error 11 and no slot held.
  int CheckPin(int certNr, const char* pin, int* err) override;
  // Saves the token under newPin to its file; the new PIN counts only once that succeeded.
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  int IsNullPin(int certNr, int* isNull, int* second) override;
  // Too small a buffer: *length = 0 and 0.
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  // The held certificate whose subject is cert's issuer (none for a self-signed cert).
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  // PKCS#1 type-1 padding; out must hold the key size (else error 66).
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  // No padding for params of kind 3, else PKCS#1 v1.5.
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // RSA: PSS when params ask for it, else PKCS#1 type 1 over the given bytes (a
  // DigestInfo). EC: ECDSA, DER when params ask for it, else r | s.
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  // A new software key pair as key certNr (error 42 when there is one).
  int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) override;
  // Type 1 certificate, 2 public key, 4 private key (DER), 32 and 64 the generated key,
  // 0x10000 the token as PKCS#12 (buffer holds the password, NUL-terminated, on entry).
  // Too small a buffer: *length = 0 and 0.
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  // Type 1 stores (or with length 0 removes) certificate index, type 4 private key index,
  // 64 the generated key, 0x10000 replaces the in-memory blob.
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  // .p12 (PKCS#12, 3DES) or .pem (keys 3DES-enciphered under the PIN); an empty pin means
  // the token's PIN. Keys are never written without a PIN, and a PKCS#12 is refused while
  // keys other than the exported one are held.
  int SaveToFile(const char* path, const char* pin) override;
  void CheckState() override;

 protected:
  ~SoftCertInterface() override;

 private:
  // Prefix of the error texts; room for a file name or a name text.
  static constexpr const char* errorPrefix = "PKCS#12: ";
  static constexpr std::size_t pathSize = 256;

  struct CertSlot {
    std::vector<std::uint8_t> der;  // empty: a free slot
    EvpPkeyPtr publicKey;
    int number = -1;
    std::string issuer;
    std::string subject;
    int ca = 0;
    int keySlot = -1;
  };
  struct KeySlot {
    std::vector<std::uint8_t> protectedKey;  // empty: a free slot
    EvpPkeyPtr publicKey;                    // for matching and GetData 2, without deciphering
    int number = -1;
    int bits = 0;
    int matched = 0;
    int type = 0;  // 1 RSA, 2 EC
    // RSA: the blinding of its private operations, kept from one to the next (it goes with
    // the key's slot).
    qel::pki::RsaBlinding blinding;
  };
  enum class Source { file, memory };

  // The opening of every operation: runs body under the interface lock, with an err output
  // that is never null (the caller's, or one nobody reads); 0 when the lock cannot be had.
  template <class Body>
  int UnderLock(int* err, Body&& body) {
    int ignored = 0;
    const InterfaceGuard lock(*this);
    return lock ? body(err != nullptr ? err : &ignored) : 0;
  }
  template <class Body>
  int UnderLock(Body&& body) {
    const InterfaceGuard lock(*this);
    return lock ? body() : 0;
  }

  // Error 41 with its log line and text; 0.
  int RefuseFileType(const std::string& extension, int* err);
  // Error 1001 and its text; 0.
  int ReportMissingFile(int* err);
  // The text of a certificate the token does not hold; 0.
  int ReportMissingCert();
  int LoadPkcs12(Source source, const char* pin, int* err);
  int ReadPkcs12Bags(struct PKCS12_st* p12, const char* pass, int passLength, int* err);
  // Wrong PIN (11) when the file's keys do not open with it, 53 when it has none.
  int LoadPemKeys(const char* pin, int* err);
  void ReadPemCerts();
  // Into the first free slot; false for a key that is neither RSA nor EC, or no free slot.
  bool AddKey(EVP_PKEY* key, int number);
  // The slot, or -1 when none is free.
  int AddCert(X509* cert, int number = -1);
  void ClassifyCerts();
  void MatchKeys(bool report);
  void ClearSlots();
  void ClearKeySlot(int slot);
  void UpdateCounts();
  bool KeyFits(const KeySlot& key, const CertSlot& cert) const;
  CertSlot* FirstCertWhere(const std::function<bool(const CertSlot&)>& test);
  int FindCert(int number);
  int FindKey(int number) const;
  // The slot of the held key numbered number, or null.
  const KeySlot* HeldKey(int number) const;
  KeySlot* HeldKey(int number);
  // The slot's key deciphered; null when it does not decipher.
  static EvpPkeyPtr PlainKey(const KeySlot& slot);
  // The slot's key deciphered for one private-key operation (an RSA key blinded with the
  // slot's kept values); nothing with *err 53 when there is no slot, 54 when rsaOnly and the
  // key is not RSA, 55 when it does not decipher.
  std::optional<qel::pki::SoftPrivateKey> UnlockKey(KeySlot* slot, bool rsaOnly, int* err);
  int FirstFreeKeySlot() const;

  // The token as a PKCS#12 blob; empty on failure (logged).
  std::string ExportPkcs12(const char* password);
  // SaveToFile with the PIN given as it is (an empty one too).
  int SaveWithPin(const std::string& path, const char* pin);
  int SaveP12File(const std::string& path, const char* pin);
  int SavePemFile(const std::string& path, const char* pin);
  bool WriteTokenFile(const std::string& path, std::string_view bytes);
  int StoreUpdatedCert(int index, const std::uint8_t* data, int length);
  int StoreUpdatedKey(int index, const std::uint8_t* data, int length);

  std::string filePath_;
  qel::pki::ProtectedPin pin_;  // none while no PIN is stored (an empty PIN is one)
  std::array<CertSlot, maxCerts> certs_;
  std::array<KeySlot, maxKeys> keys_;
  int certCount_ = 0;  // one more than the highest slot in use
  int keyCount_ = 0;
  std::vector<std::uint8_t> memoryBlob_;
};

// The factory of the "PKCS12 Interface" registration.
QelPkiInterface* CreateSoftCertInterface();
