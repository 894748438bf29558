// The token interface over the system's certificate stores and key providers (the "CSP"
// interface, media type 5): a certificate chosen from a certificate store by subject,
// issuer, extended key usage or fingerprint, and its private key from the key storage
// through CNG or CryptoAPI (wincrypt/WinCrypt.h).
//
// Modes (the init block's cspType): 1 service (the local machine's store "My"), 2 smart card
// (keys on a card, through the named key storage provider), 3 logged-on user (the user's
// store "My", used while impersonating the user). In modes 1 and 3 the status thread
// watches the store and its key storage and chooses again on every change. CspInterface.cpp
// holds the set-up, the choice of the certificate and the queries; CspInterfaceKeys.cpp the
// key operations (signing, decryption, public key, imports); CspInterfaceCard.cpp what
// smart-card mode does with the card.
//
// The CSP lock (not recursive) serialises every operation that touches the key handle; the
// status thread's store watch runs without the interface lock and takes the CSP lock while
// it chooses again. Impersonation belongs to the calling thread and ends before the CSP lock
// is let go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/CertNamePattern.h"
#include "pki/QelPkiInterface.h"
#include "util/OsHandle.h"
#include "wincrypt/WinCrypt.h"

class CspReaderTable;

class CspInterface : public QelPkiInterface {
 public:
  static constexpr int modeService = 1;
  static constexpr int modeSmartCard = 2;
  static constexpr int modeUser = 3;
  static constexpr int mediaType = 5;
  // What session error texts start with. Every call that fails sets one (a message of the
  // catalogue, PkiMessages.h) and leaves an output length it was given at 0.
  static constexpr const char* errorPrefix = "CSP: ";

  // Records of the init block (a Mif record chain).
  static constexpr std::uint16_t recordCspType = 1;
  static constexpr std::uint16_t recordSubject = 2;
  static constexpr std::uint16_t recordIssuer = 3;
  static constexpr std::uint16_t recordFingerprint = 4;
  static constexpr std::uint16_t recordExtKeyUsage = 7;
  static constexpr std::uint16_t recordProvider = 102;
  static constexpr std::uint16_t recordProcessId = 104;
  static constexpr std::uint16_t recordWindowHandle = 105;  // QELPKI_CFG_CSP_WINDOW_HANDLE
  static constexpr std::uint16_t recordSessionId = 106;

  // Loads the CNG library ("ncrypt.dll") and its functions; without it only CryptoAPI is used.
  CspInterface();

