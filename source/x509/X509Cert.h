// One X.509 certificate held as an OpenSSL object together with its DER encoding.
//
// Loading operations clear the object first, so a failed load leaves it empty with
// lastError() set. Accessors tolerate an empty object and return empty results or the
// empty views. The views are created on first use; an object is not shared between
// threads.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "mivera/OpenSslPtr.h"

class X509AKID;
class X509Extensions;
class X509Name;
class X509PublicKey;

class X509Cert {
 public:
  X509Cert();
  X509Cert(const std::uint8_t* der, int len);
  explicit X509Cert(const std::string& der);
  // Duplicates cert, or borrows it (the object must then not outlive it).
  X509Cert(X509* cert, bool duplicate);
  X509Cert(const X509Cert& other);
  X509Cert& operator=(const X509Cert& other);
  X509Cert& operator=(const std::string& der);
  virtual ~X509Cert();

  void clear();
  bool setX509(X509* cert, bool duplicate);
  // Keeps all len bytes as der(), trailing bytes after the certificate included.
  bool decode(const std::uint8_t* der, int len);
  bool decode(const std::string& der);
  bool decode(const std::uint8_t* begin, const std::uint8_t* end);
  // A PEM block, or the bare Base64 text of the DER.
  bool decodeText(const std::string& text);
  // DER or PEM.
  bool loadFile(const std::string& path);
  // PEM when the path ends in ".pem" (any case), else DER.
  bool writeFile(const std::string& path);

  const std::string& der() const { return der_; }
  const std::uint8_t* derData() const { return reinterpret_cast<const std::uint8_t*>(der_.data()); }
  int derSize() const { return static_cast<int>(der_.size()); }
  X509* x509() const { return x509_; }
  std::string pemText() const;
  const X509Name& issuer() const;
  const X509Name& subject() const;
  std::string issuerText() const;
  std::string subjectText() const;
  const X509PublicKey& publicKey() const;
  const X509Extensions& extensions() const;
  std::string serialNumber() const;
  long version() const;
  std::string signature() const;
  int signatureNid() const;
  std::string signatureAlgorithmName() const;
  std::string subjectUniqueId() const;
  std::string notBeforeText(bool compact) const;
  std::string notAfterText(bool compact) const;
  std::time_t notBeforeTime() const;
  std::time_t notAfterTime() const;
  // Raw digest bytes of der() with the digest numbered algorithm; empty on any failure.
  std::string fingerprint(int algorithm) const;
  std::string fingerprintMd5() const;
  std::string fingerprintSha1() const;
  std::string fingerprintSha256() const;

  // 0 valid now (or no certificate), 1 not yet valid, 2 expired.
  int validityState() const;
  bool isExpiredAt(int seconds) const;
  bool isNotYetValidAt(int seconds) const;
  bool isSelfIssued() const;
  bool isIssuerOf(const X509Cert& other) const;
  bool matchesIssuer(const X509Name& issuer, const X509AKID& akid) const;
  // Always true outside FIPS mode; in FIPS mode the key type and the signature digest
  // must be FIPS algorithms.
  bool isFipsConform() const;

  // Equal DER; an empty object equals nothing.
  bool operator==(const X509Cert& other) const;
  bool operator!=(const X509Cert& other) const;

  const std::string& lastError() const { return lastError_; }

 protected:
  virtual void setError(const std::string& text);
  virtual void init();

 private:
  // Takes over a certificate that was just read.
  bool adopt(X509* cert);

  X509* x509_ = nullptr;
  qel::mivera::OpenSslPtr<X509> owner_;  // holds x509_ when this object owns it
  mutable std::unique_ptr<X509Name> issuerName_;
  mutable std::unique_ptr<X509Name> subjectName_;
  mutable std::unique_ptr<X509PublicKey> publicKey_;
  mutable std::unique_ptr<X509Extensions> extensionsView_;
  std::string der_;
  std::string lastError_;
};
