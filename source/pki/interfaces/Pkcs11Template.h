// A PKCS#11 attribute template that owns its values: numbers as CK_ULONG, flags as
// CK_BBOOL, byte strings copied. Every value is wiped when the template goes, so a
// template may carry the parts of a private key.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>
#include <vector>

namespace qel::pki {

class Pkcs11Template {
 public:
  Pkcs11Template() = default;
  Pkcs11Template(const Pkcs11Template&) = delete;
  Pkcs11Template& operator=(const Pkcs11Template&) = delete;
  ~Pkcs11Template();

  Pkcs11Template& number(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  Pkcs11Template& flag(CK_ATTRIBUTE_TYPE type, bool value);
  Pkcs11Template& bytes(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> value);

  // The attributes, valid until the next change of the template.
  CK_ATTRIBUTE* attributes();
  CK_ULONG count() const { return static_cast<CK_ULONG>(values_.size()); }

 private:
  Pkcs11Template& add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length);

  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<std::vector<std::uint8_t>> values_;
  std::vector<CK_ATTRIBUTE> attributes_;
};

}  // namespace qel::pki
