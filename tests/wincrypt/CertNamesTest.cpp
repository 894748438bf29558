// Certificate names as the stand-in renders them: the X.500 text (most specific RDN first,
// the system's quoting) and the simple and friendly display names, in the ANSI code page.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "support/OpenSslTest.h"
#include "support/TestCertStore.h"
#include "support/TestPki.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {
namespace {

namespace w = qel::wincrypt;

// One attribute of a name; join adds it to the RDN before it (a multi-valued RDN).
struct Attribute {
  // type is the string type given to OpenSSL: MBSTRING_ values convert the bytes, and a V_ASN1_
  // type stores them as that type.
  std::string field;
  std::string value;
  int type = MBSTRING_UTF8;
  bool join = false;
};

// Builds the name from the attributes in order, DER-encodes it and renders it into 512 bytes; the
// expected texts therefore list the attributes last to first.
std::string x500Text(const std::vector<Attribute>& attributes) {
  const qel::mivera::OpenSslPtr<X509_NAME> name(X509_NAME_new());
  for (const Attribute& a : attributes) {
    // loc -1 appends. set 0 starts a new RDN, and set -1 adds the value to the RDN before it.
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), a.field.c_str(), a.type,
                                         reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), -1, a.join ? -1 : 0),
              1)
        << a.field;
  }
  unsigned char* der = nullptr;
  // i2d_X509_NAME allocates der because it is passed as null, hence the OPENSSL_free once
  // rendering is done.
  const int length = i2d_X509_NAME(name.get(), &der);
  const w::CERT_NAME_BLOB blob{static_cast<w::DWORD>(length), der};
  char text[512] = {};
  const w::DWORD written = w::CertNameToStrA(w::X509_ASN_ENCODING, &blob, w::CERT_X500_NAME_STR, text, sizeof text);
  OPENSSL_free(der);
  // The return counts the terminating zero: "CN=Server, O=Qel, C=DE" has 22 characters, so the
  // call returns 23.
  EXPECT_EQ(written, std::string(text).size() + 1);
  return text;
}

TEST(CertNames, X500Text) {
  struct Case {
    std::vector<Attribute> attributes;
    std::string text;
  };
  // Values with a quote, comma, leading #, +, =, <, ; or newline, or a leading or trailing space,
  // are quoted with inner quotes doubled. Inner double spaces stay unquoted, and an empty value
  // prints as two quotes. ST prints as S, emailAddress as E, GN as G and title as T, and an OID
  // without a short name prints as OID. followed by its dotted form.
  const Case cases[] = {
      {{{"C", "DE"}, {"O", "Qel"}, {"CN", "Server"}}, "CN=Server, O=Qel, C=DE"},
      // A multi-valued RDN keeps its values together, joined by " + ".
      {{{"C", "US"}, {"CN", "Kim"}, {"OU", "Sales", MBSTRING_UTF8, true}}, "CN=Kim + OU=Sales, C=US"},
      {{{"CN", "Joe \"Cool\""}}, "CN=\"Joe \"\"Cool\"\"\""},
      {{{"O", "Org, Inc."}}, "O=\"Org, Inc.\""},
      {{{"CN", "#1"}}, "CN=\"#1\""},
      {{{"CN", "a+b"}, {"OU", "x=y"}, {"L", "<here>"}, {"ST", "a;b"}}, "S=\"a;b\", L=\"<here>\", OU=\"x=y\", CN=\"a+b\""},
      {{{"CN", "two\nlines"}}, "CN=\"two\nlines\""},
      {{{"CN", " padded"}, {"CN", "end "}}, "CN=\"end \", CN=\" padded\""},
      {{{"CN", "two  spaces inside"}}, "CN=two  spaces inside"},
      {{{"CN", "", V_ASN1_UTF8STRING}}, "CN=\"\""},
      {{{"emailAddress", "a@example.org", MBSTRING_ASC}, {"DC", "org", MBSTRING_ASC}}, "DC=org, E=a@example.org"},
      {{{"serialNumber", "42", MBSTRING_ASC}, {"title", "Dr"}, {"GN", "Ann"}, {"SN", "Lee"}},
       "SN=Lee, G=Ann, T=Dr, SERIALNUMBER=42"},
      {{{"1.2.3.4", "unknown"}}, "OID.1.2.3.4=unknown"},
      // Characters the code page lacks become '?'; Latin-1 ones are its bytes.
      {{{"CN", "M\xC3\xBCller \xCE\xA9"}}, "CN=M\xFCller ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(x500Text(c.attributes), c.text);
  }
}

TEST(CertNames, ValuesThatAreNoStringsInHex) {
  // Name: one RDN, OID 1.2.3.5 with an empty SEQUENCE as its value.
  std::uint8_t der[] = {0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x2A, 0x03, 0x05, 0x30, 0x00};
  // The DER array is used as given. A value of no string type is rendered as # followed by the hex
  // of its encoding.
  const w::CERT_NAME_BLOB blob{sizeof der, der};
  char text[64] = {};
  w::CertNameToStrA(w::X509_ASN_ENCODING, &blob, w::CERT_X500_NAME_STR, text, sizeof text);
  EXPECT_EQ(std::string(text), "OID.1.2.3.5=#3000");
}

TEST(CertNames, LongNamesAreCutToTheCallersRoom) {
  // The rendering is the 12-character prefix "OID.1.2.3.4=" plus 300 x plus the zero byte, 313 in
  // all.
  const std::string value(300, 'x');
  const qel::mivera::OpenSslPtr<X509_NAME> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "1.2.3.4", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.data()), -1,
                             -1, 0);
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name.get(), &der);
  const w::CERT_NAME_BLOB blob{static_cast<w::DWORD>(length), der};
  // With no buffer the call returns the room needed, terminator included.
  EXPECT_EQ(w::CertNameToStrA(w::X509_ASN_ENCODING, &blob, w::CERT_X500_NAME_STR, nullptr, 0), 313U);
  char text[256];
  // 256 bytes hold 255 characters and the zero. 255 minus the 12-character prefix leaves 243 x,
  // and the call returns the 256 it wrote.
  EXPECT_EQ(w::CertNameToStrA(w::X509_ASN_ENCODING, &blob, w::CERT_X500_NAME_STR, text, sizeof text), 256U);
  EXPECT_EQ(std::string(text), "OID.1.2.3.4=" + value.substr(0, 243));
  OPENSSL_free(der);
}

