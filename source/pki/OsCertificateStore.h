// The operating system's certificate stores as a source of issuer certificates, asked by the
// chain verification and the CSP interface when they find no issuer elsewhere.
#pragma once

#include <openssl/types.h>

#include <memory>

class X509Cert;

class OsCertificateStore {
 public:
  OsCertificateStore() = default;
  OsCertificateStore(const OsCertificateStore&) = delete;
  OsCertificateStore& operator=(const OsCertificateStore&) = delete;
  virtual ~OsCertificateStore() = default;

  // The issuer of cert; null when cert is empty or no issuer is found.
  virtual std::unique_ptr<X509Cert> FindIssuerCert(const X509Cert& cert) = 0;
  // The same for an OpenSSL certificate; the caller frees the result.
  virtual X509* FindIssuerX509(X509* cert) = 0;
};
