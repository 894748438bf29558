// The description block of one certificate (see X509Mif). Records in the order written:
// 1 "V3 (02)", 11 issuer, 31 subject, 51 / 52 notBefore / notAfter (display form), 53
// serial "01:A2", 54 validity state (int: 0 valid, 1 not yet valid, 2 expired), 61 / 62 /
// 63 MD5 / SHA-1 / SHA-256 fingerprint "AB:CD:...", 71 to 73 the key, 81 signature
// algorithm, 82 signature (dump), 91 / 92 the extensions, 56 FIPS conformity (int 1 or 0).
#pragma once

#include <cstdint>

#include "x509/X509Cert.h"
#include "x509/X509Mif.h"

class X509MifCert : public X509Mif {
 public:
  X509MifCert() = default;

  // 0 when der holds no certificate; else the records are appended and 1.
  int setCertificate(const std::uint8_t* der, int len);
  // Describes cert without copying it: the caller keeps it alive while this object uses it.
  int setX509(X509* cert);
  // Appends the records of the certificate held; 1.
  int build();

 private:
  X509Cert cert_;
};
