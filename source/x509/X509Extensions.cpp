/*
 * Reads selected extensions from a shallow copy of an extension stack. Each getter calls decode
 * for one NID, which runs X509V3_get_d2i over the stack and returns a freshly decoded, untyped
 * value. The getter wraps that value in owned, so it is freed when the getter returns, and turns
 * it into a string, a bit mask or a list. akid alone keeps its decoded value, in akidCache_, built
 * on the first call and reused after that.
 */
#include "x509/X509Extensions.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <memory>

#include "mivera/OpenSslPtr.h"
#include "x509/X509Text.h"

namespace {

// A decoded extension value (X509V3_get_d2i gives it untyped), owned.
template <class T>
qel::mivera::OpenSslPtr<T> owned(void* value) {
  // The caller must pick T to match the type that the NID decodes to; the pointer is taken over as
  // it is.
  return qel::mivera::OpenSslPtr<T>(static_cast<T*>(value));
}

std::string objectText(const ASN1_OBJECT* obj, bool numeric) {
  char buf[256];
  // With numeric set, OBJ_obj2txt always writes the dotted form; otherwise it prefers the
  // registered long name. Longer texts are cut to 255 characters, and a failure gives the empty
  // string.
  const int len = OBJ_obj2txt(buf, sizeof buf, obj, numeric ? 1 : 0);
  return len > 0 ? std::string(buf) : std::string();
}

// The separator goes only between items, so "a" then "b" gives "a;b"; an empty item after others
// still adds a ";".
void appendJoined(std::string& out, const std::string& item) {
  if (!out.empty()) {
    out += ';';
  }
  out += item;
}

}  // namespace

// sk_X509_EXTENSION_dup copies the stack but not the extensions, so every X509_EXTENSION still
// belongs to its certificate or CRL.
X509Extensions::X509Extensions(const List* list)
    : list_(list != nullptr ? sk_X509_EXTENSION_dup(list) : nullptr) {}

X509Extensions::~X509Extensions() { sk_X509_EXTENSION_free(list_); }

const X509Extensions& X509Extensions::empty() {
  static const X509Extensions none;
  return none;
}

// With idx null, X509V3_get_d2i also returns null for an extension that occurs more than once, so
// a duplicate reads like a missing one.
void* X509Extensions::decode(int nid) const {
  return list_ != nullptr ? X509V3_get_d2i(list_, nid, nullptr, nullptr) : nullptr;
}

const X509AKID& X509Extensions::akid() const {
  if (list_ == nullptr) {
    return X509AKID::empty();
  }
  // The cache is filled even when decoding gives null, so a missing AKID is decoded once and the
  // view built from null is returned after that.
  if (!akidCache_) {
    akidCache_ = std::make_unique<X509AKID>(static_cast<AUTHORITY_KEYID*>(decode(NID_authority_key_identifier)));
  }
  return *akidCache_;
}

std::string X509Extensions::authorityKeyId() const {
  auto akid = owned<AUTHORITY_KEYID>(decode(NID_authority_key_identifier));
  // Only the keyid field is read; an AKID that holds just an issuer and serial gives the empty
  // string.
  return akid ? asn1StringBytes(akid->keyid) : std::string();
}

std::string X509Extensions::subjectKeyId() const {
  auto skid = owned<ASN1_OCTET_STRING>(decode(NID_subject_key_identifier));
  return asn1StringBytes(skid.get());
}

std::uint16_t X509Extensions::keyUsage() const {
  auto bits = owned<ASN1_BIT_STRING>(decode(NID_key_usage));
  if (!bits) {
    return 0;
  }
  const unsigned char* data = ASN1_STRING_get0_data(bits.get());
  const int len = ASN1_STRING_length(bits.get());
  // Worked: digitalSignature plus keyEncipherment is the content byte 0xA0, which gives 0x00A0;
  // decipherOnly is the top bit of the second byte, which gives 0x8000.
  std::uint16_t usage = len > 0 ? data[0] : 0;
  if (len > 1) {
    usage |= static_cast<std::uint16_t>(data[1] << 8);
  }
  return usage;
}

std::string X509Extensions::extendedKeyUsage(bool numeric) const {
  auto eku = owned<EXTENDED_KEY_USAGE>(decode(NID_ext_key_usage));
  std::string out;
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    appendJoined(out, objectText(sk_ASN1_OBJECT_value(eku.get(), i), numeric));
  }
  return out;
}

std::string X509Extensions::policies() const {
  auto policies = owned<CERTIFICATEPOLICIES>(decode(NID_certificate_policies));
  std::string out;
  for (int i = 0; policies && i < sk_POLICYINFO_num(policies.get()); ++i) {
    appendJoined(out, objectText(sk_POLICYINFO_value(policies.get(), i)->policyid, true));
  }
  return out;
}

std::vector<std::string> X509Extensions::crlDistributionPoints() const {
  auto points = owned<CRL_DIST_POINTS>(decode(NID_crl_distribution_points));
  std::vector<std::string> uris;
  for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT_NAME* name = sk_DIST_POINT_value(points.get(), i)->distpoint;
    // Type 0 is fullName; nameRelativeToCRLIssuer and points without a distpoint are skipped, and
    // only the first general name of each point is looked at.
    if (name == nullptr || name->type != 0 || sk_GENERAL_NAME_num(name->name.fullname) <= 0) {
      continue;
    }
    const GENERAL_NAME* first = sk_GENERAL_NAME_value(name->name.fullname, 0);
    if (first->type == GEN_URI) {
      uris.push_back(asn1StringBytes(first->d.uniformResourceIdentifier));
    }
  }
  return uris;
}

std::string X509Extensions::email() const {
  auto names = owned<GENERAL_NAMES>(decode(NID_subject_alt_name));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_EMAIL || ASN1_STRING_length(name->d.rfc822Name) <= 0) {
      continue;
    }
    const int type = ASN1_STRING_type(name->d.rfc822Name);
    // Other string types are skipped and the search goes on; UTF8 content is folded to one byte
    // per character by asn1StringToString.
    if (type == V_ASN1_OCTET_STRING || type == V_ASN1_UTF8STRING || type == V_ASN1_IA5STRING) {
      return asn1StringToString(name->d.rfc822Name, false);
    }
  }
  return {};
}

std::string X509Extensions::userPrincipalName() const {
  auto names = owned<GENERAL_NAMES>(decode(NID_subject_alt_name));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_OTHERNAME || OBJ_obj2nid(name->d.otherName->type_id) != NID_ms_upn) {
      continue;
    }
    const ASN1_TYPE* value = name->d.otherName->value;
    if (value != nullptr && value->type == V_ASN1_UTF8STRING) {
      // Unlike email, the UTF-8 bytes are returned raw, not folded.
      return asn1StringBytes(value->value.utf8string);
    }
  }
  return {};
}
