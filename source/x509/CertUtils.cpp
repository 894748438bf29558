/*
 * Collects C-style certificate helpers built on OpenSSL: they turn ASN.1 times, strings and byte
 * data into text, read names and RSA moduli from DER certificates, load and save certificate and
 * CRL files, and scan a directory for certificates. Most entry points fill caller buffers through
 * SafeStrCpy/SafeStrCat and report 1 or 0 instead of throwing. CheckCertConditions drives
 * validation: name conditions go to MatchDnPattern, which splits a pattern into comma-separated
 * components checked by matchDnComponent, and CA conditions go to CheckCaFingerprint over the
 * MD5/SHA-1 fingerprint helpers. A directory scan needs FindFirstCertFile before FindNextCertFile,
 * because both share one FindState. Protected buffers use triple-DES CBC with a process-wide
 * random key from ProtectedBufferKey and a fixed IV.
 */
#include "x509/CertUtils.h"

#include <iconv.h>
#include <strings.h>
#include <sys/random.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mivera/Mivera.h"
#include "pal/Environment.h"
#include "pal/FileSystem.h"
#include "pal/SystemInfo.h"
#include "pal/Text.h"
#include "util/HexCodec.h"
#include "util/OsText.h"
#include "x509/OpenSslSupport.h"
#include "x509/X509Text.h"

using qel::x509::BioPtr;
using qel::x509::X509Ptr;

namespace {

// ---- texts

int copyTime(const std::string& text, char* buf, int bufLen) {
  // Returns 1 only when the formatted text is non-empty, so a time the formatter could not render
  // reports failure even though the buffer was written.
  SafeStrCpy(buf, static_cast<unsigned>(bufLen), text.c_str());
  return text.empty() ? 0 : 1;
}

X509Ptr decodeCert(const std::uint8_t* der, int len) {
  // d2i_X509 advances the pointer it is given, so a copy is passed to leave the caller's pointer
  // untouched. A null pointer or a length of zero or less yields an empty pointer without calling
  // OpenSSL.
  const unsigned char* p = der;
  return X509Ptr(der != nullptr && len > 0 ? d2i_X509(nullptr, &p, len) : nullptr);
}

bool isCertExtension(const std::string& ext) {
  return ext == "der" || ext == "cer" || ext == "crt" || ext == "pem";
}

// ---- directory search

X509* nextCertFile(const char* dir, FindState* state) {
  // Resumes at state->next and silently skips names whose files do not parse, so one bad file does
  // not end the scan. Each returned certificate belongs to the caller.
  while (state->next < state->names.size()) {
    const std::string path = std::string(dir) + "/" + state->names[state->next++];
    if (X509* cert = LoadCertFile(path.c_str())) {
      return cert;
    }
  }
  *state = FindState{};
  return nullptr;
}

// ---- fingerprints

int fingerprint(X509* cert, const EVP_MD* md, bool upper, const char* failure, char* buf, int bufLen) {
  // The buffer is cleared first, so on failure it holds only the failure text, and on success only
  // the hex digest.
  SafeStrCpy(buf, static_cast<unsigned>(bufLen), "");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (cert == nullptr || md == nullptr || X509_digest(cert, md, digest, &len) != 1) {
    SafeStrCat(buf, static_cast<unsigned>(bufLen), failure);
    return certErrCondition;
  }
  // Digest bytes become hex pairs joined by ':', for example AB:CD:... in upper case for MD5 and
  // SHA-1, and lower case for SHA-256.
  SafeStrCpy(buf, static_cast<unsigned>(bufLen), qel::bytesToHex(digest, len, ':', upper).c_str());
  return 0;
}

// ---- name patterns

struct DnAttribute {
  const char* prefix;
  int nid;
};

// The prefixes include the '=' and are matched case-insensitively by matchDnComponent, so "CN="
// and "cn=" both select NID_commonName. A prefix missing from this table makes its component fail.
constexpr DnAttribute dnAttributes[] = {
    {"cn=", NID_commonName},         {"ou=", NID_organizationalUnitName},
    {"c=", NID_countryName},         {"o=", NID_organizationName},
    {"st=", NID_stateOrProvinceName}, {"l=", NID_localityName},
    {"Email=", NID_pkcs9_emailAddress}, {"g=", NID_givenName},
    {"s=", NID_surname},             {"t=", NID_title},
    {"uname=", NID_pkcs9_unstructuredName}, {"uaddr=", NID_pkcs9_unstructuredAddress},
    {"sn=", NID_serialNumber},
};

// Configured patterns are in the ANSI code page (Windows-1252); names compare in UTF-8.
bool ansiToUtf8(const std::string& in, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", "WINDOWS-1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return false;
  }
  // One Windows-1252 byte becomes at most three UTF-8 bytes (U+20AC takes three), so three times
  // the input size always holds the result.
  std::string buffer(in.size() * 3 + 1, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = buffer.data();
  std::size_t dstLeft = buffer.size();
  const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  // iconv reports -1 when a byte has no mapping or the output runs out, and the whole conversion
  // is then refused.
  if (rc == static_cast<std::size_t>(-1)) {
    return false;
  }
  out.assign(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
  return true;
}

std::string trimTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// One "prefix=value" component; 1 on a match, else 0 with the explanation in errorText.
int matchDnComponent(const X509_NAME* name, const std::string& component, char* errorText, int errorTextLen) {
  // A null errorText turns off every message write, whatever length is passed.
  const unsigned errorSize = errorText != nullptr ? static_cast<unsigned>(errorTextLen) : 0;
  if (errorSize > 0) {
    errorText[0] = '\0';
  }
  const auto eq = component.find('=');
  if (eq == std::string::npos) {
    // A component with no '=' or with an unknown prefix fails and leaves errorText empty.
    return 0;
  }
  const std::string prefix = component.substr(0, eq + 1);
  const std::string expected = component.substr(eq + 1);
  const auto attribute = std::find_if(std::begin(dnAttributes), std::end(dnAttributes),
                                      [&](const DnAttribute& a) { return strcasecmp(a.prefix, prefix.c_str()) == 0; });
  if (attribute == std::end(dnAttributes)) {
    return 0;
  }
  char entry[256];
  // X509_NAME_get_text_by_NID returns -1 when the name has no such attribute and truncates the
  // value to fit the 256-byte entry.
  if (X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), attribute->nid, entry, sizeof entry) < 0) {
    if (errorSize > 0) {
      SafeSnprintf(errorText, errorSize, "%s not found", prefix.c_str());
    }
    return 0;
  }
  // A '*' makes only the text before the first '*' count as a case-sensitive prefix, and anything
  // after it is ignored. For example, "cn=Test*" matches an entry "Test CA", while "cn=Test" needs
  // the exact entry "Test".
  const auto star = expected.find('*');
  const bool match = star == std::string::npos ? expected == entry
                                               : std::strncmp(entry, expected.c_str(), star) == 0;
  if (!match && errorSize > 0) {
    SafeSnprintf(errorText, errorSize, "%s%s <> %s%s", prefix.c_str(), expected.c_str(), prefix.c_str(), entry);
  }
  return match ? 1 : 0;
}

