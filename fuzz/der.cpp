// DER and BER from outside (card files, certificates): the node tree with every view of every
// node, the typed matchers on every node, and the PKCS#15 directory files with their look-ups
// and the PIN commands built from what they decode.
#include <array>
#include <cstdint>
#include <string>

#include "asn1/QELASN1.h"
#include "asn1/QELASN1_ALGORITHMIDENTIFIER.h"
#include "asn1/QELASN1_BIT_STRING.h"
#include "asn1/QELASN1_BOOLEAN.h"
#include "asn1/QELASN1_CONTEXT_SPECIFIC.h"
#include "asn1/QELASN1_INTEGER.h"
#include "asn1/QELASN1_OBJECTID.h"
#include "asn1/QELASN1_OCTET_STRING.h"
#include "asn1/QELASN1_STRING.h"
#include "asn1/QELASN1_TIME.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_CERTS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEYS.h"
#include "pki/chipcard/Pkcs15Odf.h"

namespace {

// Every typed matcher tries the node; what a match decoded is read back.
void matchAll(QELASN1* node) {
  QELASN1_INTEGER integer;
  if (integer.match(node)) (void)integer.value();
  QELASN1_BIT_STRING bits;
  if (bits.match(node)) (void)bits.unusedBits();
  QELASN1_BOOLEAN boolean;
  boolean.match(node);
  QELASN1_OCTET_STRING octets;
  octets.match(node);
  QELASN1_OBJECTID oid;
  if (oid.match(node)) {
    (void)oid.text();
    (void)oid.shortName();
  }
  QELASN1_STRING string;
  if (string.match(node)) (void)string.text();
  QELASN1_TIME time;
  if (time.match(node)) (void)time.compareWithNow(0);
  QELASN1_ALGORITHMIDENTIFIER algorithm;
  if (algorithm.match(node)) (void)algorithm.isRsaEncryption();
  QELASN1_CONTEXT_SPECIFIC context(0);
  context.matchAny(node);
  std::array<char, 40> hex{};
  context.hexText(hex.data(), static_cast<int>(hex.size()));
  (void)context.valueText();
}

// Visits the tree without recursion, as deep as the parser allowed.
void readTree(QELASN1* root) {
  std::string dump;
  root->dump(dump, 64, 0);
  std::array<char, 40> hex{};
  for (QELASN1* node = root; node != nullptr;) {
    (void)node->displayValue();
    (void)node->valueText();
    (void)node->hexText();
    node->hexText(hex.data(), hex.size());
    (void)node->intValue();
    matchAll(node);
    if (node->firstChild() != nullptr) {
      node = node->firstChild();
      continue;
    }
    while (node != nullptr && node->nextSibling() == nullptr) node = node->parent();
    if (node != nullptr) node = node->nextSibling();
  }
}

void readCard(const std::uint8_t* data, std::size_t size) {
  Pkcs15Odf odf;
  int length = 0;
  if (odf.parse(data, size)) {
    odf.privateKeysPath(&length);
    odf.certificatesPath(&length);
    odf.authObjectsPath(&length);
  }
  const std::size_t idLength = size < 8 ? size : 8;
  PKCS15_PKCS15OBJECT_AUTHOBJS authObjects;
  authObjects.parse(data, size);
  authObjects.authObjectById(data, static_cast<int>(idLength));
  for (auto* pin = authObjects.firstObject(); pin != nullptr; pin = authObjects.nextObject(pin)) {
    pin->buildVerify("123456", 64);
    pin->buildChangeReferenceData("123456", "654321", 64);
    pin->authId(&length);
  }
  PKCS15_PKCS15OBJECT_CERTS certificates;
  certificates.parse(data, size);
  for (int number = 0; number < 4; ++number) certificates.certificateByNumber(number);
  PKCS15_PKCS15OBJECT_PRIVKEYS privateKeys;
  privateKeys.parse(data, size);
  privateKeys.privateKeyById(data, static_cast<int>(idLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QELASN1 tree;
  if (tree.parse(data, size)) readTree(&tree);
  readCard(data, size);
  return 0;
}
