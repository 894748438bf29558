/*
 * Fills the Mif block info_ with the display records that certificate and CRL descriptions share.
 * Records are only ever appended. addHexDump turns bytes into one text record. addPublicKey writes
 * the key description and, for RSA, dumps of the modulus and exponent. addExtensions writes a name
 * record for each extension, then addExtensionValue writes its value records through the
 * extension's registered OpenSSL method, preferring i2s, then i2v, then i2r, and using a hex dump
 * when no method is registered. getData hands the finished block out as a size query and a copy.
 */
#include "x509/X509Mif.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mivera/OpenSslPtr.h"
#include "pal/ScopeGuard.h"
#include "x509/X509PublicKey.h"

namespace {

// The printed value texts of an extension come from a 300-byte buffer that keeps its NUL.
constexpr std::size_t maxValueText = 299;
// Longer names are cut, as in a 200-byte buffer.
constexpr std::size_t maxNameText = 199;
// Modulus and exponent are dumped only when they fit a 1024-byte buffer.
constexpr int maxKeyNumberBytes = 1024;

// Record numbers for the key; together with 91 and 92 from the header they fix the layout that
// callers read.
constexpr std::uint16_t oidKeyDescription = 71;
constexpr std::uint16_t oidRsaModulus = 72;
constexpr std::uint16_t oidRsaExponent = 73;

std::string cut(std::string text, std::size_t max) {
  if (text.size() > max) {
    text.resize(max);
  }
  return text;
}

std::string extensionName(const ASN1_OBJECT* object) {
  const char* longName = OBJ_nid2ln(OBJ_obj2nid(object));
  // OBJ_nid2ln gives "undefined" for NID_undef, so unregistered objects fall through to their
  // dotted OID.
  if (longName != nullptr && std::strcmp(longName, "undefined") != 0) {
    return cut(longName, maxNameText);
  }
  // The buffer size makes OBJ_obj2txt cut the dotted text at the same 199 characters as cut.
  char dotted[maxNameText + 1] = "";
  OBJ_obj2txt(dotted, sizeof dotted, object, 1);
  return dotted;
}

std::string valuePairText(const CONF_VALUE* pair) {
  const bool hasName = pair->name != nullptr;
  const bool hasValue = pair->value != nullptr;
  if (hasName && hasValue) {
    // Worked: name "DNS" and value "example.org" give "DNS - example.org"; a pair with neither
    // gives an empty record.
    return cut(std::string(pair->name) + " - " + pair->value, maxValueText);
  }
  return cut(hasName ? pair->name : hasValue ? pair->value : "", maxValueText);
}

// A number of the key (OpenSSL 3 parameter); null when the key has none.
qel::mivera::BignumPtr keyNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  // The result is not checked: on failure number stays null, and callers treat a null BignumPtr as
  // "no such number".
  EVP_PKEY_get_bn_param(key, name, &number);
  return qel::mivera::BignumPtr(number);
}

}  // namespace

// This is a two-call pattern: pass a null buf to learn the size, then a buffer of at least that
// size. Worked: for a 500-byte block and *len 400, the call returns 0 and leaves *len at 400.
int X509Mif::getData(void* buf, std::uint32_t* len) const {
  if (buf != nullptr) {
    if (len == nullptr || *len < info_.Length()) {
      return 0;
    }
    if (info_.Length() > 0) {
      std::memcpy(buf, info_.Data(), info_.Length());
    }
  }
  if (len != nullptr) {
    *len = info_.Length();
  }
  return 1;
}

std::string X509Mif::versionText(long version) {
  char text[48];
  // The version field counts from zero, so the field value 2 prints as "V3 (02)".
  std::snprintf(text, sizeof text, "V%ld (%02lx)", version + 1, static_cast<unsigned long>(version));
  return text;
}

std::string X509Mif::keyDescription(const EVP_PKEY* key) {
  if (key == nullptr) {
    return {};
  }
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      const qel::mivera::BignumPtr modulus = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
      // When the modulus can't be read, the text is "RSA (0 Bits)" rather than empty.
      return "RSA (" + std::to_string(modulus ? BN_num_bits(modulus.get()) : 0) + " Bits)";
    }
    case EVP_PKEY_DSA:
      return "DSA";
    case EVP_PKEY_DH:
      return "DH";
    case EVP_PKEY_EC: {
      // The view takes a reference of its own.
      EVP_PKEY* reference = const_cast<EVP_PKEY*>(key);
      EVP_PKEY_up_ref(reference);
      const std::string curve = X509PublicKey(reference).curveName();
      return curve.empty() ? "EC unknown curve" : "EC " + curve;
    }
    default:
      return {};
  }
}

void X509Mif::addHexDump(std::uint16_t oid, const std::uint8_t* data, std::uint32_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  // Null data dumps nothing, but a len above maxDumpBytes still adds the "...." marker.
  const std::uint32_t shown = data != nullptr ? std::min(len, maxDumpBytes) : 0;
  std::string text;
  // Three characters per byte, plus one extra blank and one line break per 16 bytes (shown / 8),
  // plus five for "....\n".
  text.reserve(shown * 3 + shown / 8 + 5);
  for (std::uint32_t i = 0; i < shown; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
    text += ' ';
    // Worked: a full line of 16 bytes is eight "xx " groups, one extra blank, eight more groups,
    // then a line break.
    if (i % 16 == 7) {
      text += ' ';
    }
    if (i % 16 == 15) {
      text += '\n';
    }
  }
  if (len > maxDumpBytes) {
    text += "....\n";
  }
  info_.AddStr(oid, text);
}

