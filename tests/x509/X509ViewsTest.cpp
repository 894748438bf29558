/*
 * Exercises the read-only views X509Name, X509Extensions, X509AKID and X509PublicKey against
 * certificates and keys built by the test PKI helpers. Each test wraps a raw OpenSSL object in a
 * view and checks the typed results against values read straight through OpenSSL or the openssl
 * command line. Empty or absent input is checked alongside real input, so each getter is expected
 * to give an empty string, zero or an empty list rather than fail.
 */
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/OpenSslTest.h"
#include "support/OpenSslCli.h"
#include "support/TestPki.h"
#include "x509/X509AKID.h"
#include "x509/X509Extensions.h"
#include "x509/X509Name.h"
#include "x509/X509PublicKey.h"

namespace {

class X509NameTest : public qel::test::OpenSslTest {};
class X509ExtensionsTest : public qel::test::OpenSslTest {};
class X509AKIDTest : public qel::test::OpenSslTest {};
class X509PublicKeyTest : public qel::test::OpenSslTest {};

using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Key;

// Returns the raw bytes of the certificate's subjectKeyIdentifier as a string, so it can be
// compared byte for byte with the views' key IDs; the certificate must carry that extension.
std::string keyIdOf(const Cert& cert) {
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert.get());
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)), ASN1_STRING_length(skid));
}

