/*
 * Builds DER-encoded PKCS#15 directory files for tests. path, commonObjectAttributes and the three
 * object builders produce single entries, and odf links the three directories. sampleCard
 * assembles a card with two PINs, an RSA and an EC key, and three certificates, each directory
 * ending in 00 00.
 */
#include "support/Pkcs15TestCard.h"

namespace qel::test::pkcs15 {

using namespace der;

// A SEQUENCE of the id or path as an OCTET STRING, then the optional index INTEGER and the
// optional [0] length.
Bytes path(const Bytes& efidOrPath, std::optional<int> index, std::optional<int> length) {
  Bytes content = octets(efidOrPath);
  if (index) {
    content = cat({content, integer(*index)});
  }
  if (length) {
    content = cat({content, ctxPrim(0, integerContent(*length))});
  }
  return tlv(0x30, content);
}

// An absent field is left out entirely, so three absent fields give the empty SEQUENCE 30 00.
Bytes commonObjectAttributes(const std::optional<std::string>& label, const std::optional<Bytes>& flags,
                             const std::optional<Bytes>& authId) {
  Bytes content;
  if (label) {
    content = cat({content, utf8(*label)});
  }
  if (flags) {
    content = cat({content, tlv(0x03, *flags)});
  }
  if (authId) {
    content = cat({content, octets(*authId)});
  }
  return tlv(0x30, content);
}

Bytes pinObject(const Pin& pin) {
  // The flags come first, then ENUMERATED 01 and the minimum and stored lengths. The optional
  // maximum, reference and pad character follow, and the path is always 3F00.
  Bytes attributes =
      cat({tlv(0x03, pin.flags), tlv(0x0A, hex("01")), integer(pin.minLength), integer(pin.storedLength)});
  if (pin.maxLength) {
    attributes = cat({attributes, integer(*pin.maxLength)});
  }
  if (pin.reference) {
    // Cards store the reference as one octet, 81 included.
    attributes = cat({attributes, ctxPrim(0, Bytes{static_cast<std::uint8_t>(*pin.reference)})});
  }
  if (pin.padChar) {
    attributes = cat({attributes, octets(*pin.padChar)});
  }
  attributes = cat({attributes, path(hex("3F00"))});
  return seq({commonObjectAttributes(pin.label, hex("06 C0"), std::nullopt), seq({octets(pin.authId)}),
              ctx(1, {tlv(0x30, attributes)})});
}

Bytes keyObject(const Key& key) {
  // Holds the ID, two fixed BIT STRINGs and TRUE, with the key reference appended only when it is
  // set.
  Bytes common = cat({octets(key.iD), bitString(6, hex("40")), boolean(true), bitString(3, hex("B8"))});
  if (key.keyReference) {
    common = cat({common, integer(*key.keyReference)});
  }
  const Bytes typeAttributes =
      seq({path(key.path), key.ec ? seq({tlv(0x06, hex("2A 86 48 CE 3D 03 01 07"))}) : integer(2048)});
  const Bytes content =
      cat({commonObjectAttributes(key.label, hex("07 80"), key.authId), tlv(0x30, common), ctx(1, {typeAttributes})});
  return tlv(key.ec ? 0xA0 : 0x30, content);
}

Bytes certificateObject(const Certificate& cert) {
  return seq({commonObjectAttributes(cert.label, std::nullopt, std::nullopt), seq({octets(cert.iD)}),
              ctx(1, {seq({path(cert.path)})})});
}

Bytes odf(const Bytes& prkdf, const Bytes& cdf, const Bytes& aodf) {
  // prkdf goes under [0], cdf under [4] and aodf under [8], followed by 00 00.
  return cat({ctx(0, {path(prkdf)}), ctx(4, {path(cdf)}), ctx(8, {path(aodf)}), hex("00 00")});
}

CardFiles sampleCard() {
  CardFiles card;
  card.odf = odf(hex("3F00 5015 4401"), hex("3F00 5015 4403"), hex("3F00 5015 4408"));

  Pin signature;
  signature.label = "Signature PIN";
  signature.authId = hex("02");
  signature.flags = hex("01 12");  // bit value 2 of the first flag octet set
  signature.reference = 0x01;
  Pin global;
  global.label = "Global PIN";
  // Apart from its label, the global PIN keeps every default. The EC key and the signature PIN
  // share authId 02.
  card.aodf = cat({pinObject(global), pinObject(signature), hex("00 00")});

  Key rsa;
  rsa.label = "Authentication key";
  Key ec;
  ec.label = "Signature key";
  ec.iD = hex("46 01");
  ec.authId = hex("02");
  ec.keyReference = 0x85;
  ec.path = hex("3F00 5015 4B02");
  ec.ec = true;
  card.prkdf = cat({keyObject(rsa), keyObject(ec), hex("00 00")});

  Certificate ca;
  ca.label = "CA";
  ca.iD = hex("99");
  ca.path = hex("3F00 5015 4330");
  Certificate authentication;
  authentication.label = "Authentication certificate";
  Certificate signing;
  signing.label = "Signature certificate";
  signing.iD = hex("46 01");
  signing.path = hex("3F00 5015 4332");
  card.cdf = cat({certificateObject(ca), certificateObject(authentication), certificateObject(signing), hex("00 00")});
  return card;
}

}  // namespace qel::test::pkcs15