int X509Mif::addExtensions(const stack_st_X509_EXTENSION* list) {
  // sk_X509_EXTENSION_num gives -1 for a null stack, so the loop writes nothing.
  for (int i = 0; i < sk_X509_EXTENSION_num(list); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(list, i);
    info_.AddStr(oidExtensionName, extensionName(X509_EXTENSION_get_object(extension)));
    addExtensionValue(extension);
  }
  return 1;
}

void X509Mif::addExtensionValue(X509_EXTENSION* extension) {
  const ASN1_OCTET_STRING* raw = X509_EXTENSION_get_data(extension);
  // An extension with no registered method is dumped from its raw content, at most 128 bytes.
  const X509V3_EXT_METHOD* method = X509V3_EXT_get(extension);
  if (method == nullptr) {
    addHexDump(oidExtensionValue, ASN1_STRING_get0_data(raw), static_cast<std::uint32_t>(ASN1_STRING_length(raw)));
    return;
  }
  const unsigned char* p = ASN1_STRING_get0_data(raw);
  const long length = ASN1_STRING_length(raw);
  // Template-based methods decode through their ASN1_ITEM, older ones through d2i; p is a local
  // copy, so raw is not moved.
  void* value = method->it != nullptr ? ASN1_item_d2i(nullptr, &p, length, ASN1_ITEM_ptr(method->it))
                : method->d2i != nullptr ? method->d2i(nullptr, &p, length)
                                         : nullptr;
  if (value == nullptr) {
    // One empty value record keeps the name record paired when decoding fails.
    info_.AddStr(oidExtensionValue, "");
    return;
  }
  // The guard frees the value with the same family that decoded it, on every return below.
  const qel::ScopeGuard freeValue([method, value] {
    if (method->it != nullptr) {
      ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
    } else {
      method->ext_free(value);
    }
  });

  if (method->i2s != nullptr) {
    char* text = method->i2s(const_cast<X509V3_EXT_METHOD*>(method), value);
    const qel::ScopeGuard freeText([text] { OPENSSL_free(text); });
    info_.AddStr(oidExtensionValue, text != nullptr ? text : "");
  } else if (method->i2v != nullptr) {
    STACK_OF(CONF_VALUE)* pairs = method->i2v(const_cast<X509V3_EXT_METHOD*>(method), value, nullptr);
    const qel::ScopeGuard freePairs([pairs] { sk_CONF_VALUE_pop_free(pairs, X509V3_conf_free); });
    for (int i = 0; i < sk_CONF_VALUE_num(pairs); ++i) {
      info_.AddStr(oidExtensionValue, valuePairText(sk_CONF_VALUE_value(pairs, i)));
    }
  } else if (method->i2r != nullptr) {
    const qel::mivera::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
      return;
    }
    method->i2r(const_cast<X509V3_EXT_METHOD*>(method), value, bio.get(), 1);
    // whole is false when the printout is longer than the 299 bytes read; the rest goes when bio
    // is freed.
    const bool whole = BIO_ctrl_pending(bio.get()) <= maxValueText;
    char printed[maxValueText];
    // BIO_read gives 0 or -1 for an empty BIO; the max below turns both into an empty text.
    const int n = BIO_read(bio.get(), printed, static_cast<int>(sizeof printed));
    // Each non-empty line is one record. OpenSSL 3's printers end the last line without a
    // line break: it counts when the text was read whole; a line cut by the read is dropped.
    std::string text(printed, static_cast<std::size_t>(std::max(n, 0)));
    if (whole && !text.empty() && text.back() != '\n') {
      text += '\n';
    }
    std::size_t begin = 0;
    // Worked: "a\n\nb" read whole becomes "a\n\nb\n" and yields the records "a" and "b"; a cut
    // "a\nbc" yields only "a".
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
      if (end > begin) {
        info_.AddStr(oidExtensionValue, text.substr(begin, end - begin));
      }
      begin = end + 1;
    }
  }
}

int X509Mif::addPublicKey(const X509* cert) {
  const EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  const std::string description = keyDescription(key);
  if (description.empty()) {
    return 1;
  }
  info_.AddStr(oidKeyDescription, description);
  // DSA, DH and EC keys get only their description record.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return 1;
  }
  for (const auto& [oid, name] : {std::pair{oidRsaModulus, OSSL_PKEY_PARAM_RSA_N},
                                  std::pair{oidRsaExponent, OSSL_PKEY_PARAM_RSA_E}}) {
    const qel::mivera::BignumPtr number = keyNumber(key, name);
    // Numbers above 1024 bytes are skipped without a record. A 2048-bit modulus (256 bytes) is
    // dumped as its first 128 bytes plus "....".
    const int size = number ? BN_num_bytes(number.get()) : 0;
    if (number && size <= maxKeyNumberBytes) {
      std::uint8_t bytes[maxKeyNumberBytes];
      // BN_bn2bin writes exactly size bytes, big-endian.
      BN_bn2bin(number.get(), bytes);
      addHexDump(oid, bytes, static_cast<std::uint32_t>(size));
    }
  }
  return 1;
}
