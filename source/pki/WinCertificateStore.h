// The system certificate stores "ROOT" and "CA" as issuer source.
//
// A store is a directory of certificate files (.der, .cer, .crt, .pem) named after the store
// in lower case below the store root, as store names do not depend on case: <root>/root,
// <root>/ca (the layout of the certificate stores, wincrypt/StoreLayout.h). The root is the
// one set with setDefaultStoreRoot, else QEL_CERT_STORE_ROOT, else /var/lib/qel/certstore.
// "ROOT" also holds the system's trusted certificates, found by subject-name hash in the
// system trust directory (/etc/ssl/certs unless set otherwise; empty: none).
//
// A store made with a user token looks in that user's "ROOT" and "CA" first, acting for
// the user while it looks.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "pki/OsCertificateStore.h"
#include "wincrypt/WinCrypt.h"

class WinCertificateStore : public OsCertificateStore {
 public:
  // userToken (not owned) must outlive the store.
  explicit WinCertificateStore(qel::wincrypt::HANDLE userToken = nullptr) : userToken_(userToken) {}

  std::unique_ptr<X509Cert> FindIssuerCert(const X509Cert& cert) override;
  X509* FindIssuerX509(X509* cert) override;
  // 1 when an issuer was found and fits out (*outLength is then its length); when it does
  // not fit, *outLength = 0 and 0.
  int FindIssuerDer(const std::uint8_t* der, int length, std::uint8_t* out, unsigned* outLength);
  // The issuer of subject from "ROOT", else from "CA": the first candidate by issuer name (and
  // authority key identifier) that is valid at the check time. The caller frees it.
  X509* FindIssuerContext(X509* subject);

  static std::string defaultStoreRoot();
  // An empty root goes back to the environment and the built-in default.
  static void setDefaultStoreRoot(std::string root);
  static std::string systemTrustDirectory();
  static void setSystemTrustDirectory(std::string dir);
  // The directory of the named store; empty for a name that could leave the root.
  static std::string storeDirectory(std::string_view name);

  // Makes the calling thread act for the store's user (true at once without a token).
  bool Impersonate();

 private:
  qel::wincrypt::HANDLE userToken_;
};

std::unique_ptr<OsCertificateStore> CreateWinCertificateStore();

// 1 when the time (now when null) lies within cert's validity; else 0 with *err 2010 (after
// the end) or 2009 (before the start, or no certificate).
int CheckCertContextTime(X509* cert, const std::time_t* time, int* err);
