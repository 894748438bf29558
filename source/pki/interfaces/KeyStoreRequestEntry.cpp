/*
 * Reads a request block, keeps it whole together with the subject texts and key id taken from its
 * PKCS#10 request, and writes these into a description block. The key id ties the request to the
 * key entry with the same public key. describe only reports what the last successful readFrom set.
 */
#include "pki/interfaces/KeyStoreRequestEntry.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pki/interfaces/KeyStoreCertEntry.h"
#include "pki/interfaces/KeyStoreRecords.h"

namespace qel::pki {

bool KeyStoreRequestEntry::readFrom(const std::uint8_t* block, std::size_t length) {
  using namespace keystore;
  // Mif takes a 32-bit length, so a longer block is refused before the cast.
  if (block == nullptr || length > Mif::maxValueLength) {
    return false;
  }
  const Mif records(block, static_cast<std::uint32_t>(length));
  const std::uint8_t* der = nullptr;
  int derLength = 0;
  if (!records.TryGetBinPtr(requestDer, &der, &derLength)) {
    return false;
  }
  const unsigned char* p = der;
  // d2i_X509_REQ decodes the first request in the record; any bytes after it are ignored.
  const mivera::OpenSslPtr<X509_REQ> request(d2i_X509_REQ(nullptr, &p, derLength));
  if (!request) {
    ERR_clear_error();
    return false;
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  subject_ = KeyStoreCertEntry::oneLineText(subject);
  subjectCn_ = KeyStoreCertEntry::commonNameText(subject);
  // A public key that cannot be read gives the all-zero id; it does not make the read fail.
  keyId_ = KeyStoreKeyId::ofSubjectKey(X509_REQ_get_X509_PUBKEY(request.get()));
  std::int32_t value = 0;
  // Record 2 is optional, and without it the caller value is 0.
  callerValue_ = records.TryGetInt(requestCallerValue, &value) ? value : 0;
  // The block is kept byte for byte, records besides 1 and 2 included, and block() hands out
  // exactly that.
  block_.assign(block, block + length);
  // The queue is cleared on success too, so nothing left behind by the name and key calls reaches
  // later OpenSSL callers.
  ERR_clear_error();
  return true;
}

bool KeyStoreRequestEntry::describe(Mif& description) const {
  using namespace keystore;
  // The key id goes in as its hex text. The chain stops at the first record that cannot be added.
  return description.AddInt(describeNumber, number_) && description.AddStr(describeSubject, subject_) &&
         description.AddStr(describeSubjectCn, subjectCn_) && description.AddStr(describeKeyId, keyId_.text()) &&
         description.AddInt(describeCallerValue, callerValue_);
}

}  // namespace qel::pki
