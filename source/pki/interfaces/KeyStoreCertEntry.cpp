/*
 * Turns a DER certificate into the entry the key store keeps: readFrom parses it with OpenSSL,
 * keeps only the certificate's own bytes and fills every text once, so the getters and describe
 * only read fields afterwards. OpenSSL's error queue is cleared after parsing and after the expiry
 * check, so no error from here is left for later calls.
 */
#include "pki/interfaces/KeyStoreCertEntry.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <climits>

#include "asn1/Mif.h"
#include "pki/interfaces/KeyStoreRecords.h"
#include "x509/CertUtils.h"

namespace qel::pki {
namespace {

constexpr std::size_t dnEntryRoom = 256;
constexpr std::size_t timeTextRoom = 64;
constexpr std::size_t fingerprintRoom = 64;

std::string displayTime(const ASN1_TIME* time) {
  std::array<char, timeTextRoom> text{};
  Asn1TimeToText(time, text.data(), static_cast<int>(text.size()), 1);
  return text.data();
}

}  // namespace

// X509_NAME_oneline with a null buffer allocates the text, which is copied and then freed; a null
// result gives an empty string.
std::string KeyStoreCertEntry::oneLineText(const X509_NAME* name) {
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string line = text != nullptr ? text : "";
  OPENSSL_free(text);
  return line;
}

std::string KeyStoreCertEntry::commonNameText(const X509_NAME* name) {
  std::array<char, dnEntryRoom> text{};
  GetDnEntryText(name, NID_commonName, text.data(), 0);
  return text.data();
}

// d2i_X509 moves p past the certificate, so der_ gets exactly its bytes: for 1000 bytes holding a
// 900-byte certificate, the last 100 are dropped. Null, empty or over-LONG_MAX input fails without
// parsing.
bool KeyStoreCertEntry::readFrom(const std::uint8_t* der, std::size_t length) {
  const unsigned char* p = der;
  cert_.reset(der != nullptr && length > 0 && length <= LONG_MAX ? d2i_X509(nullptr, &p, static_cast<long>(length))
                                                                 : nullptr);
  if (!cert_) {
    // A failed parse leaves errors queued in OpenSSL; clearing them keeps them out of later,
    // unrelated error checks.
    ERR_clear_error();
    return false;
  }
  der_.assign(der, p);
  subject_ = oneLineText(X509_get_subject_name(cert_.get()));
  issuer_ = oneLineText(X509_get_issuer_name(cert_.get()));
  subjectCn_ = commonNameText(X509_get_subject_name(cert_.get()));
  issuerCn_ = commonNameText(X509_get_issuer_name(cert_.get()));
  notBefore_ = displayTime(X509_get0_notBefore(cert_.get()));
  notAfter_ = displayTime(X509_get0_notAfter(cert_.get()));
  std::array<char, fingerprintRoom> fingerprint{};
  GetSha1Fingerprint(cert_.get(), fingerprint.data(), static_cast<int>(fingerprint.size()));
  fingerprint_ = fingerprint.data();
  keyId_ = KeyStoreKeyId::ofSubjectKey(X509_get_X509_PUBKEY(cert_.get()));
  ERR_clear_error();
  return true;
}

const ASN1_TIME* KeyStoreCertEntry::notAfter() const { return cert_ ? X509_get0_notAfter(cert_.get()) : nullptr; }

bool KeyStoreCertEntry::isExpired() const {
  const ASN1_TIME* time = notAfter();
  // X509_cmp_current_time is negative when notAfter lies before now; it is 0 on an error, which
  // counts as not expired.
  const bool expired = time != nullptr && X509_cmp_current_time(time) < 0;
  ERR_clear_error();
  return expired;
}

bool KeyStoreCertEntry::describe(Mif& block, bool selected) const {
  using namespace keystore;
  // Stops at the first record that does not fit and returns false, keeping the records added so
  // far; the expired record is added only when the certificate has a notAfter time.
  return block.AddInt(describeNumber, number_) && block.AddStr(describeIssuer, issuer_) &&
         block.AddStr(describeIssuerCn, issuerCn_) && block.AddStr(describeSubject, subject_) &&
         block.AddStr(describeSubjectCn, subjectCn_) && block.AddStr(describeNotBefore, notBefore_) &&
         block.AddStr(describeNotAfter, notAfter_) && block.AddStr(describeFingerprint, fingerprint_) &&
         block.AddStr(describeKeyId, keyId_.text()) &&
         (notAfter() == nullptr || block.AddInt(describeExpired, isExpired() ? 1 : 0)) &&
         block.AddInt(describeSelected, selected ? 1 : 0);
}

}  // namespace qel::pki
