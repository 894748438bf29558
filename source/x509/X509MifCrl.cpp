/*
 * Describes one CRL. setCrl decodes DER and hands the result to setX509Crl, which takes ownership
 * in crl_ and runs build. build appends the records in order, using crlState to classify the CRL
 * against the current time and serialText to format each revoked serial.
 */
#include "x509/X509MifCrl.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "x509/CertUtils.h"
#include "x509/X509Text.h"

namespace {

enum : std::uint16_t {
  oidVersion = 2001,
  oidIssuer = 2002,
  oidLastUpdate = 2003,
  oidNextUpdate = 2004,
  oidState = 2005,
  oidSignatureAlgorithm = 2006,
  oidSignature = 2007,
  oidRevokedCount = 2008,
  oidRevokedSerial = 2021,
  oidRevocationDate = 2022,
};

// Issuer and serial texts come from 2000-byte buffers.
constexpr int textBufferSize = 2000;

// 1 not yet valid (lastUpdate not in the past), 2 expired, else 0.
std::int32_t crlState(const X509_CRL* crl) {
  // X509_cmp_current_time gives 1 for a time after now and 0 on error, so an unreadable lastUpdate
  // also counts as not yet valid.
  if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) >= 0) {
    return 1;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // Without a nextUpdate the CRL never expires; an unreadable nextUpdate (result 0) counts as
  // expired. Worked: lastUpdate yesterday and nextUpdate tomorrow give 0.
  return next == nullptr || X509_cmp_current_time(next) > 0 ? 0 : 2;
}

std::string serialText(const ASN1_INTEGER* serial) {
  char text[textBufferSize];
  // The hex text and its colons are built in the same 2000-byte buffer; the header's example
  // serial 0x01A2 becomes "01:A2".
  Asn1StringToHexText(serial, text, sizeof text, '\0');
  InsertHexColons(text, sizeof text);
  return text;
}

}  // namespace

int X509MifCrl::setCrl(const std::uint8_t* der, int len) {
  const unsigned char* p = der;
  // For null der or len ≤ 0, setX509Crl gets null, returns 0 and also drops the CRL held so far.
  return setX509Crl(der != nullptr && len > 0 ? d2i_X509_CRL(nullptr, &p, len) : nullptr);
}

int X509MifCrl::setX509Crl(X509_CRL* crl) {
  // Checking for the same pointer keeps reset from freeing a CRL that is handed in again.
  if (crl != crl_.get()) {
    crl_.reset(crl);
  }
  if (!crl_) {
    return 0;
  }
  return build();
}

int X509MifCrl::build() {
  X509_CRL* crl = crl_.get();
  // With no CRL held, build appends nothing and still returns 1.
  if (crl == nullptr) {
    return 1;
  }
  info_.AddStr(oidVersion, versionText(X509_CRL_get_version(crl)));

  char issuer[textBufferSize];
  // X509_NAME_oneline gives the "/C=DE/O=..." form, cut to the buffer.
  X509_NAME_oneline(X509_CRL_get_issuer(crl), issuer, sizeof issuer);
  info_.AddStr(oidIssuer, issuer);
  info_.AddStr(oidLastUpdate, asn1TimeToString(X509_CRL_get0_lastUpdate(crl), false));
  info_.AddStr(oidNextUpdate, asn1TimeToString(X509_CRL_get0_nextUpdate(crl), false));
  info_.AddInt(oidState, crlState(crl));

  const int signatureNid = X509_CRL_get_signature_nid(crl);
  // A signature NID that OpenSSL does not know is labelled "UNKNOWN".
  const char* algorithm = signatureNid != NID_undef ? OBJ_nid2ln(signatureNid) : "UNKNOWN";
  info_.AddStr(oidSignatureAlgorithm, algorithm != nullptr ? algorithm : "");
  const ASN1_BIT_STRING* signature = nullptr;
  X509_CRL_get0_signature(crl, &signature, nullptr);
  if (signature != nullptr) {
    addHexDump(oidSignature, ASN1_STRING_get0_data(signature), static_cast<std::uint32_t>(ASN1_STRING_length(signature)));
  }

  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  const int count = sk_X509_REVOKED_num(revoked);
  // A CRL without revoked entries may have a null stack, whose count is -1; the count is clamped
  // to 0, and the loop is skipped.
  info_.AddInt(oidRevokedCount, static_cast<std::int32_t>(count < 0 ? 0 : count));
  for (int i = 0; i < count; ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    info_.AddStr(oidRevokedSerial, serialText(X509_REVOKED_get0_serialNumber(entry)));
    info_.AddStr(oidRevocationDate, asn1TimeToString(X509_REVOKED_get0_revocationDate(entry), false));
  }
  addExtensions(X509_CRL_get0_extensions(crl));
  return 1;
}
