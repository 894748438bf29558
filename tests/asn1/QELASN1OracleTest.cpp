// The listing against `openssl asn1parse -inform DER -i`: for every element the same
// offset, depth, header length, length (-1 for "inf") and form. The texts after the form
// differ by design, so only these tuples are compared.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "asn1/QELASN1.h"
#include "support/DerWriter.h"
#include "support/OpenSslCli.h"
#include "support/OpenSslTest.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace {

using namespace std::chrono_literals;
using namespace qel::test::der;
using qel::test::CertBuilder;
using qel::test::CrlBuilder;
using qel::test::runOpenSsl;
using qel::test::TempDir;

using Tuple = std::tuple<long, int, int, long, std::string>;  // offset, depth, hl, length, form

// Reduces each listing line to its (offset, depth, header length, length, form) tuple, so the free
// text after the form never enters the comparison. A line that lacks any of the five fields is
// reported as a failure and skipped, and the loop goes on.
std::vector<Tuple> tuplesOf(const std::string& listing) {
  std::vector<Tuple> tuples;
  std::istringstream in(listing);
  for (std::string text; std::getline(in, text);) {
    long offset = 0;
    int depth = 0;
    int header = 0;
    char length[16] = {};
    char form[5] = {};
    // The leading space skips the indentation, %15s skips the padding after "l=" and takes the
    // number or "inf", and %4[a-z] takes "prim" or "cons" up to the colon; "    2:d=1 hl=2 l=   1
    // prim:   INTEGER" gives (2, 1, 2, 1, "prim").
    if (std::sscanf(text.c_str(), " %ld:d=%d hl=%d l=%15s %4[a-z]:", &offset, &depth, &header, length, form) != 5) {
      ADD_FAILURE() << "not a listing line: " << text;
      continue;
    }
    tuples.emplace_back(offset, depth, header, std::string(length) == "inf" ? -1 : std::stol(length), form);
  }
  return tuples;
}

// Writes the bytes to a file for the command, parses the same bytes with QELASN1, lists every
// level (maxDepth -1) and compares both tuple sequences in order. The size check stops two empty
// or near-empty listings from passing as equal.
void expectSameAsOpenSsl(const std::string& der) {
  TempDir dir;
  const std::string file = dir.write("input.der", der);
  const auto out = runOpenSsl({"asn1parse", "-inform", "DER", "-i", "-in", file});
  ASSERT_TRUE(out.ok()) << out.err;
  QELASN1 root;
  ASSERT_TRUE(root.parse(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  std::string listing;
  root.dump(listing, -1, 0);
  const auto expected = tuplesOf(out.out);
  ASSERT_GT(expected.size(), 3u);
  EXPECT_EQ(tuplesOf(listing), expected);
}

class QELASN1Oracle : public qel::test::OpenSslTest {};

TEST_F(QELASN1Oracle, Certificate) {
  const auto root = CertBuilder().subject("/C=DE/O=Oracle/CN=Oracle Root").ca().build();
  const auto leaf = CertBuilder()
                        .subject("/C=DE/O=Oracle/OU=Cards/CN=Card Holder")
                        .issuedBy(root)
                        .key(qel::test::Key::sharedEc())
                        .serialHex("00FF0102030405060708090A0B0C0D0E0F")
                        .subjectAltName("email:holder@example.org,DNS:card.example.org")
                        .keyUsage("digitalSignature,keyEncipherment")
                        .extKeyUsage("clientAuth")
                        .extension("crlDistributionPoints", "URI:http://example.org/ca.crl")
                        .notAfterText("20510101000000Z")
                        .build();
  expectSameAsOpenSsl(root.der());
  expectSameAsOpenSsl(leaf.der());
}

TEST_F(QELASN1Oracle, Crl) {
  const auto issuer = CertBuilder().subject("/C=DE/CN=Oracle CRL Issuer").ca().build();
  CrlBuilder crl(issuer);
  // Serials 977 to 39080 with offsets of -60 to -2400 seconds give forty entries, which makes the
  // revoked list longer than 127 bytes, so its length needs long-form octets.
  for (long serial = 1; serial <= 40; ++serial) {
    crl.revoke(serial * 977, -std::chrono::seconds(serial * 60));
  }
  expectSameAsOpenSsl(crl.build().der());
}

TEST_F(QELASN1Oracle, GeneratedStructures) {
  TempDir dir;
  // Covers negative and 128-bit integers, high tag numbers in the context (128), application (31)
  // and private (200) classes, an empty SEQUENCE and three stacked explicit tags. The 600 hex
  // digits make a 300-byte OCTET STRING whose length is 82 01 2C.
  const std::string config = dir.write("structure.cnf", R"(asn1 = SEQUENCE:top
[top]
negative = INTEGER:-129
big = INTEGER:0x0123456789ABCDEF0123456789ABCDEF
flag = BOOLEAN:TRUE
explicit = EXPLICIT:0,OID:1.2.840.113549.1.1.1
highImplicit = IMPLICIT:128C,OCTETSTRING:abc
application = EXPLICIT:31A,UTF8:hello
private = IMPLICIT:200P,SEQUENCE:inner
set = SET:inner
bits = BITSTRING:xy
null = NULL
time = GENTIME:20510101000000Z
utc = UTCTIME:491231235959Z
bmp = BMPSTRING:hi
ia5 = IA5STRING:a@b
long = FORMAT:HEX,OCTETSTRING:)" + std::string(600, 'A') + R"(
[inner]
x = INTEGER:1
empty = SEQUENCE:empty
deeper = SEQUENCE:deeper
[empty]
[deeper]
y = EXPLICIT:5,SEQUENCE:deepest
[deepest]
z = EXPLICIT:1,EXPLICIT:2,EXPLICIT:3,NULL
)");
  const std::string der = dir.file("structure.der");
  // -noout suppresses the listing, so only the DER written to -out is used.
  const auto made = runOpenSsl({"asn1parse", "-genconf", config, "-out", der, "-noout"});
  ASSERT_TRUE(made.ok()) << made.err;
  expectSameAsOpenSsl(TempDir::read(der));
}

TEST_F(QELASN1Oracle, IndefiniteLengths) {
  // BER as card files may carry it: open-ended SEQUENCE and constructed OCTET STRING.
  const Bytes ber = hex("30 80 24 80 04 02 41 42 04 01 43 00 00 02 01 05 A1 80 30 80 00 00 00 00 00 00");
  // Each open-ended element is listed with l=-1 and each 00 00 as its own zero-length element, so
  // the end-of-contents positions are compared too.
  expectSameAsOpenSsl(std::string(ber.begin(), ber.end()));
}

}  // namespace
