// A certificate held by the key store, with the texts the store selects and describes it
// by. Built once from DER and not changed afterwards.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/interfaces/KeyStoreKeyId.h"

class Mif;

namespace qel::pki {

class KeyStoreCertEntry {
 public:
  explicit KeyStoreCertEntry(int number) : number_(number) {}

  // False for bytes that do not begin with a DER certificate; what follows it is dropped.
  bool readFrom(const std::uint8_t* der, std::size_t length);

  int number() const { return number_; }
  const std::vector<std::uint8_t>& der() const { return der_; }
  // The one-line X.500 forms ("/C=DE/CN=Name") and the common names ("" when none).
  const std::string& subject() const { return subject_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& subjectCn() const { return subjectCn_; }
  const std::string& issuerCn() const { return issuerCn_; }
  // "AB:CD:..."
  const std::string& fingerprint() const { return fingerprint_; }
  const KeyStoreKeyId& keyId() const { return keyId_; }
  // Null when the certificate has none.
  const ASN1_TIME* notAfter() const;
  bool isExpired() const;

  // The records that describe the entry to the store's callers.
  bool describe(Mif& block, bool selected) const;

  // The texts of a name as the store keeps them (for requests too): OpenSSL's one-line form
  // and the first common name.
  static std::string oneLineText(const X509_NAME* name);
  static std::string commonNameText(const X509_NAME* name);

 private:
  int number_;
  mivera::X509Ptr cert_;
  std::vector<std::uint8_t> der_;
  std::string subject_;
  std::string issuer_;
  std::string subjectCn_;
  std::string issuerCn_;
  std::string notBefore_;  // display texts
  std::string notAfter_;
  std::string fingerprint_;
  KeyStoreKeyId keyId_;
};

}  // namespace qel::pki