  // name: the init block, p2 its length. The result is the base Init's (0 for an unknown
  // mode or a smart-card mode without PC/SC); how the choice of the certificate went is in
  // *err (0, 2009, 2010, 3001, 3002, 3003) and in the card-present flag.
  int Init(const char* name, int p2, int p3, int* err) override;
  // Every answer is 4 bytes: 1 → 0, 2 → 4, 3 → 32, 8 → 5, 100 key bits, 101 key type,
  // 102 1 for a CNG key.
  int GetInfo(int type, int index, void* buffer, int* length) override;
  int CheckPin(int certNr, const char* pin, int* err) override;
  int IsEnterPin(int certNr, int* out) override;
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  // type 1: the certificates of the store named in config (records 1 location flags, 2 name)
  // as records 1 of description records (32 friendly name, 12 issuer, 52 not after, 51 not
  // before, 62 SHA-1 fingerprint).
  int GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) override;
  // type 2: the public key of the chosen key.
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  // type 1: a certificate into the local machine's store "My", linked to the last imported
  // key; type 4: a private key into the key storage (mode 1 only).
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  // Modes 1 and 3: waits up to 5 s for a change of the store and chooses again. Mode 2:
  // the reader watch (every 5th call), which follows the card in the PC/SC readers.
  void CheckState() override;
  // Every mode: the CryptoAPI providers, then the CNG key storage providers, as readers of
  // media type 5.
  void GetReader(QelPkiManager* manager, int registrationId) override;
  // Appends a reader to the watched readers (at most 20).
  void AddReaderEntry(const char* name);
  // Wakes a store watch that waits for a change, then stops the threads.
  void StopThreads() override;
  // The key object of the chosen key; made anew after the choice changed.
  EVP_PKEY* GetSigningKey(int certNr) override;

  // Only logs a token initialisation and answers 1; called by no operation (kept for the
  // callers of the library).
  int logTokenInit(const char* text);
  // Whether the chosen key is a CNG key (taken under the CSP lock: the store watch may be
  // choosing again).
  bool isCngKey();
  void setSession(QelPkiSession* session) { session_ = session; }

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  ~CspInterface() override;
  // How long the store watch waits for a change.
  virtual unsigned StoreChangeWaitMs() const { return 5000; }

 private:
  // The CNG functions, in their order.
  struct NCrypt {
    qel::wincrypt::NCryptFreeObjectFn* FreeObject = nullptr;
    qel::wincrypt::NCryptFreeBufferFn* FreeBuffer = nullptr;
    qel::wincrypt::NCryptSignHashFn* SignHash = nullptr;
    qel::wincrypt::NCryptDecryptFn* Decrypt = nullptr;
    qel::wincrypt::NCryptGetPropertyFn* GetProperty = nullptr;
    qel::wincrypt::NCryptSetPropertyFn* SetProperty = nullptr;
    qel::wincrypt::NCryptOpenStorageProviderFn* OpenStorageProvider = nullptr;
    qel::wincrypt::NCryptEnumKeysFn* EnumKeys = nullptr;
    qel::wincrypt::NCryptImportKeyFn* ImportKey = nullptr;
    qel::wincrypt::NCryptCreatePersistedKeyFn* CreatePersistedKey = nullptr;
    qel::wincrypt::NCryptFinalizeKeyFn* FinalizeKey = nullptr;
    qel::wincrypt::NCryptEnumStorageProvidersFn* EnumStorageProviders = nullptr;
    qel::wincrypt::NCryptOpenKeyFn* OpenKey = nullptr;
    qel::wincrypt::NCryptExportKeyFn* ExportKey = nullptr;
  };
  // The PC/SC functions smart-card mode watches the readers with (pcsc-lite's names, bound
  // untyped: pcsc-lite's types stay in CspInterfaceCard.cpp).
  struct PcSc {
    void* EstablishContext = nullptr;
    void* ReleaseContext = nullptr;
    void* ListReaders = nullptr;
    void* GetStatusChange = nullptr;
  };
  // Acts for the user token in mode 3 (when the user token is used) until it goes.
  class Impersonation {
   public:
    explicit Impersonation(CspInterface& owner);
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    ~Impersonation();
    explicit operator bool() const { return ok_; }

   private:
    CspInterface& owner_;
    bool active_ = false;
    bool ok_ = true;
  };

  // A failing call's session message (args: the prefix, then the message's arguments); 0,
  // the call's result.
  template <const qel::pki::PkiMessage& entry, class... Args>
  int fail(Args... args) {
    SetError<entry>(args...);
    return 0;
  }
  // The same for a call with an output length, which becomes 0.
  template <const qel::pki::PkiMessage& entry, class... Args>
  int fail(int* length, Args... args) {
    if (length != nullptr) {
      *length = 0;
    }
    return fail<entry>(args...);
  }

  // ---- Set-up (CspInterface.cpp)
  void parseInitBlock(const std::uint8_t* block, int length);
  void takeRecord(std::uint16_t oid, const std::uint8_t* value, int length);
  void compilePatterns();
  bool prepareSmartCardMode();
  qel::wincrypt::HANDLE obtainUserToken();
  qel::wincrypt::HANDLE userTokenFromPid();
  void replaceUserVariables(qel::wincrypt::HANDLE token);
  bool impersonate();
  bool revert();
  void initStore(int* err);
  // Chooses the certificate and acquires its key (the caller holds the CSP lock); 1 on success.
  // The certificates that match are tried best first (the latest end of validity, of equal
  // ends the one met last; not yet valid ones last); the first whose key opens is chosen.
  // Every certificate passed over is logged (level 1) with its reason. The session's message
  // is set only for a caller's call (the store watch runs beside the caller's calls, each of
  // which sets its own).
  int selectCertificate(int* err, bool forCaller);
  void logKeyProvider();
  // A certificate of the store that matches, and its validity code (0, 2009, 2010).
  struct CertContextFree {
    void operator()(qel::wincrypt::PCCERT_CONTEXT cert) const { qel::wincrypt::CertFreeCertificateContext(cert); }
  };
  using CertContextPtr = std::unique_ptr<const qel::wincrypt::CERT_CONTEXT, CertContextFree>;
  struct Candidate {
    CertContextPtr cert;
    int validity;
  };
  // The matching certificates of the store, best first.
  std::vector<Candidate> findCertsInStore();
  // Why the certificate does not match; null when it does.
  const char* whyNotMatching(qel::wincrypt::PCCERT_CONTEXT cert);
  // Why a certificate's key cannot be had: the system's code, and "no key" or "key unusable"
  // with that code, or what the key storage said instead.
  struct KeyFailure {
    qel::wincrypt::DWORD code;
    std::string reason;
  };
  // The certificate's private key into the key handle, or why not (with the CNG preference
  // first, as the key is asked for: the first try's failure).
  std::optional<KeyFailure> acquireKey(qel::wincrypt::PCCERT_CONTEXT cert);
  void logPassedOver(qel::wincrypt::PCCERT_CONTEXT cert, std::string_view reason);
  bool matchCertName(qel::wincrypt::PCCERT_CONTEXT cert, const qel::pki::CertNamePattern& pattern, bool issuer);
  bool matchExtKeyUsage(qel::wincrypt::PCCERT_CONTEXT cert) const;
  // Whether the DER certificate carries the extended key usage (dotted OID).
  static bool hasExtKeyUsage(const std::uint8_t* der, std::size_t length, std::string_view usage);
  bool matchFingerprint(qel::wincrypt::PCCERT_CONTEXT cert);
  void closeStore();

  // ---- Key operations (CspInterfaceKeys.cpp)
  void releaseKeyHandles();
  bool checkKeyType(qel::wincrypt::NCRYPT_KEY_HANDLE key, std::u16string_view group);
  // isCngKey for a caller that holds the CSP lock.
  bool holdsCngKey() const { return keySpec_ == qel::wincrypt::CERT_NCRYPT_KEY_SPEC; }
  bool usesCng() const { return ncryptAvailable_ != 0 && holdsCngKey(); }
  // Whether a key operation on the entry may go ahead: its buffers are given and, in
  // smart-card mode, the entry's handles are held. Under the CSP lock.
  bool keyOperationReady(int certNr, const std::uint8_t* in, int inLength, const std::uint8_t* out, int* outLength,
                         int* err);
  // The failures of key operations, with their session message, err and output length 0: no
  // key handle; the user cannot be acted for; a provider's code (one that says the output
  // does not fit is reported as such).
  int noKeyHandle(int* outLength, int* err);
  int notActing(int* outLength, int* err);
  int keyOperationFailed(int* outLength, int* err, qel::wincrypt::DWORD code);
  int signCng(const std::uint8_t* in, int inLength, const PaddingParams* params, std::uint8_t* out, int* outLength,
              int* err, bool raw);
  int signCapi(const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength, int* err);
  int decryptCng(const std::uint8_t* in, int inLength, const PaddingParams* params, std::uint8_t* out,
                 int* outLength, int* err);
  int decryptCapi(const std::uint8_t* in, int inLength, const PaddingParams* params, std::uint8_t* out,
                  int* outLength, int* err);
  int getPublicKey(std::uint8_t* buffer, int* length, int* err);
  // The chosen key's public key as DER (PKCS#1 RSAPublicKey, or an EC SubjectPublicKeyInfo);
  // empty when it cannot be exported.
  std::string getCngPublicKey();
  std::string getCapiPublicKey();
  int updateCertificate(const std::uint8_t* data, int length);
  int certificateNotStored();
  int updatePrivateKey(const std::uint8_t* data, int length);
  // ERROR_SUCCESS, or the code of what failed.
  qel::wincrypt::DWORD updatePrivKeyCng(EVP_PKEY* key);
  qel::wincrypt::DWORD updatePrivKeyCapi(EVP_PKEY* key);

  // ---- Smart-card mode (CspInterfaceCard.cpp)
  // Makes the key handle (and for CryptoAPI the user key) refer to the entry's key on the
  // card in the current reader: entry k the (k+1)-th key, -1 the first whose certificate
  // has the extended key usage (the pattern, else TLS client authentication). Under the
  // CSP lock.
  bool getTokenHndls(int entry);
  bool cardKeyCng(int entry);
  bool cardKeyCapi(int entry);
  bool cardCertificateUsable(const std::uint8_t* der, std::size_t length) const;
  int checkPinOnCard(int certNr, const char* pin, int* err);
  int getCertFromCard(int certNr, std::uint8_t* buffer, int* length);
  void watchReaders();
  // No card in use any more (the handles released under the CSP lock), reported as state 0.
  void cardGone(bool clearRecords);
  void reportCardState(int state);
  void releasePcscContext();
  static std::shared_ptr<CspReaderTable> makeReaderTable();

  int cspType_ = 0;
  std::string subjectPattern_;
  std::string issuerPattern_;
  qel::pki::CertNamePattern subjectMatcher_;
  qel::pki::CertNamePattern issuerMatcher_;
  std::u16string providerName_;
  int useUserToken_ = 1;
  std::int32_t processId_ = 0;
  std::int32_t sessionId_ = -1;
  qel::wincrypt::HANDLE userToken_ = nullptr;
  std::array<std::uint8_t, 20> fingerprint_{};
  int fingerprintSet_ = 0;
  bool fingerprintValid_ = false;  // a fingerprint of other than hex digits matches nothing
  qel::wincrypt::HWND windowHandle_ = 0;
  std::string ekuPattern_;
  qel::wincrypt::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE keyHandle_ = 0;
  qel::wincrypt::DWORD keySpec_ = 0;
  qel::wincrypt::BOOL handleOwned_ = 0;
  qel::wincrypt::HCERTSTORE store_ = nullptr;
  OsHandle storeChanged_ = nullptr;
  std::mutex cspLock_;
  qel::wincrypt::PCCERT_CONTEXT selected_ = nullptr;
  qel::wincrypt::HCRYPTKEY userKey_ = 0;
  int currentEntry_ = -1;
  int importCounter_ = 0;
  int importedKeyKind_ = 0;
  int useCng_ = 1;
  int ncryptAvailable_ = 0;
  qel::wincrypt::HMODULE ncryptModule_ = nullptr;
  NCrypt ncrypt_;
  qel::wincrypt::HMODULE winscardModule_ = nullptr;
  PcSc pcsc_;
  long pcscContext_ = 0;  // pcsc-lite's SCARDCONTEXT
  bool hasPcscContext_ = false;
  // Made (and typed) where pcsc-lite's types are known: CspInterfaceCard.cpp.
  std::shared_ptr<CspReaderTable> readers_;
  // The reader whose card is in use (empty: none); written by the watch under the CSP lock.
  std::array<char, 64> currentReader_{};
  // Bumped by every choice of the certificate: the key object follows it.
  std::atomic<unsigned> selectionGeneration_{0};
  unsigned signingKeyGeneration_ = 0;
  std::atomic<bool> closing_{false};
};

QelPkiInterface* CreateCspInterface();
