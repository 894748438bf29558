// Certificates and CRLs from outside (files, cards, peers): the input is DER (or PEM text);
// every view of the wrappers is read and their description blocks are built.
#include <cstdint>
#include <string>

#include "mivera/DigestAlgorithm.h"
#include "x509/TlsHelper.h"
#include "x509/X509AKID.h"
#include "x509/X509Cert.h"
#include "x509/X509Crl.h"
#include "x509/X509Extensions.h"
#include "x509/X509MifCert.h"
#include "x509/X509MifCrl.h"
#include "x509/X509Name.h"
#include "x509/X509PublicKey.h"

namespace {

// Calls every getter so that each parser path runs on the input; the results are discarded.
void readExtensions(const X509Extensions& e) {
  e.authorityKeyId();
  e.subjectKeyId();
  e.keyUsage();
  e.extendedKeyUsage(true);
  e.extendedKeyUsage(false);
  e.policies();
  e.crlDistributionPoints();
  e.email();
  e.userPrincipalName();
  e.akid().keyId();
  e.akid().serial();
  // Compares against a fixed key ID so that the matching code runs too.
  e.akid().matchesKeyId("00");
}

void readCert(const X509Cert& cert) {
  // When the bytes do not parse, x509() is null and nothing else is read.
  if (cert.x509() == nullptr) return;
  cert.pemText();
  cert.issuerText();
  cert.subjectText();
  cert.issuer().der();
  cert.subject().serialNumberAttribute();
  cert.serialNumber();
  cert.version();
  cert.signature();
  cert.signatureAlgorithmName();
  cert.subjectUniqueId();
  cert.notBeforeText(true);
  cert.notAfterText(false);
  cert.notBeforeTime();
  cert.notAfterTime();
  cert.fingerprint(qel::mivera::digest::sha256);
  cert.validityState();
  cert.isSelfIssued();
  // Passing the certificate as its own issuer runs the issuer-matching paths on attacker-shaped
  // names and key IDs.
  cert.isIssuerOf(cert);
  cert.matchesIssuer(cert.issuer(), cert.extensions().akid());
  cert.isFipsConform();
  const X509PublicKey& key = cert.publicKey();
  key.der();
  key.keyId();
  key.rsaBits();
  key.curveName();
  key.ecOrderBits();
  key.description();
  readExtensions(cert.extensions());
  // The copy and the comparison run the copy constructor and equality on the parsed object.
  const X509Cert copy(cert);
  (void)(copy == cert);
}

void readCrl(const X509Crl& crl) {
  if (crl.crl() == nullptr) return;
  crl.der();
  crl.issuerText();
  crl.lastUpdateText(true);
  crl.nextUpdateText(false);
  readExtensions(crl.extensions());
  for (const X509CrlRevokedEntry& entry : crl.revokedEntries()) {
    entry.revocationDateText(false);
    entry.serialNumberText(':');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TlsHelperInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int length = static_cast<int>(size);
  // The same bytes are tried as a certificate and as a CRL, so one input reaches both parsers.
  readCert(X509Cert(data, length));
  readCrl(X509Crl(data, length));
  // The description blocks the PKI library hands its callers.
  X509MifCert().setCertificate(data, length);
  X509MifCrl().setCrl(data, length);
  X509Cert text;
  // decodeText takes the input as PEM text; the views are read only when it decodes.
  if (text.decodeText(std::string(reinterpret_cast<const char*>(data), size))) readCert(text);
  return 0;
}
