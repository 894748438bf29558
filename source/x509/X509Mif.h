// A description of a certificate or CRL as a Mif block of numbered records, already turned
// into display text, as the PKI library hands it to its callers. The record numbers and
// texts are part of the library's external interface.
//
// X509Mif owns the block and writes the records that certificates and CRLs share: hex
// dumps, the key description, the extensions. X509MifCert and X509MifCrl add the records of
// their object. A build appends: the block is never emptied before one.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "asn1/Mif.h"

struct stack_st_X509_EXTENSION;

class X509Mif {
 public:
  // Record numbers shared by certificates and CRLs.
  static constexpr std::uint16_t oidExtensionName = 91;
  static constexpr std::uint16_t oidExtensionValue = 92;
  // A hex dump shows at most this many bytes.
  static constexpr std::uint32_t maxDumpBytes = 128;

  X509Mif() = default;
  X509Mif(const X509Mif&) = delete;
  X509Mif& operator=(const X509Mif&) = delete;
  virtual ~X509Mif() = default;

  // With buf: 0 when len is null or *len is smaller than the block, else the block is copied
  // into buf. Then *len := the block's size (when len is given) and 1.
  int getData(void* buf, std::uint32_t* len) const;
  const Mif& info() const { return info_; }

  // "RSA (2048 Bits)", "EC prime256v1" (the curve's name as OpenSSL prints its object),
  // "EC unknown curve", "DSA" or "DH"; empty for other keys and for none.
  static std::string keyDescription(const EVP_PKEY* key);

 protected:
  // "V3 (02)": the version number and the version field's value.
  static std::string versionText(long version);
  // "%02x " per byte (at most maxDumpBytes), one more blank after the eighth byte of a line,
  // a line break after the sixteenth; "....\n" when bytes were left out. One text record.
  void addHexDump(std::uint16_t oid, const std::uint8_t* data, std::uint32_t len);
  // Per extension in list order: its name (91), then its value as text (92 records). 1,
  // also for a null list.
  int addExtensions(const stack_st_X509_EXTENSION* list);
  // The key description (71) and, for RSA, modulus (72) and public exponent (73) as dumps.
  // 1.
  int addPublicKey(const X509* cert);

  Mif info_;

 private:
  void addExtensionValue(struct X509_extension_st* extension);
};