// ---- protected buffers

// Built-in initialisation vector of the protected buffers.
constexpr std::array<unsigned char, 8> protectIv = {0x71, 0x65, 0x6C, 0x70, 0x6B, 0x69, 0x2D, 0x31};

int runProtectCipher(bool encrypt, const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key) {
  if (in == nullptr || out == nullptr || len <= 0) {
    return 0;
  }
  auto result = qel::x509::runCipher(EVP_des_ede3_cbc(), encrypt, key, protectIv.data(), in,
                                     static_cast<std::size_t>(len));
  if (!result) {
    return 0;
  }
  // out must have room for every byte runCipher returns. The temporary copy is then wiped so no
  // plaintext or ciphertext lingers in freed memory.
  std::memcpy(out, result->data(), result->size());
  OPENSSL_cleanse(result->data(), result->size());
  return static_cast<int>(result->size());
}

}  // namespace

// ---- texts

int Asn1TimeToText(const ASN1_TIME* t, char* buf, int bufLen, int display) {
  SafeStrCpy(buf, static_cast<unsigned>(bufLen), "");
  if (t == nullptr) {
    return 0;
  }
  // Only UTCTime and GeneralizedTime are rendered, and any other ASN.1 type leaves the buffer
  // empty and returns 0.
  switch (ASN1_STRING_type(t)) {
    case V_ASN1_UTCTIME:
      return UtcTimeToText(t, buf, bufLen, display);
    case V_ASN1_GENERALIZEDTIME:
      return GeneralizedTimeToText(t, buf, bufLen, display);
    default:
      return 0;
  }
}

