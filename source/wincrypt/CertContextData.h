// What a certificate context (CERT_CONTEXT) of the stand-in carries: the certificate's
// encoding and description, its properties, and a cached private-key handle.
//
// Contexts are shared and counted (CertDuplicateCertificateContext,
// CertFreeCertificateContext). A context read from a store file keeps its properties in
// files beside it: "<file stem>.prov" (the key provider information, lines Name=Value) and
// "<file stem>.friendly" (the friendly name, UTF-8).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {

// CRYPT_KEY_PROV_INFO without provider parameters.
struct KeyProviderInfo {
  std::u16string container;
  std::u16string provider;
  DWORD providerType = 0;
  DWORD flags = 0;
  DWORD keySpec = 0;

  // The sidecar file's text, and back (nothing without container or provider).
  std::string toText() const;
  static std::optional<KeyProviderInfo> fromText(const std::string& text);
};

class CertContextData : public CERT_CONTEXT {
 public:
  // A private key handle acquired for the context and kept with it (CRYPT_ACQUIRE_CACHE_FLAG);
  // release frees it when the context goes.
  struct CachedKey {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD keySpec = 0;
    std::function<void()> release;
  };

  // A new context holding one reference; null when the bytes are not one DER certificate.
  // sidecarBase: the store file's path without its extension (empty: no files).
  static CertContextData* create(const BYTE* encoded, std::size_t length, std::string sidecarBase = {},
                                 HCERTSTORE store = nullptr);
  // The context behind a handle, or null when it is none of the live contexts.
  static CertContextData* find(PCCERT_CONTEXT context);

  CertContextData(const CertContextData&) = delete;
  CertContextData& operator=(const CertContextData&) = delete;

  void addRef();
  // Frees the context with the last reference.
  void release();

  X509* x509() const { return x509_.get(); }
  const std::array<BYTE, 20>& sha1() const { return sha1_; }
  std::optional<KeyProviderInfo> providerInfo() const;
  // Kept with the context and, for a store file, written beside it; nothing removes it.
  bool setProviderInfo(const std::optional<KeyProviderInfo>& info);
  std::optional<std::string> friendlyName() const;

  std::optional<CachedKey> cachedKey() const;
  void cacheKey(CachedKey key);

 private:
  CertContextData() = default;
  ~CertContextData();
  void loadSidecars();

  std::vector<BYTE> encoded_;
  std::vector<BYTE> subject_;
  std::vector<BYTE> issuer_;
  CERT_INFO info_{};
  mivera::X509Ptr x509_;
  std::array<BYTE, 20> sha1_{};
  std::string sidecarBase_;
  std::atomic<int> references_{1};
  mutable std::mutex mutex_;
  std::optional<KeyProviderInfo> providerInfo_;
  std::optional<std::string> friendlyName_;
  std::optional<CachedKey> cachedKey_;
};

// 100-nanosecond intervals since 1601 of a Unix time, and back.
FILETIME fileTimeOf(std::int64_t unixTime);
std::int64_t unixTimeOf(const FILETIME& time);

}  // namespace qel::wincrypt
