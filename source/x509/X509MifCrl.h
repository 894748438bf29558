// The description block of one CRL (see X509Mif). Records in the order written: 2001
// "V2 (01)", 2002 issuer, 2003 / 2004 lastUpdate / nextUpdate (display form; nextUpdate
// empty when absent), 2005 state (int: 1 not yet valid, 2 expired, else 0), 2006 signature
// algorithm, 2007 signature (dump), 2008 number of revoked entries (int), a 2021 serial
// "01:A2" and 2022 revocation date pair per revoked entry, 91 / 92 the extensions.
#pragma once

#include <cstdint>

#include "mivera/OpenSslPtr.h"
#include "x509/X509Mif.h"

class X509MifCrl : public X509Mif {
 public:
  X509MifCrl() = default;

  // Decodes der and goes on as setX509Crl.
  int setCrl(const std::uint8_t* der, int len);
  // Takes over crl (replacing the CRL held so far). 0 for null; else the records are
  // appended and 1.
  int setX509Crl(X509_CRL* crl);
  // Appends the records of the CRL held; 1.
  int build();

 private:
  qel::mivera::X509CrlPtr crl_;
};