int UtcTimeToText(const ASN1_TIME* t, char* buf, int bufLen, int display) {
  return copyTime(utcTimeToString(t, display == 0), buf, bufLen);
}

int GeneralizedTimeToText(const ASN1_TIME* t, char* buf, int bufLen, int display) {
  return copyTime(generalizedTimeToString(t, display == 0), buf, bufLen);
}

// With separator ':' and bytes AB CD, a bufLen of 6 gives "AB:CD", but a bufLen of 5 stops after
// "AB". The pair and separator are added only when at least one byte is left for the NUL.
void Asn1StringToHexText(const ASN1_STRING* str, char* buf, unsigned bufLen, char separator) {
  static const char digits[] = "0123456789ABCDEF";
  if (buf == nullptr || bufLen == 0) {
    return;
  }
  const unsigned char* data = str != nullptr ? ASN1_STRING_get0_data(str) : nullptr;
  const int len = str != nullptr ? ASN1_STRING_length(str) : 0;
  // A pair (with its separator) is written only when the terminating NUL still fits.
  unsigned pos = 0;
  for (int i = 0; data != nullptr && i < len; ++i) {
    const unsigned need = i > 0 && separator != '\0' ? 3 : 2;
    if (bufLen - pos <= need) {
      break;
    }
    if (need == 3) {
      buf[pos++] = separator;
    }
    buf[pos++] = digits[data[i] >> 4];
    buf[pos++] = digits[data[i] & 0x0F];
  }
  buf[pos] = '\0';
}

int InsertHexColons(char* text, unsigned size) {
  if (text == nullptr || size == 0) {
    return 0;
  }
  // Text is read only up to size bytes even without a NUL. A colon goes after every second
  // character except the last, so "ABCDEF" becomes "AB:CD:EF". The function always returns 0.
  const std::string in(text, strnlen(text, size));
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    out += in[i];
    if (i % 2 == 1 && i + 1 < in.size()) {
      out += ':';
    }
  }
  SafeStrCpy(text, size, out.c_str());
  return 0;
}

void GetDnEntryText(const X509_NAME* name, int nid, char* buf, int occurrence) {
  if (name == nullptr || buf == nullptr) {
    return;
  }
  // occurrence is zero-based, and any value outside 0..4 is clamped to 4, the fifth entry.
  if (occurrence < 0 || occurrence > 4) {
    occurrence = 4;
  }
  int index = -1;
  for (int count = 0; (index = X509_NAME_get_index_by_NID(name, nid, index)) >= 0; ++count) {
    if (count == occurrence) {
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
      const int len = ASN1_STRING_length(value);
      // Values of 255 bytes or more, and a missing occurrence, leave buf untouched, so buf must
      // hold at least 255 bytes and keeps any earlier contents.
      if (len >= 0 && len < 255) {
        std::memcpy(buf, ASN1_STRING_get0_data(value), static_cast<std::size_t>(len));
        buf[len] = '\0';
      }
      return;
    }
  }
}

const char* BytesToHexText(const std::uint8_t* data, int len) {
  // The buffer is per thread and is overwritten by the next call on the same thread. At most 100
  // bytes are shown, as "xx " each, so 300 characters plus the NUL fit in 400.
  thread_local char text[400];
  text[0] = '\0';
  const int count = data != nullptr ? std::min(len, 100) : 0;
  for (int i = 0; i < count; ++i) {
    std::snprintf(text + 3 * i, sizeof text - 3 * static_cast<std::size_t>(i), "%02x ", data[i]);
  }
  return text;
}

// Non-hex characters are skipped, so "AB:CD" and "AB CD" both give two bytes. *len gives the room
// on entry and the bytes written on return.
int HexTextToBytes(const char* text, std::uint8_t* out, int* len) {
  if (len == nullptr) {
    return 0;
  }
  const int room = *len;
  int written = 0;
  int high = -1;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (written >= room) {
      break;
    }
    std::uint8_t v = 0;
    if (HexNibble(*p, &v) == 0) {
      continue;
    }
    if (high < 0) {
      high = v;
      continue;
    }
    out[written++] = static_cast<std::uint8_t>(high << 4 | v);
    high = -1;
    // A full output ends the conversion with result 0 even when more hex text follows.
    if (written == room) {
      *len = written;
      return 0;
    }
  }
  *len = written;
  // Returns 1 when an odd nibble was left unpaired, for example "ABC" gives one byte and 1.
  return high >= 0 ? 1 : 0;
}