class DisplayNames : public OpenSslTest {
 protected:
  // Builds a context from the certificate's DER, reads the chosen name type into 256 bytes and
  // frees the context. The result is the text up to the first zero.
  static std::string displayName(const Cert& cert, w::DWORD type, w::DWORD flags = 0) {
    const std::string der = cert.der();
    const w::PCCERT_CONTEXT context = w::CertCreateCertificateContext(
        w::X509_ASN_ENCODING, reinterpret_cast<const w::BYTE*>(der.data()), static_cast<w::DWORD>(der.size()));
    char name[256] = {};
    w::CertGetNameStringA(context, type, flags, nullptr, name, sizeof name);
    w::CertFreeCertificateContext(context);
    return name;
  }
};

TEST_F(DisplayNames, SimpleDisplayName) {
  // The issuer has no CN, so its simple display name falls back to its OU, which every case's
  // issuer-flag check expects.
  const Cert issuer = CertBuilder().subject("/O=Issuing Org/OU=Unit").ca().key(Key::sharedRsa(1)).build();
  struct Case {
    CertBuilder builder;
    std::string name;
  };
  // The fallback order the cases show: the first CN in subject order, else the OU, else the O,
  // else a subject emailAddress, else an email in subjectAltName. For a subject of only C and L
  // the result is the C.
  const Case cases[] = {
      {CertBuilder().subject("/C=DE/O=Org/OU=Unit/CN=first/CN=second"), "first"},
      {CertBuilder().subject("/C=DE/O=Org/OU=Unit"), "Unit"},
      {CertBuilder().subject("/C=DE/O=Org"), "Org"},
      {CertBuilder().subject(std::vector<NameEntry>{{"C", "DE"}, {"emailAddress", "a@b.example", MBSTRING_ASC}}),
       "a@b.example"},
      {CertBuilder().subject("/C=DE/L=Town").subjectAltName("email:alt@b.example,DNS:host.example"),
       "alt@b.example"},
      {CertBuilder().subject("/C=DE/L=Town"), "DE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying the builder lets each case add the shared issuer while the const case stays
    // unchanged.
    const Cert cert = CertBuilder(c.builder).issuedBy(issuer).build();
    EXPECT_EQ(displayName(cert, w::CERT_NAME_SIMPLE_DISPLAY_TYPE), c.name);
    EXPECT_EQ(displayName(cert, w::CERT_NAME_SIMPLE_DISPLAY_TYPE, w::CERT_NAME_ISSUER_FLAG), "Unit");
    // Without a friendly name the friendly display name is the simple one.
    EXPECT_EQ(displayName(cert, w::CERT_NAME_FRIENDLY_DISPLAY_TYPE), c.name);
  }
}

TEST_F(DisplayNames, FriendlyNameFromTheStore) {
  TestCertStore store;
  const Cert cert = CertBuilder().subject("/CN=plain").build();
  store.add("a.der", cert);
  // The friendly name is read from a .friendly file with the same stem as the certificate's file.
  // Its UTF-8 text comes back in the code page, without the trailing newline.
  TestCertStore::writeFile(store.storeDirectory() + "/a.friendly", "Caf\xC3\xA9 server\n");
  const w::HCERTSTORE handle = w::CertOpenStore(w::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                w::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
  ASSERT_NE(handle, nullptr);
  // The store holds only this certificate, so the first one enumerated is it.
  const w::PCCERT_CONTEXT context = w::CertEnumCertificatesInStore(handle, nullptr);
  ASSERT_NE(context, nullptr);
  char name[256] = {};
  w::CertGetNameStringA(context, w::CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
  EXPECT_EQ(std::string(name), "Caf\xE9 server");
  // The simple display name ignores the friendly name and stays the CN.
  w::CertGetNameStringA(context, w::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
  EXPECT_EQ(std::string(name), "plain");
  w::CertFreeCertificateContext(context);
  w::CertCloseStore(handle, 0);
}

}  // namespace
}  // namespace qel::test
