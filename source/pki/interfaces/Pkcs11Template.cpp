/*
 * Builds a PKCS#11 attribute array over values it owns: number, flag and bytes copy their value's
 * bytes through add into values_, with the type at the same index in types_. attributes() then
 * points one CK_ATTRIBUTE at each copy, and the destructor wipes every copy.
 */
#include "pki/interfaces/Pkcs11Template.h"

#include <openssl/crypto.h>

#include <cstring>

namespace qel::pki {

Pkcs11Template::~Pkcs11Template() {
  for (std::vector<std::uint8_t>& value : values_) {
    OPENSSL_cleanse(value.data(), value.size());
  }
}

Pkcs11Template& Pkcs11Template::number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return add(type, &value, sizeof value);
}

Pkcs11Template& Pkcs11Template::flag(CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return add(type, &b, sizeof b);
}

Pkcs11Template& Pkcs11Template::bytes(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> value) {
  return add(type, value.data(), value.size());
}

Pkcs11Template& Pkcs11Template::add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
  types_.push_back(type);
  // emplace_back(length) makes a zero-filled vector of that size; for length 0 the memcpy is
  // skipped, since value and data() may then be null.
  std::vector<std::uint8_t>& stored = values_.emplace_back(length);
  if (length > 0) {
    std::memcpy(stored.data(), value, length);
  }
  return *this;
}

CK_ATTRIBUTE* Pkcs11Template::attributes() {
  attributes_.clear();
  for (std::size_t i = 0; i < values_.size(); ++i) {
    attributes_.push_back({types_[i], values_[i].data(), static_cast<CK_ULONG>(values_[i].size())});
  }
  return attributes_.data();
}

}  // namespace qel::pki