// ---- certificates in DER

int GetCertSubjectText(const std::uint8_t* der, int len, char subject[256]) {
  return GetCertSubjectIssuerText(der, len, subject, 256, nullptr, 0);
}

int GetCertIssuerText(const std::uint8_t* der, int len, char issuer[256]) {
  return GetCertSubjectIssuerText(der, len, nullptr, 0, issuer, 256);
}

int GetCertSubjectIssuerText(const std::uint8_t* der, int len, char* subject, int subjectLen, char* issuer,
                             int issuerLen) {
  // Both outputs are cleared before decoding, so they read empty when the DER does not parse.
  // X509_NAME_oneline writes the slash form such as "/C=../CN=..".
  if (subject != nullptr && subjectLen > 0) {
    subject[0] = '\0';
  }
  if (issuer != nullptr && issuerLen > 0) {
    issuer[0] = '\0';
  }
  const X509Ptr cert = decodeCert(der, len);
  if (!cert) {
    return 0;
  }
  if (subject != nullptr && subjectLen > 0) {
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, subjectLen);
  }
  if (issuer != nullptr && issuerLen > 0) {
    X509_NAME_oneline(X509_get_issuer_name(cert.get()), issuer, issuerLen);
  }
  return 1;
}

int GetCertRsaModulus(const std::uint8_t* der, int len, std::uint8_t* out, int outSize, int* outLen) {
  if (outLen != nullptr) {
    *outLen = 0;
  }
  const X509Ptr cert = decodeCert(der, len);
  if (!cert) {
    return 0;
  }
  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  BIGNUM* n = nullptr;
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    // Returns 1 with *outLen 0 when the certificate parses but has no RSA key, so 1 means the DER
    // was readable, not that a modulus was written.
    return 1;
  }
  const qel::mivera::BignumPtr modulus(n);
  const int size = BN_num_bytes(modulus.get());
  // BN_bn2bin writes the modulus big-endian without leading zeros. When it does not fit in
  // outSize, nothing is written and the result is 0.
  const bool fits = out != nullptr && size <= outSize;
  if (fits) {
    BN_bn2bin(modulus.get(), out);
    if (outLen != nullptr) {
      *outLen = size;
    }
  }
  return fits ? 1 : 0;
}

// ---- files and directories

X509* LoadCertFile(const char* path) {
  BioPtr bio = path != nullptr ? qel::x509::openFileBio(path, false) : nullptr;
  if (!bio) {
    return nullptr;
  }
  // DER and PEM are both accepted whatever the file extension. The returned certificate is a raw
  // pointer the caller must free.
  return qel::x509::readDerOrPem<X509>(bio.get(), d2i_X509_bio, PEM_read_bio_X509);
}

int WriteCertFile(const char* path, X509* cert) {
  if (path == nullptr || cert == nullptr) {
    return 0;
  }
  const std::string ext = qel::x509::fileExtension(path);
  // Only der, cer, crt and pem extensions may be written; any other path returns 0 before opening
  // the file.
  if (!isCertExtension(ext)) {
    return 0;
  }
  return qel::x509::writeDerOrPem<X509>(path, cert, PEM_write_bio_X509, i2d_X509_bio) ? 1 : 0;
}

X509_CRL* LoadCrlFile(const char* path) {
  const std::string ext = path != nullptr ? qel::x509::fileExtension(path) : std::string();
  // A .pem file is read as PEM and a .crl file as DER; any other extension is refused before the
  // file is opened.
  if (ext != "crl" && ext != "pem") {
    return nullptr;
  }
  BioPtr bio = qel::x509::openFileBio(path, false);
  if (!bio) {
    return nullptr;
  }
  return ext == "pem" ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)
                      : d2i_X509_CRL_bio(bio.get(), nullptr);
}

X509* FindFirstCertFile(const char* dir, FindState* state) {
  if (dir == nullptr || *dir == '\0' || state == nullptr) {
    return nullptr;
  }
  *state = FindState{qel::x509::sortedDirectoryNames(dir, isCertExtension), 0};
  return nextCertFile(dir, state);
}