TEST_F(X509NameTest, ComparesAndReadsEntries) {
  const Cert a = CertBuilder()
                     .subject({{"C", "DE"}, {"OU", "one"}, {"OU", "two"}, {"OU", "three"}, {"OU", "four"},
                               {"OU", "five"}, {"OU", "six"}, {"serialNumber", "123456789012345678901"}})
                     .build();
  const Cert b = CertBuilder().subject("/C=DE/CN=Other").build();
  X509Name name(X509_get_subject_name(a.get()));
  X509Name same(X509_get_subject_name(a.get()));
  X509Name other(X509_get_subject_name(b.get()));

  EXPECT_TRUE(name == same);
  EXPECT_FALSE(name != same);
  EXPECT_TRUE(name != other);
  // The tests expect two empty views to compare unequal, so == is false and != is true even though
  // both sides hold nothing.
  EXPECT_FALSE(X509Name::empty() == X509Name::empty());
  EXPECT_TRUE(X509Name::empty() != X509Name::empty());

  struct Case {
    int occurrence;
    const char* expected;
  } cases[] = {{0, "one"}, {1, "two"}, {4, "five"}, {5, "five"}, {99, "five"}, {-1, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(name.entryText(name.name(), NID_organizationalUnitName, c.occurrence), c.expected) << c.occurrence;
  }
  EXPECT_EQ(name.entryText(name.name(), NID_commonName, 0), "");
  EXPECT_EQ(X509Name::empty().entryText(name.name(), NID_countryName, 0), "") << "an empty view reads nothing";

  // The 21-digit serialNumber attribute is cut to its first 17 characters.
  EXPECT_EQ(name.serialNumberAttribute(), "12345678901234567");
  // With no serialNumber attribute, the result is still 17 characters long, all NUL.
  EXPECT_EQ(other.serialNumberAttribute(), std::string(17, '\0'));

  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509_NAME allocates the buffer itself, which is why it is
  // released with OPENSSL_free.
  const int len = i2d_X509_NAME(X509_get_subject_name(b.get()), &der);
  EXPECT_EQ(other.der(), std::string(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  EXPECT_EQ(X509Name::empty().der(), "");

  // After clear() the view holds no name at all.
  other.clear();
  EXPECT_EQ(other.name(), nullptr);
}

TEST_F(X509NameTest, OwnedNameIsFreed) {
  X509Name owned(X509_NAME_new(), true);  // the leak checker of the sanitizer build watches this
  EXPECT_NE(owned.name(), nullptr);
}

TEST_F(X509ExtensionsTest, TypedGetters) {
  const Cert ca = CertBuilder().subject("/CN=CA").ca().build();
  const Cert cert = CertBuilder()
                        .issuedBy(ca)
                        .key(Key::sharedRsa(1))
                        .keyUsage("digitalSignature, keyEncipherment, decipherOnly")
                        .extKeyUsage("serverAuth, 1.3.6.1.4.1.99999.7")
                        .extension("certificatePolicies", "1.2.3.4, 2.5.29.32.0")
                        .extension("crlDistributionPoints", "URI:http://a.example/ca.crl")
                        .subjectAltName("DNS:host.example, email:user@example.org, "
                                        "otherName:1.2.3.4;UTF8:not-upn, otherName:msUPN;UTF8:user@realm")
                        .build();
  X509Extensions ext(X509_get0_extensions(cert.get()));

  // digitalSignature 0x80, keyEncipherment 0x20; decipherOnly is bit 8, in the second byte.
  EXPECT_EQ(ext.keyUsage(), 0x80A0);
  // With false, known OIDs are given by their long names; the private OID has no name and stays
  // dotted either way.
  EXPECT_EQ(ext.extendedKeyUsage(false), "TLS Web Server Authentication;1.3.6.1.4.1.99999.7");
  // With true, every usage is given as a dotted OID.
  EXPECT_EQ(ext.extendedKeyUsage(true), "1.3.6.1.5.5.7.3.1;1.3.6.1.4.1.99999.7");
  EXPECT_EQ(ext.policies(), "1.2.3.4;2.5.29.32.0");
  EXPECT_EQ(ext.crlDistributionPoints(), std::vector<std::string>{"http://a.example/ca.crl"});
  EXPECT_EQ(ext.email(), "user@example.org");
  EXPECT_EQ(ext.userPrincipalName(), "user@realm");
  EXPECT_EQ(ext.subjectKeyId(), keyIdOf(cert));
  // AKID of the leaf must equal the SKID of its issuing CA.
  EXPECT_EQ(ext.authorityKeyId(), keyIdOf(ca));
  EXPECT_EQ(ext.akid().keyId(), keyIdOf(ca));
  EXPECT_EQ(&ext.akid(), &ext.akid()) << "decoded once and cached";
  EXPECT_TRUE(ext.akid().matchesKeyId(keyIdOf(ca)));
  EXPECT_FALSE(ext.akid().matchesKeyId(keyIdOf(cert)));
  // An empty key ID is accepted as a match.
  EXPECT_TRUE(ext.akid().matchesKeyId(""));
}

TEST_F(X509ExtensionsTest, MissingExtensionsAndListsGiveEmptyResults) {
  const Cert plain = CertBuilder().subjectKeyId(false).authorityKeyId(false).build();
  const Cert v1 = CertBuilder().version(1).build();
  // Covers a certificate without key-ID extensions, a version 1 certificate and a null extension
  // list; the views are heap-allocated only to fit the braced list and are deleted at the end of
  // each pass.
  for (const X509Extensions* ext :
       {new X509Extensions(X509_get0_extensions(plain.get())), new X509Extensions(X509_get0_extensions(v1.get())),
        new X509Extensions(nullptr)}) {
    EXPECT_EQ(ext->keyUsage(), 0);
    EXPECT_EQ(ext->extendedKeyUsage(true), "");
    EXPECT_EQ(ext->policies(), "");
    EXPECT_TRUE(ext->crlDistributionPoints().empty());
    EXPECT_EQ(ext->email(), "");
    EXPECT_EQ(ext->userPrincipalName(), "");
    EXPECT_EQ(ext->subjectKeyId(), "");
    EXPECT_EQ(ext->authorityKeyId(), "");
    EXPECT_EQ(ext->akid().keyId(), "");
    EXPECT_TRUE(ext->akid().matchesKeyId("anything"));
    delete ext;
  }
  // A view over a null list hands back the shared empty AKID rather than a new object.
  EXPECT_EQ(&X509Extensions(nullptr).akid(), &X509AKID::empty());
}

TEST_F(X509ExtensionsTest, SkipsNamesOfTheWrongKind) {
  // Three distribution points: one named by a DNS name, one with only a CRL issuer, and
  // one named by the URI "u"; only the last counts.
  const std::string points("\x30\x19"
                           "\x30\x07\xA0\x05\xA0\x03\x82\x01x"
                           "\x30\x05\xA2\x03\x82\x01y"
                           "\x30\x07\xA0\x05\xA0\x03\x86\x01u",
                           27);
  const Cert cert = CertBuilder()
                        .extensionDer("crlDistributionPoints", points)
                        .subjectAltName("otherName:msUPN;IA5:not-utf8, email:first@example.org")
                        .build();
  X509Extensions ext(X509_get0_extensions(cert.get()));
  EXPECT_EQ(ext.crlDistributionPoints(), std::vector<std::string>{"u"});
  // A UPN encoded as IA5String instead of UTF8String is ignored, while the following email entry
  // is still read.
  EXPECT_EQ(ext.userPrincipalName(), "");
  EXPECT_EQ(ext.email(), "first@example.org");
}

TEST_F(X509AKIDTest, SerialAndKeyId) {
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  akid->serial = ASN1_INTEGER_new();
  // 0x0102 is stored as the two content bytes 01 02, which is what serial() returns.
  ASN1_INTEGER_set(akid->serial, 0x0102);
  X509AKID view(akid);
  EXPECT_EQ(view.serial(), "\x01\x02");
  EXPECT_EQ(view.keyId(), "");
  EXPECT_TRUE(view.matchesKeyId("abc")) << "no keyIdentifier: nothing to contradict";
}

}  // namespace

namespace {

// keyType is expected to be 1 for RSA, 2 for EC and 0 for any other kind; RSA descriptions carry
// the modulus size, EC descriptions the curve's short name.
TEST_F(X509PublicKeyTest, DescribesKeysOfEachKind) {
  struct Case {
    Key key;
    int type, rsaBits, curveNid, orderBits;
    const char* curve;
    const char* description;
  } cases[] = {
      {Key::sharedRsa(), 1, 2048, 0, 0, "", "RSA (2048 Bits)"},
      {Key::rsa(1024), 1, 1024, 0, 0, "", "RSA (1024 Bits)"},
      {Key::sharedEc(), 2, 0, NID_X9_62_prime256v1, 256, "prime256v1", "prime256v1"},
      {Key::ec("P-384"), 2, 0, NID_secp384r1, 384, "secp384r1", "secp384r1"},
      {Key::dsa(1024), 0, 0, 0, 0, "", "DSA"},
  };
  for (const auto& c : cases) {
    // release() hands the key reference over to the view.
    X509PublicKey view(c.key.reference().release());
    EXPECT_EQ(view.keyType(), c.type) << c.description;
    EXPECT_EQ(view.rsaBits(), c.rsaBits) << c.description;
    EXPECT_EQ(view.curveNid(), c.curveNid) << c.description;
    EXPECT_EQ(view.ecOrderBits(), c.orderBits) << c.description;
    EXPECT_EQ(view.curveName(), c.curve) << c.description;
    EXPECT_EQ(view.description(), c.description);
    EXPECT_EQ(view.der(), c.key.publicDer());
  }
  // Ed25519 is neither RSA nor EC, so it falls through to "Unknown key type".
  X509PublicKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_EQ(ed.description(), "Unknown key type");
  EXPECT_EQ(ed.keyType(), 0);
  EXPECT_EQ(X509PublicKey::empty().description(), "");
  EXPECT_EQ(X509PublicKey::empty().der(), "");
  EXPECT_EQ(X509PublicKey::empty().keyId(), "");
}

// The key ID is checked against the SHA-1 digest the openssl command line computes over the same
// DER-encoded public key.
TEST_F(X509PublicKeyTest, KeyIdIsSha1OfTheEncodedKey) {
  const Key key = Key::sharedEc();
  X509PublicKey view(key.reference().release());
  const auto out = qel::test::runOpenSsl({"dgst", "-sha1", "-binary"}, key.publicDer());
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(view.keyId(), out.out);
}

}  // namespace
