// The token interface over a PKCS#11 (cryptoki 2.x) module: the module named by a section
// "PKCS11 n" of qelpki.conf is loaded, initialised (shared with the other sessions of the
// process that use the same file) and driven through its function list.
//
// After Init the status thread watches the configured slot (every third state check): a
// token that appears is opened (a session, the mechanisms, sometimes the certificates), a
// token that goes closes everything and the state callback hears 0. CheckPin logs in,
// reads the certificates and private keys into the tables and keeps the PIN enciphered,
// for a login again when the token asks for one while signing.
//
// Certificates that are not CA certificates are numbered 0, 1, ..., CA certificates
// (self-issued, or issuer of another one) 0x10000, 0x10001, ..., in the order the token
// lists them; a private key takes the number of the certificate with its CKA_ID, the
// others the numbers after the highest. Objects written to the token carry a two-character
// CKA_ID made from the number (Pkcs11ObjectId).
//
// Every operation runs under the interface lock. What the token delivers is untrusted.
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/ProtectedPin.h"
#include "pki/QelPkiInterface.h"

namespace qel {
class SharedLib;
}

namespace qel::pki {
class Pkcs11Template;
}

class Pkcs11Interface : public QelPkiInterface {
 public:
  static constexpr int maxCerts = 50;
  static constexpr int maxKeys = 50;
  // GetInfo types of the token.
  static constexpr int infoFreePrivateMemory = 1;
  static constexpr int infoMinPinLength = 2;
  static constexpr int infoMaxPinLength = 3;
  static constexpr int infoMinRsaBits = 4;
  static constexpr int infoMaxRsaBits = 5;
  static constexpr int infoNotInitialized = 7;
  static constexpr int infoMediaType = 8;
  static constexpr int infoPssSupported = 102;
  static constexpr int mediaType = 3;

  Pkcs11Interface();