X509* FindNextCertFile(const char* dir, FindState* state) {
  if (dir == nullptr || state == nullptr) {
    return nullptr;
  }
  return nextCertFile(dir, state);
}

void ExpandPathVariables(const char* src, char* dst, unsigned len) {
  if (src == nullptr || dst == nullptr || len == 0) {
    return;
  }
  struct Fixed {
    const char* name;
    std::string (*value)();
  };
  // There are no drive letters here: the system drive is the root, an empty prefix.
  static const Fixed fixed[] = {
      {"%SYSTEMDRIVE%", [] { return std::string(); }},
      {"%SYSTEMROOT%", qel::getSystemDirectory},
      {"%INSTALLDIR%", [] {
         try {
           return qel::fs::currentDirectory();
         } catch (const std::exception&) {
           return std::string();
         }
       }},
  };
  for (const auto& f : fixed) {
    const std::size_t n = std::strlen(f.name);
    if (strncasecmp(src, f.name, n) == 0) {
      SafeStrCpy(dst, len, f.value().c_str());
      SafeStrCat(dst, len, src + n);
      return;
    }
  }
  // Only a leading %NAME% is expanded, and a source without a closing '%' is copied unchanged. For
  // example, "%HOME%/a" becomes the value of HOME followed by "/a".
  const char* close = src[0] == '%' ? std::strchr(src + 1, '%') : nullptr;
  if (close == nullptr) {
    SafeStrCpy(dst, len, src);
    return;
  }
  std::string value;
  qel::getEnv(std::string(src + 1, close), value);
  // The variable's value is capped at 255 characters before the rest of the source is appended.
  if (value.size() > 255) {
    value.resize(255);
  }
  SafeStrCpy(dst, len, value.c_str());
  SafeStrCat(dst, len, close + 1);
}

// ---- conditions and fingerprints

int CheckCertConditions(X509* cert, X509* caCert, const CertCondition* conditions, unsigned count, char* errorText,
                        int errorTextLen, int* error) {
  const unsigned errorSize = errorText != nullptr && errorTextLen > 0 ? static_cast<unsigned>(errorTextLen) : 0;
  // Conditions are checked in order and the first failure ends the loop. A null or empty list
  // passes with result 1.
  for (unsigned i = 0; i < count; ++i) {
    const CertCondition& c = conditions[i];
    switch (c.kind) {
      case certCondIssuer:
      case certCondSubject: {
        const bool issuer = c.kind == certCondIssuer;
        char explanation[512] = "";
        const X509_NAME* name = cert == nullptr ? nullptr
                                : issuer        ? X509_get_issuer_name(cert)
                                                : X509_get_subject_name(cert);
        if (name == nullptr || MatchDnPattern(name, c.text, explanation, sizeof explanation) == 0) {
          if (errorSize > 0) {
            // The text from MatchDnPattern is prefixed by "Issuer : " or "Subject : " to show
            // which name failed.
            SafeSnprintf(errorText, errorSize, issuer ? "Issuer : %s" : "Subject : %s", explanation);
          }
          if (error != nullptr) {
            *error = certErrCondition;
          }
          return 0;
        }
        break;
      }
      case certCondIgnored:
        break;
      case certCondCaMd5:
      case certCondCaSha1: {
        const int result = CheckCaFingerprint(c.kind, caCert, c.text);
        if (error != nullptr) {
          *error = result;
        }
        // A FIPS refusal is turned into certErrCondition and its text is appended rather than
        // copied, so earlier text in errorText stays.
        if (result == certErrFipsRefused) {
          if (errorSize > 0) {
            SafeStrCat(errorText, errorSize, "Configured fingerprint hash in FIPS mode not supported");
          }
          if (error != nullptr) {
            *error = certErrCondition;
          }
          return 0;
        }
        if (result != 0) {
          if (errorSize > 0) {
            SafeStrCpy(errorText, errorSize,
                       c.kind == certCondCaMd5 ? "Wrong CA Fingerprint (MD5) " : "Wrong CA Fingerprint (SHA) ");
          }
          return 0;
        }
        break;
      }
      default:
        // An unknown condition kind fails with 0 and sets neither errorText nor *error.
        return 0;
    }
  }
  return 1;
}

