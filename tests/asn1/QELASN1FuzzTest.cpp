// Hostile DER: random and mutated certificates, CRLs and BER structures, parsed in
// exactly-sized heap blocks and then read through every operation of the nodes and the
// matchers. Whatever the parser accepts must be safe to read to its last byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/Asn1ByteBuffer.h"
#include "asn1/QELASN1.h"
#include "asn1/QELASN1_ALGORITHMIDENTIFIER.h"
#include "asn1/QELASN1_BIT_STRING.h"
#include "asn1/QELASN1_BOOLEAN.h"
#include "asn1/QELASN1_INTEGER.h"
#include "asn1/QELASN1_OBJECTID.h"
#include "asn1/QELASN1_OCTET_STRING.h"
#include "asn1/QELASN1_STRING.h"
#include "asn1/QELASN1_TIME.h"
#include "support/ByteMutator.h"
#include "support/DerWriter.h"
#include "support/OpenSslTest.h"
#include "support/TestPki.h"

namespace {

using namespace qel::test::der;
using qel::test::ByteMutator;
using qel::test::ExactCopy;

// Every reader of one node; checks that what a node reports stays inside the input.
void readNode(QELASN1* node, const std::uint8_t* begin, const std::uint8_t* end) {
  // The content must lie within the input, so an overlong length that the parser accepted fails
  // here as well as under the sanitizer.
  ASSERT_GE(node->length(), 0);
  ASSERT_GE(node->content(), begin);
  ASSERT_LE(node->content() + node->length(), end);
  node->valueText();
  node->displayValue();
  node->hexText();
  char small[5];
  // A 5-byte buffer forces hexText to cut its output.
  node->hexText(small, sizeof small);
  node->intValue();
  std::vector<std::uint8_t> joined;
  node->joinPrimitiveChildren(joined);

  QELASN1_STRING text;
  text.match(node);
  QELASN1_TIME time;
  if (time.match(node)) {
    time.compareWithNow(0);
  }
  QELASN1_ALGORITHMIDENTIFIER algorithm;
  algorithm.match(node);
  algorithm.isRsaEncryption();
  QELASN1_OBJECTID oid;
  oid.matchAny(node);
  oid.shortName();
  QELASN1_INTEGER integer;
  integer.match(node);
  QELASN1_BOOLEAN flag;
  flag.match(node);
  QELASN1_OCTET_STRING octets;
  if (octets.matchAny(node)) {
    char hexBuf[16];
    octets.hexText(hexBuf, sizeof hexBuf);
    QELASN1 inner;
    // The octet string's content is parsed again as a tree of its own, so DER nested in octet
    // strings is read too.
    inner.parseContentOf(&octets);
  }
}

void readTree(QELASN1* first, const std::uint8_t* begin, const std::uint8_t* end) {
  // The recursion is depth-first, and since every node's depth is checked against maxDepth, the
  // recursion depth stays bounded.
  for (QELASN1* node = first; node != nullptr; node = node->nextSibling()) {
    ASSERT_LE(node->depth(), QELASN1::maxDepth);
    readNode(node, begin, end);
    readTree(node->firstChild(), begin, end);
  }
}

void parseAndRead(const std::vector<std::uint8_t>& input) {
  ExactCopy copy(input);
  QELASN1 root;
  if (!root.parse(copy.data(), copy.size())) {
    return;
  }
  std::string listing;
  // The full listing is built before any node is read, so the dump runs on the tree exactly as
  // parsed.
  root.dump(listing, -1, 0);
  readTree(&root, copy.data(), copy.data() + copy.size());
  // Bit strings move their content: afterwards everything must still read the same way.
  for (QELASN1* node = &root; node != nullptr; node = node->nextSibling()) {
    QELASN1_BIT_STRING bits;
    // The second match meets a node that the first match has already changed.
    bits.match(node);
    bits.match(node);
    readNode(node, copy.data(), copy.data() + copy.size());
  }
}

class QELASN1Fuzz : public qel::test::OpenSslTest {};

TEST_F(QELASN1Fuzz, MutatedRealStructures) {
  const auto ca = qel::test::CertBuilder().subject("/C=DE/CN=Fuzz Root").ca().build();
  const auto leaf = qel::test::CertBuilder()
                        .subject("/C=DE/O=Fuzz/CN=Leaf")
                        .issuedBy(ca)
                        .key(qel::test::Key::sharedEc())
                        .subjectAltName("email:a@example.org")
                        .build();
  const std::string crl = qel::test::CrlBuilder(ca).revoke(5).revoke(77).build().der();
  const std::string cert = leaf.der();
  // The seeds are a real leaf certificate, a CRL with two revoked serials and a hand-written BER
  // structure, each mutated 3000 times.
  const std::vector<Bytes> seeds = {
      Bytes(cert.begin(), cert.end()),
      Bytes(crl.begin(), crl.end()),
      hex("30 80 24 80 04 02 41 42 04 01 43 00 00 17 0D 32 35 31 32 33 31 32 33 35 39 35 39 5A "
          "18 0F 32 30 35 31 30 31 30 31 30 30 30 30 30 30 5A 1F 81 00 00 A1 80 30 80 00 00 00 00 00 00"),
  };
  // A fixed seed makes every run feed the same inputs, so a failure can be reproduced.
  ByteMutator mutator(20261213);
  for (const Bytes& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      parseAndRead(mutator.mutate(seed));
    }
  }
  for (int round = 0; round < 2000; ++round) {
    // Plain random bytes, with no seed structure, exercise the parser's earliest rejections.
    parseAndRead(mutator.randomBytes(64));
  }
}

}  // namespace
