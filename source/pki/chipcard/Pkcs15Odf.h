// The decoded EF(ODF) of a PKCS#15 card: the paths of its private-key ([0]), certificate
// ([4]) and authentication-object ([8]) directories.
//
// Lifetime: the entries point into the bytes handed to parse (a card driver's file
// buffer), which must stay alive and unchanged while this object is used; parse again
// after refilling the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "asn1/QELASN1.h"
#include "pki/chipcard/PKCS15_PATHOROBJECT.h"

class Pkcs15Odf {
 public:
  Pkcs15Odf();
  Pkcs15Odf(const Pkcs15Odf&) = delete;
  Pkcs15Odf& operator=(const Pkcs15Odf&) = delete;
  ~Pkcs15Odf();

  // Walks the top-level entries up to a universal tag 0 (padding). [0], [4] and [8] each
  // decode into their directory (a later entry replaces an earlier one), and the first
  // entry that does not decode ends the walk with false. Other entries are skipped once a
  // directory was decoded; before that they fail the parse. True when the last directory
  // entry decoded (false when there was none).
  bool parse(const std::uint8_t* data, std::size_t len);

  const PKCS15_PATHOROBJECT* privateKeys() const { return privateKeys_.get(); }
  const PKCS15_PATHOROBJECT* certificates() const { return certificates_.get(); }
  const PKCS15_PATHOROBJECT* authObjects() const { return authObjects_.get(); }
  // The directories' path bytes, or null (length 0) when absent.
  const std::uint8_t* privateKeysPath(int* length) const { return pathOf(privateKeys_.get(), length); }
  const std::uint8_t* certificatesPath(int* length) const { return pathOf(certificates_.get(), length); }
  const std::uint8_t* authObjectsPath(int* length) const { return pathOf(authObjects_.get(), length); }

 private:
  static const std::uint8_t* pathOf(const PKCS15_PATHOROBJECT* entry, int* length);
  std::unique_ptr<PKCS15_PATHOROBJECT>* slotFor(const QELASN1& node);

  QELASN1 tree_;
  std::unique_ptr<PKCS15_PATHOROBJECT> privateKeys_;
  std::unique_ptr<PKCS15_PATHOROBJECT> certificates_;
  std::unique_ptr<PKCS15_PATHOROBJECT> authObjects_;
};