int MatchDnPattern(const X509_NAME* name, const char* pattern, char* errorText, int errorTextLen) {
  // The length cap keeps the pattern, its UTF-8 form and the appended comma within bounds the
  // caller's configuration expects. A failed conversion rejects the whole pattern.
  if (name == nullptr || pattern == nullptr || std::strlen(pattern) > 1021) {
    return 0;
  }
  std::string text;
  if (!ansiToUtf8(pattern, text)) {
    return 0;
  }
  // The trailing comma gives the last component a terminator, so every component ends at a comma.
  // "cn=A*, o=B" is split into "cn=A*" and "o=B", and both must match.
  text += ',';
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') {
      ++pos;
    }
    if (pos == text.size()) {
      break;
    }
    const std::size_t comma = text.find(',', pos);
    const std::string component = trimTrailingBlanks(text.substr(pos, comma - pos));
    if (matchDnComponent(name, component, errorText, errorTextLen) == 0) {
      return 0;
    }
    pos = comma + 1;
  }
  return 1;
}

int CheckCaFingerprint(int kind, X509* caCert, const char* expected) {
  char print[256];
  const int result = kind == certCondCaMd5 ? GetMd5Fingerprint(caCert, print, sizeof print)
                                           : GetSha1Fingerprint(caCert, print, sizeof print);
  if (result != 0) {
    return result;
  }
  if (expected == nullptr) {
    return 0;
  }
  const char* star = std::strchr(expected, '*');
  const std::size_t n = star != nullptr ? static_cast<std::size_t>(star - expected) : std::strlen(expected);
  // The comparison ignores case and stops at the first '*', so "ab:cd*" accepts any fingerprint
  // beginning "AB:CD". The colons must appear in the expected text.
  return strncasecmp(print, expected, n) == 0 ? 0 : certErrCondition;
}

int GetMd5Fingerprint(X509* cert, char* buf, int bufLen) {
  // In FIPS mode no MD5 digest is attempted; the buffer is emptied and certErrFipsRefused tells
  // CheckCertConditions to explain the refusal.
  if (qel::mivera::isFipsMode()) {
    SafeStrCpy(buf, static_cast<unsigned>(bufLen), "");
    return certErrFipsRefused;
  }
  return fingerprint(cert, EVP_md5(), true, "Getting MD5 fingerprint failed", buf, bufLen);
}

int GetSha1Fingerprint(X509* cert, char* buf, int bufLen) {
  return fingerprint(cert, EVP_sha1(), true, "Getting SHA1 fingerprint failed", buf, bufLen);
}

int GetSha256Fingerprint(X509* cert, char* buf, int bufLen) {
  return fingerprint(cert, EVP_sha256(), false, "Getting SHA-256 fingerprint failed", buf, bufLen);
}

// ---- protected buffers and other helpers

const std::uint8_t* ProtectedBufferKey() {
  // Every caller gets the same 24-byte key, three 8-byte DES keys, filled once per process.
  static std::array<std::uint8_t, 24> key;
  static std::once_flag once;
  std::call_once(once, [] {
    std::size_t filled = 0;
    while (filled < key.size()) {
      // getrandom may return fewer bytes than asked, or be interrupted, so the loop keeps going
      // until every byte is filled.
      const ssize_t n = getrandom(key.data() + filled, key.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        std::abort();  // no key means no protection: never fall back to a known one
      }
    }
  });
  return key.data();
}

int EncryptProtectedBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key) {
  return runProtectCipher(true, in, len, out, key);
}

int DecryptProtectedBuffer(const std::uint8_t* in, int len, std::uint8_t* out, const std::uint8_t* key) {
  // Ciphertext must be a whole number of 8-byte DES blocks; any other length returns 0 without
  // decrypting.
  return len % 8 == 0 ? runProtectCipher(false, in, len, out, key) : 0;
}

int EcGroupOrderBits(const EC_GROUP* group) { return group != nullptr ? EC_GROUP_order_bits(group) : 0; }

// Returns 2, because IsWindows9xPlatform always returns 0 here.
int GetWindowsPlatform() { return IsWindows9xPlatform() ? 1 : 2; }
int IsWindows9xPlatform() { return 0; }
int IsOldWindowsNt() { return 0; }
