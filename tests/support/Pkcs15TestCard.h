// PKCS#15 directory files for tests, written with the DER writer: the pieces (paths,
// attributes, objects) and a sample card built from them.
#pragma once

#include <optional>
#include <string>

#include "support/DerWriter.h"

namespace qel::test::pkcs15 {

using der::Bytes;

// Path ::= SEQUENCE { efidOrPath OCTET STRING, index INTEGER OPTIONAL, length [0] OPTIONAL }
Bytes path(const Bytes& efidOrPath, std::optional<int> index = {}, std::optional<int> length = {});
// CommonObjectAttributes with the parts that are given (flags as BIT STRING content,
// unused-bits octet first).
Bytes commonObjectAttributes(const std::optional<std::string>& label, const std::optional<Bytes>& flags,
                             const std::optional<Bytes>& authId);

struct Pin {
  std::string label = "PIN";
  Bytes authId = der::hex("01");
  Bytes flags = der::hex("06 C0");  // BIT STRING content: unused bits, then the flag octets
  int minLength = 4;
  int storedLength = 8;
  std::optional<int> maxLength = 8;
  std::optional<int> reference = 0x81;
  std::optional<Bytes> padChar = der::hex("FF");
};
// An AODF entry (a pin AuthenticationObject).
Bytes pinObject(const Pin& pin);

struct Key {
  std::string label = "Key";
  Bytes iD = der::hex("45");
  std::optional<Bytes> authId = der::hex("01");
  std::optional<int> keyReference = 0x84;
  Bytes path = der::hex("3F00 5015 4B01");
  bool ec = false;  // an EC key is the [0] alternative
};
// A PrKDF entry.
Bytes keyObject(const Key& key);

struct Certificate {
  std::string label = "Certificate";
  Bytes iD = der::hex("45");
  Bytes path = der::hex("3F00 5015 4331");
};
// A CDF entry.
Bytes certificateObject(const Certificate& cert);

// An ODF: [0] PrKDF, [4] CDF, [8] AODF, each a path, then two zero bytes of padding.
Bytes odf(const Bytes& prkdf, const Bytes& cdf, const Bytes& aodf);

struct CardFiles {
  Bytes odf, aodf, prkdf, cdf;
};
// A card with a signature PIN and a global PIN, an RSA and an EC key, and three
// certificates of which the first (a CA certificate) has no key.
CardFiles sampleCard();

}  // namespace qel::test::pkcs15