  // name: the module name (a ModulName of qelpki.conf, else the module's path); p2: the
  // slot index (SlotIndex of the matching section wins). Loads and initialises the module;
  // the token is opened later by the status thread. A module refused after loading is
  // unloaded again (and finalised when this interface initialised it). Errors: 34 module
  // not found, 32 a function missing, 35 C_Initialize failed.
  int Init(const char* name, int p2, int p3, int* err) override;
  // For the reader registration only: every visible configured module becomes a reader.
  void GetReader(QelPkiManager* manager, int registrationId) override;
  // CKF_PROTECTED_AUTHENTICATION_PATH of the token (the flag's value), 0 under the quirk.
  int IsPinPadReader(int* value) override;
  // Integer answers need *length == 4 (at least 4 for type 7): 1 free private memory, 2 and
  // 3 the PIN length limits, 4 and 5 the RSA key size limits, 7 1 while the token is not
  // initialised, 8 the media type, 100 and 101 bits and type of the key numbered index,
  // 102 1 when the token can sign with PSS.
  int GetInfo(int type, int index, void* buffer, int* length) override;
  // The token label up to its first blank (at most 31 characters).
  int GetSerialNumber(char* out) override;
  // Initialises the token with the SO PIN and sets the user PIN (error 14 for a PIN length
  // outside the token's limits).
  int InitToken(int certNr, const char* userPin, const char* soPin, int* err) override;
  int Logout(int certNr, int* err) override;
  // Errors: 11 wrong PIN, 12 PIN locked, 13 another failure, 35 no module, 71 no slot.
  int CheckPin(int certNr, const char* pin, int* err) override;
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) override;
  int IsNullPin(int certNr, int* isNull, int* second) override;
  // 1 when no PIN is needed (PinNotRequired, or a token without CKF_LOGIN_REQUIRED). The
  // questions about the token (this, IsPinPadReader, GetSerialNumber, most of GetInfo) fail
  // while no token is watched in; IsEnterPin then answers that a PIN may be needed.
  int IsEnterPin(int certNr, int* value) override;
  // Too small a buffer: *length = 0 and 0.
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  // The last held certificate whose subject is cert's issuer; none for a self-issued cert.
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  // The key operations (Pkcs11InterfaceKeys.cpp). Error 21 when signing fails, 56 for PSS
  // parameters that do not fit.
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  // RSA: PKCS#1 v1.5 over the given bytes, or PSS when params ask for it. EC: ECDSA, r | s
  // or DER as params ask.
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  // A software key pair (Mif key parameter block) written to the token as key certNr;
  // error 42 when a certificate of that number exists.
  int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) override;
  // Type 2 the public key of the key numbered index; 32 and 64 the generated key.
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  // Type 1 writes (or with no data deletes) certificate index, 4 private key index; 64
  // holds a generated key. What is written is decoded first: bad data leaves the token as
  // it was.
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  void CheckState() override;
  // The module-initialised flag when module is this interface's module key.
  int IsSameModule(const char* module) override;

  // An RSA key pair generated on the token for number certNr (no operation calls it).
  int RsaKeyGenerateOnToken(int certNr, int bits);

  // The canonical path of the loaded module: the key under which sessions share it.
  const std::string& GetModuleKey() const { return moduleKey_; }

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  ~Pkcs11Interface() override;

 private:
  struct CertEntry {
    std::vector<std::uint8_t> der;
    int keyIndex = -1;  // into keys_
    int ca = 0;
    std::string subject;
    std::string issuer;
    int number = 0;
    std::vector<std::uint8_t> id;
  };
  struct KeyEntry {
    CK_OBJECT_HANDLE handle = 0;
    int modulusBytes = 0;
    int number = 0;
    std::vector<std::uint8_t> id;
    int kind = 0;  // keyTypeRsa or keyTypeEc
  };
  struct Mechanism {
    bool available = false;
    CK_MECHANISM_INFO info{};
  };
  enum class SlotSearch { found, notFound, badIndex };
  static constexpr const char* errorPrefix = "PKCS#11: ";

  // ---- Module
  int LoadModule(int* err);
  // Initialises the module unless another session uses it already.
  bool InitialiseModule(int* err);
  void ReadConfig(const char* name, int slotIndex);
  void CloseModule();

  // ---- Slot, session and watch
  bool Ready() const;
  // Ready(); otherwise err and the error text say why (no module: 35, no slot: 71).
  bool Usable(int* err);
  // Usable() with the token watched in; otherwise err 71 and the text.
  bool TokenPresent(int* err);
  // The error text of a failed call of the module (a key it no longer has: "Private Key not
  // found!").
  void ReportFunctionFailure(const char* function, CK_RV rv);
  int WatchPresentToken();
  SlotSearch FindToken();
  bool ReadSlotList();
  bool OpenSlot();
  bool OpenSession();
  void QueryMechanisms();
  void CloseToken();
  void ClearTables();
  void ReportState(int present);

  // ---- Login
  int LoginUser(const char* pin, int* err);
  // err and the session error of a PIN the token refused (wrong or locked): false, with
  // err 13 and no session error, for any other failure.
  bool ReportPinFailure(CK_RV rv, int* err);
  // Keeps a PIN that is not empty for a login again; forgets the one kept before.
  void CachePin(const char* pin);
  void ForgetPin();

  // ---- Tables
  bool ReadCertificates();
  bool ReadPrivateKeys();
  void NumberCertificates();
  void NumberKeys();
  // The objects of the template into found (at most max, one C_FindObjects); the first
  // failing call's result (logged), else CKR_OK.
  CK_RV FindObjects(qel::pki::Pkcs11Template& what, CK_ULONG max, std::vector<CK_OBJECT_HANDLE>& found);
  // The value of an attribute of at most maxLength bytes; nothing when it cannot be read
  // (logged after the failure text).
  std::optional<std::vector<std::uint8_t>> ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                                         std::size_t maxLength, const char* failure);
  const CertEntry* FindCert(int number) const;
  const KeyEntry* FindKey(int number) const;

  // ---- Key operations
  // The key that signs for certNr: its certificate's key, else the key of that number.
  const KeyEntry* SigningKey(int certNr);
  // C_SignInit and C_Sign, once more after a login when the token asks for one. length:
  // the capacity on entry, C_Sign's length on return.
  CK_RV Sign(CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key, const std::uint8_t* hash, int hashLength,
             std::uint8_t* signature, CK_ULONG& length);
  // With the cached PIN, else through the PIN pad of a token that has one.
  bool LoginAgain();
  // Ends an operation that a too small buffer left active, so that the next one starts
  // afresh: call (the operation's C_Sign or C_Decrypt) once more into a scratch buffer.
  void FinishOperation(CK_RV (*call)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*),
                       const std::uint8_t* in, int inLength, CK_ULONG needed);
  int GetPublicKey(int number, std::uint8_t* buffer, int* length);
  int GetPublicRsaKey(const KeyEntry& key, std::uint8_t* buffer, int* length);
  int GetPublicEcKey(const KeyEntry& key, std::uint8_t* buffer, int* length);
  int WriteCertificate(int number, const std::uint8_t* der, int length, int* err);
  int UpdatePrivateKey(int number, const std::uint8_t* der, int length, int* err);
  // Whether the key can be written (checked before the old one is deleted).
  bool PrivateKeyFits(const EVP_PKEY* key);
  int WriteRsaPrivateKey(int number, const EVP_PKEY* key, int* err);
  int WriteEcPrivateKey(int number, const EVP_PKEY* key, int* err);
  void DeleteKeys(int number);
  bool DestroyCertificate(int number);
  CK_RV CreateObject(qel::pki::Pkcs11Template& object, CK_OBJECT_HANDLE& handle);

  // Certificate and key tables.
  std::vector<CertEntry> certs_;
  std::vector<KeyEntry> keys_;
  int slotIndex_ = 0;
  int loggedIn_ = 0;
  // Module.
  std::string modulePath_;  // as configured, path variables expanded
  std::string moduleKey_;   // its canonical path
  std::unique_ptr<qel::SharedLib> module_;
  CK_FUNCTION_LIST* functions_ = nullptr;
  std::atomic<int> moduleInitialised_{1};
  CK_SESSION_HANDLE tokenSession_ = CK_INVALID_HANDLE;
  CK_INFO libraryInfo_{};
  // Slot and token.
  std::vector<CK_SLOT_ID> slots_;
  CK_TOKEN_INFO tokenInfo_{};
  CK_SLOT_INFO slotInfo_{};
  Mechanism rsa_;
  Mechanism rsaPss_;
  Mechanism rsaKeyGen_;
  Mechanism ecdsa_;
  Mechanism ecKeyGen_;
  int pinNotRequired_ = 0;
  int quirk_ = 0;  // a module whose path starts with "asign"
  qel::pki::ProtectedPin cachedPin_;
  int slotInfoChecks_ = 0;
};

// The factory of both "PKCS11 Interface" registrations.
QelPkiInterface* CreatePkcs11Interface();
