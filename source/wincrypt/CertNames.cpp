/*
 * Renders X509_NAME values and certificates as text in the ANSI code page. x500NameText walks the
 * entries from last to first, grouping neighbouring entries that share a set number into one RDN.
 * entryText turns each entry into KEY=value through keyOf, valueText and the quoting rules.
 * simpleDisplayName tries attributes in a fixed order, then the alternative-name extension, then
 * the name's first entry. All string values pass through valueText, which converts them to UTF-8
 * with OpenSSL and then to ANSI.
 */
#include "wincrypt/CertNames.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <string_view>

#include "mivera/OpenSslPtr.h"
#include "util/CodePage.h"
#include "x509/OpenSslSupport.h"

namespace qel::wincrypt {
namespace {

struct X500Key {
  int nid;
  const char* key;
};

// Short keys for the known attributes; any other attribute falls back to the "OID." form in keyOf.
const std::array<X500Key, 20> x500Keys{{
    {NID_commonName, "CN"},
    {NID_localityName, "L"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_pkcs9_emailAddress, "E"},
    {NID_countryName, "C"},
    {NID_stateOrProvinceName, "S"},
    {NID_streetAddress, "STREET"},
    {NID_title, "T"},
    {NID_givenName, "G"},
    {NID_initials, "I"},
    {NID_surname, "SN"},
    {NID_domainComponent, "DC"},
    {NID_serialNumber, "SERIALNUMBER"},
    {NID_description, "Description"},
    {NID_postalCode, "PostalCode"},
    {NID_postOfficeBox, "POBox"},
    {NID_telephoneNumber, "Phone"},
    {NID_x121Address, "X21Address"},
    {NID_dnQualifier, "dnQualifier"},
}};

// The string types that ASN1_STRING_to_UTF8 converts; every other type is rendered as hex.
bool isStringType(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_GENERALSTRING:
      return true;
    default:
      return false;
  }
}

std::string hexOf(const unsigned char* data, std::size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    // High nibble first, upper case: byte 0x3A gives "3A".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

// The value in the ANSI code page; hex for values that are no strings (*hex set).
std::string valueText(const ASN1_STRING* value, bool* hex) {
  *hex = false;
  if (value == nullptr) {
    return {};
  }
  const int type = ASN1_STRING_type(value);
  if (isStringType(type)) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    // A failed conversion falls through to the hex form below.
    if (length >= 0) {
      std::string text = Utf8ToAnsi(std::string_view(reinterpret_cast<const char*>(utf8), length));
      OPENSSL_free(utf8);
      return text;
    }
  }
  *hex = true;
  if (type == V_ASN1_OCTET_STRING) {
    // Octet strings show only their content bytes: content 01 02 gives "#0102".
    return '#' + hexOf(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  // The whole encoding of the value: tag, length, content.
  ASN1_TYPE wrapper{};
  // Wrapping the value in an ASN1_TYPE makes i2d emit the tag and length as well as the content.
  wrapper.type = type;
  wrapper.value.asn1_string = const_cast<ASN1_STRING*>(value);
  const std::string der = x509::toDer<ASN1_TYPE>(&wrapper, i2d_ASN1_TYPE);
  return '#' + hexOf(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool needsQuotes(std::string_view value) {
  // Empty values are quoted, so an empty CN renders as CN="".
  return value.empty() || isWhiteSpace(value.front()) || isWhiteSpace(value.back()) ||
         value.find_first_of(",+=\"<>#;\r\n") != std::string_view::npos;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // An embedded quote is doubled: a"b becomes "a""b".
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + '"';
}

std::string keyOf(const ASN1_OBJECT* object) {
  const int nid = OBJ_obj2nid(object);
  for (const X500Key& k : x500Keys) {
    // The NID_undef check keeps unknown objects out of the table, so they always take the OID
    // form.
    if (k.nid == nid && nid != NID_undef) {
      return k.key;
    }
  }
  char oid[128] = {};
  // With no_name set to 1, OBJ_obj2txt always writes the dotted form, giving for example
  // OID.1.2.3.4.
  OBJ_obj2txt(oid, sizeof oid, object, 1);
  return std::string("OID.") + oid;
}

std::string entryText(const X509_NAME_ENTRY* entry) {
  bool hex = false;
  const std::string value = valueText(X509_NAME_ENTRY_get_data(entry), &hex);
  // Hex values are never quoted, although they begin with '#'.
  return keyOf(X509_NAME_ENTRY_get_object(entry)) + '=' + (!hex && needsQuotes(value) ? quoted(value) : value);
}

// The first entry of the name with the nid, rendered; nothing when there is none.
bool firstOf(const X509_NAME* name, int nid, std::string& out) {
  // A start of -1 searches from the first entry.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) {
    return false;
  }
  bool hex = false;
  // The hex flag is ignored here, so a value that is not a string appears in its '#' hex form.
  out = valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)), &hex);
  return true;
}

bool firstRfc822Name(X509* cert, bool issuer, std::string& out) {
  const mivera::OpenSslPtr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr)));
  // A missing or undecodable extension leaves names null, and the loop does not run.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // Only GEN_EMAIL entries count; other alternative names, such as DNS names, are skipped.
    if (name->type == GEN_EMAIL) {
      bool hex = false;
      out = valueText(name->d.rfc822Name, &hex);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string x500NameText(const X509_NAME* name) {
  std::string text;
  // A null name gives a count of 0 and an empty text.
  const int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
  // Entries come in encoding order; an RDN's values share its set number.
  for (int i = count - 1; i >= 0;) {
    const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i));
    int first = i;
    // Moves back while the previous entry shares the set, so the values inside one RDN keep their
    // encoding order.
    while (first > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, first - 1)) == set) {
      --first;
    }
    if (!text.empty()) {
      text += ", ";
    }
    for (int k = first; k <= i; ++k) {
      if (k != first) {
        text += " + ";
      }
      text += entryText(X509_NAME_get_entry(name, k));
    }
    // Continues with the entry just before the RDN that was rendered.
    i = first - 1;
  }
  return text;
}

std::string simpleDisplayName(X509* cert, bool issuer) {
  if (cert == nullptr) {
    return {};
  }
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
  std::string out;
  // The first attribute present wins, even when its value is empty.
  for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    if (firstOf(name, nid, out)) {
      return out;
    }
  }
  if (firstRfc822Name(cert, issuer, out)) {
    return out;
  }
  // The last resort is index 0, the first entry in encoding order.
  if (X509_NAME_entry_count(name) > 0) {
    bool hex = false;
    return valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)), &hex);
  }
  return {};
}

}  // namespace qel::wincrypt
