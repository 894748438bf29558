// One certificate revocation list held as an OpenSSL object, and its revoked entries.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"

class X509Extensions;
class X509Name;

// One entry of a CRL's revoked list; valid only while its X509Crl lives.
class X509CrlRevokedEntry {
 public:
  explicit X509CrlRevokedEntry(X509_REVOKED* entry) : entry_(entry) {}
  X509CrlRevokedEntry(const X509CrlRevokedEntry&) = default;
  X509CrlRevokedEntry& operator=(const X509CrlRevokedEntry&) = default;
  virtual ~X509CrlRevokedEntry() = default;

  X509_REVOKED* entry() const { return entry_; }
  std::string revocationDateText(bool compact) const;
  // Upper-case hex pairs, separator (unless NUL) between bytes.
  std::string serialNumberText(char separator) const;

 private:
  X509_REVOKED* entry_;
};

class X509Crl {
 public:
  X509Crl();
  X509Crl(const std::uint8_t* der, int len);
  explicit X509Crl(const std::string& der);
  X509Crl(const std::uint8_t* begin, const std::uint8_t* end);
  // Duplicates crl, or borrows it (the object must then not outlive it).
  X509Crl(X509_CRL* crl, bool duplicate);
  X509Crl(const X509Crl& other);
  X509Crl& operator=(const X509Crl& other);
  X509Crl& operator=(const std::string& der);
  virtual ~X509Crl();

  void clear();
  bool decode(const std::uint8_t* der, int len);
  bool setX509Crl(X509_CRL* crl, bool duplicate);
  // DER or PEM.
  bool loadFile(const std::string& path);
  // PEM when the path ends in ".pem" (any case), else DER.
  bool writeFile(const std::string& path);

  X509_CRL* crl() const { return crl_; }
  std::string der() const;
  const X509Name& issuer() const;
  std::string issuerText() const;
  const X509Extensions& extensions() const;
  std::string lastUpdateText(bool compact) const;
  std::string nextUpdateText(bool compact) const;
  int revokedCount() const;
  std::vector<X509CrlRevokedEntry> revokedEntries() const;
  // 0 current (or no CRL, or no nextUpdate), 1 not yet valid, 2 expired.
  int validityState() const;

  // Both present with the same issuer (X509_CRL_cmp).
  bool operator==(const X509Crl& other) const;
  bool operator!=(const X509Crl& other) const;

  const std::string& lastError() const { return lastError_; }

 protected:
  virtual void init();
  virtual void setError(const std::string& text);

 private:
  void copyFrom(const X509Crl& other);

  X509_CRL* crl_ = nullptr;
  qel::mivera::OpenSslPtr<X509_CRL> owner_;  // holds crl_ when this object owns it
  mutable std::unique_ptr<X509Name> issuerName_;
  mutable std::unique_ptr<X509Extensions> extensionsView_;
  std::string lastError_;
};
