/*
 * Turns one certificate, given as DER or as an X509 pointer, into the records of the block. Both
 * setters load cert_ and then call build, which reads everything from cert_ and appends; the order
 * of build's statements is the record order that callers see.
 */
#include "x509/X509MifCert.h"

#include <openssl/x509.h>

#include "mivera/HexText.h"

namespace {

enum : std::uint16_t {
  oidVersion = 1,
  oidIssuer = 11,
  oidSubject = 31,
  oidNotBefore = 51,
  oidNotAfter = 52,
  oidSerial = 53,
  oidValidity = 54,
  oidFipsConform = 56,
  oidMd5 = 61,
  oidSha1 = 62,
  oidSha256 = 63,
  oidSignatureAlgorithm = 81,
  oidSignature = 82,
};

}  // namespace

int X509MifCert::setCertificate(const std::uint8_t* der, int len) {
  // A failed decode returns 0 and appends nothing.
  if (!cert_.decode(der, len)) {
    return 0;
  }
  return build();
}

int X509MifCert::setX509(X509* cert) {
  // cert_ is cleared before the null check, so a null cert also drops the certificate held so far.
  cert_.clear();
  if (cert == nullptr || !cert_.setX509(cert, false)) {
    return 0;
  }
  return build();
}

int X509MifCert::build() {
  using qel::mivera::bytesToHexUpper;
  info_.AddStr(oidVersion, versionText(cert_.version()));
  info_.AddStr(oidIssuer, cert_.issuerText());
  info_.AddStr(oidSubject, cert_.subjectText());
  info_.AddStr(oidNotBefore, cert_.notBeforeText(false));
  info_.AddStr(oidNotAfter, cert_.notAfterText(false));
  info_.AddStr(oidSerial, bytesToHexUpper(cert_.serialNumber(), ':'));
  info_.AddInt(oidValidity, static_cast<std::int32_t>(cert_.validityState()));
  info_.AddStr(oidMd5, bytesToHexUpper(cert_.fingerprintMd5(), ':'));
  info_.AddStr(oidSha1, bytesToHexUpper(cert_.fingerprintSha1(), ':'));
  info_.AddStr(oidSha256, bytesToHexUpper(cert_.fingerprintSha256(), ':'));
  addPublicKey(cert_.x509());
  info_.AddStr(oidSignatureAlgorithm, cert_.signatureAlgorithmName());
  const std::string signature = cert_.signature();
  addHexDump(oidSignature, reinterpret_cast<const std::uint8_t*>(signature.data()),
             static_cast<std::uint32_t>(signature.size()));
  // The extensions come before record 56, so the FIPS flag is the last record despite its lower
  // number.
  addExtensions(X509_get0_extensions(cert_.x509()));
  info_.AddInt(oidFipsConform, static_cast<std::int32_t>(cert_.isFipsConform() ? 1 : 0));
  return 1;
}
