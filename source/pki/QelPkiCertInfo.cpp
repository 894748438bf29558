// The PKI library's session-less certificate functions: properties and name entries, days
// left, issuer relations, certificate and CRL files, directory searches, description blocks,
// FIPS conformity, and the verification of a certificate chain with its CRLs.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "mivera/Digest.h"
#include "mivera/HexText.h"
#include "mivera/Mivera.h"
#include "mivera/OpenSslPtr.h"
#include "pki/CallerBuffer.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/WinCertificateStore.h"
#include "util/OsText.h"
#include "x509/OpenSslSupport.h"
#include "x509/X509Cert.h"
#include "x509/X509Extensions.h"
#include "x509/X509MifCert.h"
#include "x509/X509MifCrl.h"
#include "x509/X509PublicKey.h"

using qel::mivera::X509Ptr;
using qel::pki::copyToCaller;
using qel::pki::errCaCrlExpired;
using qel::pki::errCaCrlNotYetValid;
using qel::pki::errCaRevoked;
using qel::pki::errCertNotDecodable;
using qel::pki::errKeyType;
using qel::pki::errNoCaIssuer;
using qel::pki::errNoIssuer;
using qel::pki::errRootSignature;
using qel::pki::setErr;

namespace {

// The room of one entry's value, 256 bytes: every text and every byte value of a property is cut
// to this size.
constexpr unsigned valueSize = sizeof(CertPropertyEntry::value);

// ---- properties

// The entries of a name by distinguished-name id (QelPkiGetNameEntries): the attribute and
// which of its entries (from 0). Id 1 is the one-line form. Certificate ids add 10 (issuer)
// or 30 (subject).
struct NameField {
  // The attribute's NID that GetDnEntryText looks for.
  int nid;
  // Which entry of that attribute, counted from 0: 1 is the second organizationalUnitName.
  int occurrence;
};
constexpr int nameOneLine = 1;
// Indexed by distinguished-name id. Index 0 is unused and index 1 is handled by nameOneLine before
// the table is read. Example: name id 9 is organizationalUnitName occurrence 1, so certificate id
// 39 (39 - 30) is the subject's second organizationalUnitName.
constexpr NameField nameFields[] = {
    {NID_undef, 0},                   {NID_undef, 0},
    {NID_commonName, 0},              {NID_countryName, 0},
    {NID_stateOrProvinceName, 0},     {NID_localityName, 0},
    {NID_organizationalUnitName, 0},  {NID_organizationName, 0},
    {NID_pkcs9_emailAddress, 0},      {NID_organizationalUnitName, 1},
    {NID_organizationalUnitName, 2},  {NID_organizationalUnitName, 3},
    {NID_organizationalUnitName, 4},  {NID_surname, 0},
    {NID_givenName, 0},               {NID_title, 0},
};
// 16 rows give 15, so issuer ids run from 11 to 25 and subject ids from 31 to 45.
constexpr int nameLast = static_cast<int>(std::size(nameFields)) - 1;
constexpr int issuerIds = 10;
constexpr int subjectIds = 30;
// The issuer's counterparts of the subject ids 39 to 42 stay empty.
constexpr int firstEmptyIssuerId = 19;
// Name ids 9 to 12 (the extra organizationalUnitNames) plus 10. fillProperty lets these ids fall
// through to its switch, which has no case for them, so they keep the cleared value.
constexpr int lastEmptyIssuerId = 22;

enum PropertyId : int {
  propNotBefore = 51,
  propNotAfter = 52,
  propSerial = 53,
  propSerialPlain = 55,
  propFipsConform = 56,
  propMd5 = 61,
  propSha1 = 62,
  propSha256 = 63,
  propKeyDescription = 71,
  propKeyInfoMd5 = 74,
  propCurveOid = 75,
  propSubjectKeyId = 101,
  propAuthorityKeyId = 102,
  propAuthoritySerial = 104,
  propKeyBitsSha1 = 105,
  propAuthorityKeyIdBytes = 106,
  propNotBeforeCompact = 111,
  propNotAfterCompact = 112,
  propKeyUsage = 121,
  propExtendedKeyUsage = 122,
};

// The extended key usage text stops growing once it is longer than this.
constexpr std::size_t extKeyUsageStop = 218;
// Bits of the key usage number (ASN.1 numbering).
constexpr int keyUsageBits = 10;
constexpr int md5Digest = 1;

// Text goes through SafeStrCpy with the full value size; a longer text is cut rather than
// overrunning the entry.
void setText(CertPropertyEntry& entry, const std::string& text) { SafeStrCpy(entry.value, valueSize, text.c_str()); }

// Raw bytes with no terminator. At most 256 bytes are copied and length tells how many; the bytes
// behind them keep whatever they held (zeros after clearEntries).
void setBytes(CertPropertyEntry& entry, const std::string& bytes) {
  const std::size_t size = std::min<std::size_t>(bytes.size(), valueSize);
  std::memcpy(entry.value, bytes.data(), size);
  entry.length = static_cast<std::int32_t>(size);
}

// Only length and value are reset; id is the caller's request and must survive. A null array or a
// count of 0 or less does nothing.
void clearEntries(CertPropertyEntry* entries, int count) {
  for (int i = 0; entries != nullptr && i < count; ++i) {
    entries[i].length = 0;
    std::memset(entries[i].value, 0, valueSize);
  }
}

// Name ids outside 1..15 (0, negative, too large) leave the entry as it was, which after clearing
// means empty.
void fillNameEntry(const X509_NAME* name, int id, CertPropertyEntry& entry) {
  if (id == nameOneLine) {
    X509_NAME_oneline(name, entry.value, static_cast<int>(valueSize));
  } else if (id > nameOneLine && id <= nameLast) {
    GetDnEntryText(name, nameFields[id].nid, entry.value, nameFields[id].occurrence);
  }
}

// Upper-case hex pairs joined by ':', as in "AB:CD" for the bytes 0xAB 0xCD.
std::string hexPairs(const std::string& bytes) { return qel::mivera::bytesToHexUpper(bytes, ':'); }

// Bit k of the key usage (ASN.1 numbering) as 2^k; empty without the extension.
std::string keyUsageNumber(const X509Cert& cert) {
  // Without the extension the text stays empty rather than "0", so a caller can tell an absent
  // extension from one with no bits set.
  if (X509_get_ext_by_NID(cert.x509(), NID_key_usage, -1) < 0) {
    return {};
  }
  // First content byte in the low 8 bits, second in the high 8 bits; bit 0 is 0x80.
  const unsigned packed = cert.extensions().keyUsage();
  // Example: packed 0x80A0 (first byte 0xA0, second 0x80). k=0 finds 0x80 in 0xA0 and gives 1; k=2
  // finds 0x20 and gives 4; k=8 reads the high byte and finds 0x80, giving 256. The number is 261.
  unsigned number = 0;
  for (int k = 0; k < keyUsageBits; ++k) {
    const unsigned byte = k < 8 ? packed & 0xFF : packed >> 8;
    if ((byte & (0x80U >> (k % 8))) != 0) {
      number |= 1U << k;
    }
  }
  return std::to_string(number);
}

// Splits the joined list at ';' and re-appends each piece with its ';'. The size test comes before
// each append, so the last piece may take the text past 218; setText then cuts it at the entry
// size. Example: "a;b" gives "a;b;".
std::string extendedKeyUsageText(const X509Cert& cert) {
  const std::string joined = cert.extensions().extendedKeyUsage(true);
  std::string text;
  std::size_t begin = 0;
  while (begin < joined.size() && text.size() <= extKeyUsageStop) {
    // A missing ';' yields npos; min turns it into the end of the text, so the last piece is taken
    // whole and begin moves past the end.
    const std::size_t end = std::min(joined.find(';', begin), joined.size());
    text += joined.substr(begin, end - begin) + ';';
    begin = end + 1;
  }
  return text;
}

// MD5 over the DER of the certificate's public key, as upper-case hex. The text is empty when the
// key has no DER or when Digest throws.
std::string keyInfoMd5(const X509Cert& cert) {
  const std::string keyInfo = cert.publicKey().der();
  if (keyInfo.empty()) {
    return {};
  }
  try {
    return qel::mivera::bytesToHexUpper(qel::mivera::Digest(md5Digest, keyInfo).final());
  } catch (const std::exception&) {
    return {};  // MD5 is refused in FIPS mode
  }
}

// Keys without a curve give NID_undef and so no bytes. A DER longer than the entry is dropped, not
// cut, so the binary value is never partial.
std::string curveOidDer(const X509Cert& cert) {
  const int nid = cert.publicKey().curveNid();
  const ASN1_OBJECT* object = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  std::string der = object != nullptr ? qel::x509::toDer<ASN1_OBJECT>(object, i2d_ASN1_OBJECT) : std::string();
  return der.size() <= valueSize ? der : std::string();
}

// X509_pubkey_digest hashes only the key's bit string, not the algorithm part; the result is the
// raw digest, not hex.
std::string keyBitsSha1(const X509Cert& cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_pubkey_digest(cert.x509(), EVP_sha1(), digest, &length) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Dispatches by id range: 11..25 read the issuer (except 19..22), 31..45 read the subject, and the
// rest go to the switch. Example: id 12 becomes name id 2, the issuer's commonName. Unknown ids
// keep the cleared entry.
void fillProperty(const X509Cert& cert, CertPropertyEntry& entry) {
  X509* x509 = cert.x509();
  const int id = entry.id;
  if (id > issuerIds && id <= issuerIds + nameLast && (id < firstEmptyIssuerId || id > lastEmptyIssuerId)) {
    fillNameEntry(X509_get_issuer_name(x509), id - issuerIds, entry);
    return;
  }
  if (id > subjectIds && id <= subjectIds + nameLast) {
    fillNameEntry(X509_get_subject_name(x509), id - subjectIds, entry);
    return;
  }
  switch (id) {
    case propNotBefore:
    case propNotBeforeCompact:
      // Mode 1 asks Asn1TimeToText for the display form (ids 51/52); mode 0 asks for the compact
      // form (111/112).
      Asn1TimeToText(X509_get0_notBefore(x509), entry.value, valueSize, id == propNotBefore ? 1 : 0);
      break;
    case propNotAfter:
    case propNotAfterCompact:
      Asn1TimeToText(X509_get0_notAfter(x509), entry.value, valueSize, id == propNotAfter ? 1 : 0);
      break;
    case propSerial:
    case propSerialPlain:
      // ':' between the pairs for id 53; '\0' gives the plain run of id 55.
      Asn1StringToHexText(X509_get0_serialNumber(x509), entry.value, valueSize, id == propSerial ? ':' : '\0');
      break;
    case propFipsConform:
      setText(entry, cert.isFipsConform() ? "1" : "0");
      break;
    case propMd5:
      GetMd5Fingerprint(x509, entry.value, valueSize);
      break;
    case propSha1:
      GetSha1Fingerprint(x509, entry.value, valueSize);
      break;
    case propSha256:
      GetSha256Fingerprint(x509, entry.value, valueSize);
      break;
    case propKeyDescription:
      setText(entry, X509Mif::keyDescription(X509_get0_pubkey(x509)));
      break;
    case propKeyInfoMd5:
      setText(entry, keyInfoMd5(cert));
      break;
    case propCurveOid:
      setBytes(entry, curveOidDer(cert));
      break;
    case propSubjectKeyId:
      setText(entry, hexPairs(cert.extensions().subjectKeyId()));
      break;
    case propAuthorityKeyId:
      setText(entry, hexPairs(cert.extensions().akid().keyId()));
      break;
    case propAuthoritySerial:
      setText(entry, hexPairs(cert.extensions().akid().serial()));
      break;
    case propKeyBitsSha1:
      setBytes(entry, keyBitsSha1(cert));
      break;
    case propAuthorityKeyIdBytes:  // the value was cleared: a short key id leaves zeros behind it
      setBytes(entry, cert.extensions().akid().keyId());
      break;
    case propKeyUsage:
      setText(entry, keyUsageNumber(cert));
      break;
    case propExtendedKeyUsage:
      setText(entry, extendedKeyUsageText(cert));
      break;
    default:
      break;
  }
}

// These ids hold raw bytes that may contain zeros, so QelPkiGetCertProperty skips them and returns
// the empty text.
bool isBinaryProperty(int id) {
  return id == propCurveOid || id == propKeyBitsSha1 || id == propAuthorityKeyIdBytes;
}

// ---- files and searches

template <class T>
int copyDer(const T* object, int (*i2d)(const T*, unsigned char**), std::uint8_t* out, int* outLength) {
  // Encodes the object, then lets copyToCaller apply the room check in *outLength.
  return copyToCaller(qel::x509::toDer<T>(object, i2d), out, outLength);
}

// A null certificate gives 0 and leaves out and *outLength untouched.
int copyCert(const X509Ptr& cert, std::uint8_t* out, int* outLength) {
  return cert ? copyDer<X509>(cert.get(), i2d_X509, out, outLength) : 0;
}

// X509_check_issued compares names and the authority key identifier and checks the issuer's key
// usage; no signature is verified.
bool isIssuedBy(X509* cert, X509* issuer) { return X509_check_issued(issuer, cert) == X509_V_OK; }

// The first certificate file of dir that passes accept; null when none.
template <class Accept>
X509Ptr findCertFile(const char* dir, Accept accept) {
  // A fresh search state per call, so each search starts at the first file. Rejected certificates
  // are freed by reset as the loop moves on.
  FindState search;
  for (X509Ptr cert(FindFirstCertFile(dir, &search)); cert; cert.reset(FindNextCertFile(dir, &search))) {
    if (accept(cert.get())) {
      return cert;
    }
  }
  return nullptr;
}

X509Ptr findIssuerFile(const char* dir, X509* cert) {
  return findCertFile(dir, [cert](X509* candidate) { return isIssuedBy(cert, candidate); });
}

// ---- chain verification

constexpr unsigned endEntityKeyUsage = 0xA8;  // digitalSignature, keyEncipherment, keyAgreement
constexpr unsigned caKeyUsage = 0x04;         // keyCertSign
// This bit is also passed on to VerifyCertWithIssuer inside check.flags.
constexpr unsigned systemStoreFlag = 0x20;
constexpr int eventNoCrlEndEntity = 8;
constexpr int eventNoCrlCa = 9;
// A chain of certificates that issue each other in a ring would never reach a root.
constexpr int maxCaLevels = 100;

// Sets the code and yields the failure result, so callers can return in one step.
int fail(int* err, int code) {
  setErr(err, code);
  return 0;
}

// A refusal of the FIPS provider: in FIPS mode an algorithm outside it cannot be fetched.
bool isFipsRefusal(unsigned long code) {
  return qel::mivera::isFipsMode() && ERR_GET_LIB(code) == ERR_LIB_EVP &&
         (ERR_GET_REASON(code) == ERR_R_FETCH_FAILED || ERR_GET_REASON(code) == EVP_R_UNSUPPORTED_ALGORITHM);
}

// Nothing is logged while the library is not started and no manager exists.
void logLine(const std::string& text) {
  if (QelPkiManager* manager = QelPkiManager::Instance()) {
    manager->Log(QelPkiManager::LogLevel::error, "VerifyCertChain: %s", text.c_str());
  }
}

// Walks one certificate chain upward. current_ owns the certificate of the level being checked and
// caLevel_ tells the end entity (false) from the CA levels. Each level finds an issuer, verifies
// current_ with it and checks revocation; a self-named issuer ends the walk at verifyRoot.
class ChainWalk {
 public:
  // textSize_ is 0 for a null text or a non-positive length; verifyRoot then writes nothing and
  // CheckCertConditions is given 0 room.
  ChainWalk(const CertChainCheck& check, char* text, int textLength, int* err)
      : check_(check), text_(text), textSize_(text != nullptr && textLength > 0 ? static_cast<unsigned>(textLength) : 0),
        err_(err) {}

  // Example for end entity, CA1 and Root: pass 0 verifies the end entity with CA1, and CA1 is not
  // self-named, so CA1 becomes current. Pass 1 verifies CA1 with Root, and Root is self-named, so
  // verifyRoot decides. The root gets no revocation check of its own.
  int run(X509Ptr cert) {
    current_ = std::move(cert);
    for (int caLevels = 0; caLevels <= maxCaLevels; ++caLevels) {
      X509Ptr issuer = findIssuer();
      if (!issuer) {
        // The code tells whether the end entity's issuer or a CA's issuer was not found.
        return fail(err_, caLevel_ ? errNoCaIssuer : errNoIssuer);
      }
      if (!verifyLevel(issuer.get())) {
        return 0;
      }
      if (X509_NAME_cmp(X509_get_issuer_name(issuer.get()), X509_get_subject_name(issuer.get())) == 0) {
        return verifyRoot(issuer.get());
      }
      current_ = std::move(issuer);
      caLevel_ = true;
    }
    return fail(err_, errNoCaIssuer);
  }

 private:
  // Looks up the issuer by the issuer name plus the authority key id and serial when the
  // certificate has them. A trusted list, when given, is the only one searched; caDir is used only
  // without one. The system stores are tried only after one of these came up empty.
  X509Ptr findIssuer() const {
    X509* cert = current_.get();
    const X509_NAME* name = X509_get_issuer_name(cert);
    const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(cert);
    // Without an authority key identifier the search gets null bytes and length 0.
    const std::uint8_t* keyIdBytes = keyId != nullptr ? ASN1_STRING_get0_data(keyId) : nullptr;
    const int keyIdLength = keyId != nullptr ? ASN1_STRING_length(keyId) : 0;
    const ASN1_INTEGER* serial = X509_get0_authority_serial(cert);
    X509Ptr issuer;
    if (check_.trusted != nullptr && check_.trustedCount > 0) {
      issuer.reset(FindIssuerCertInList(check_.trusted, static_cast<unsigned>(check_.trustedCount), name, keyIdBytes,
                                        keyIdLength, serial));
    } else if (check_.caDir != nullptr && *check_.caDir != '\0') {
      issuer.reset(FindIssuerCertInDir(check_.caDir, name, keyIdBytes, keyIdLength, serial));
    } else {
      return nullptr;  // the system stores stand in only for a list or directory
    }
    if (!issuer && (check_.flags & systemStoreFlag) != 0) {
      issuer.reset(WinCertificateStore().FindIssuerX509(cert));
    }
    return issuer;
  }

  // Steps of one level: the signature and checks with the issuer, the conditions at the end
  // entity, the revocation. False when the walk stops.
  bool verifyLevel(X509* issuer) {
    // The order is fixed: signature and key usage with the issuer first, then the conditions, then
    // revocation. Any failure stops before the later steps run.
    X509* cert = current_.get();
    int code = 0;
    int noIssuerKey = 0;
    // End entities must carry digitalSignature, keyEncipherment or keyAgreement; CA levels must
    // carry keyCertSign.
    const unsigned keyUsage = caLevel_ ? caKeyUsage : endEntityKeyUsage;
    if (VerifyCertWithIssuer(cert, issuer, check_.flags, keyUsage, &noIssuerKey, &code) == 0) {
      setErr(err_, code);
      return false;
    }
    // VerifyCertWithIssuer can succeed and still report that the issuer had no usable key; the
    // walk refuses that case with the key-type code.
    if (noIssuerKey != 0) {
      setErr(err_, errKeyType);
      return false;
    }
    if (!caLevel_ && check_.conditions != nullptr && check_.conditionCount > 0) {
      // Cleared so that a failure without its own code does not report the verification's leftover
      // code.
      code = 0;
      if (CheckCertConditions(cert, issuer, check_.conditions, static_cast<unsigned>(check_.conditionCount), text_,
                              static_cast<int>(textSize_), &code) == 0) {
        setErr(err_, code);
        return false;
      }
    }
    return checkRevocation(issuer);
  }

  // Uses crlDir at the end entity and caCrlDir at CA levels; a null directory skips the check. A
  // missing CRL, or one not yet valid or expired, only records its code and lets the walk go on,
  // so the walk can end with 1 while err still holds that code.
  bool checkRevocation(X509* issuer) {
    const char* crlDir = caLevel_ ? check_.caCrlDir : check_.crlDir;
    if (crlDir == nullptr) {
      return true;
    }
    int code = 0;
    const int revocationOk = CheckCertAgainstCrlDir(current_.get(), issuer, crlDir, check_.trusted, check_.trustedCount,
                                                    check_.caDir, caLevel_ ? 1 : 0, &code);
    switch (code) {
      case 0:
        return revocationOk != 0;
      case certErrNoCrlForIssuer:
        setErr(err_, code);
        reportMissingCrl();
        return true;
      case certErrCrlNotYetValid:
        setErr(err_, caLevel_ ? errCaCrlNotYetValid : code);
        return true;
      case certErrCrlExpired:
        setErr(err_, caLevel_ ? errCaCrlExpired : code);
        return true;
      default:
        // At a CA level a revocation becomes the CA-level revoked code; every other code passes
        // through unchanged. The result still follows revocationOk.
        setErr(err_, caLevel_ && code == certErrRevoked ? errCaRevoked : code);
        return revocationOk != 0;
    }
  }

  // Needs both the EnableCrlInfo flag and a registered callback. The text is the first commonName
  // of the current certificate's issuer, empty when there is none.
  void reportMissingCrl() const {
    const QelPkiProgressCallback callback = QelPkiGetProgressCallback();
    if ((QelPkiGetFlags() & QelPkiManager::flagCrlInfo) == 0 || callback == nullptr) {
      return;
    }
    char issuerName[256] = "";
    GetDnEntryText(X509_get_issuer_name(current_.get()), NID_commonName, issuerName, 0);
    callback(caLevel_ ? eventNoCrlCa : eventNoCrlEndEntity, issuerName);
  }

  // The queue is cleared first, so everything drained below comes from this X509_verify. A root
  // without a public key fails the same way as a bad signature.
  int verifyRoot(X509* root) {
    ERR_clear_error();  // what follows on the queue is this verification's
    EVP_PKEY* key = X509_get0_pubkey(root);
    if (key != nullptr && X509_verify(root, key) > 0) {
      return 1;
    }
    setErr(err_, errRootSignature);
    unsigned long code = 0;
    // Drains the whole queue and logs every entry. Any FIPS refusal among them replaces the
    // root-signature code with the FIPS code and names the root in text.
    while ((code = ERR_get_error()) != 0) {
      if (isFipsRefusal(code)) {
        setErr(err_, certErrFipsRefused);
        if (textSize_ > 0) {
          SafeStrCpy(text_, textSize_, "(Root Certificate)");
        }
      }
      char line[128];
      ERR_error_string_n(code, line, sizeof line);
      logLine(line);
    }
    return 0;
  }

  // Held by reference: the walk must not outlive the CertChainCheck it was built from.
  const CertChainCheck& check_;
  char* text_;
  unsigned textSize_;
  int* err_;
  // Moving the issuer in frees the certificate of the level below.
  X509Ptr current_;
  bool caLevel_ = false;
};

// A null pointer or a non-positive length gives null without calling d2i. d2i advances the copy p,
// so der itself is left as it was.
X509Ptr decode(const std::uint8_t* der, int length) {
  const unsigned char* p = der;
  return X509Ptr(der != nullptr && length > 0 ? d2i_X509(nullptr, &p, length) : nullptr);
}

}  // namespace

// ---- properties

int QelPkiGetCertProperties(const std::uint8_t* der, int length, CertPropertyEntry* entries, int count) {
  // Cleared before decoding, so a DER that does not decode still leaves every entry empty.
  clearEntries(entries, count);
  X509Cert cert;
  if (!cert.decode(der, length)) {
    return 0;
  }
  for (int i = 0; entries != nullptr && i < count; ++i) {
    fillProperty(cert, entries[i]);
  }
  return 1;
}

int QelPkiGetCertProperty(const std::uint8_t* der, int length, int id, char* text, int textLength) {
  if (text == nullptr || textLength <= 0) {
    return 0;
  }
  // Emptied first, so every failure after this point leaves the empty text.
  text[0] = '\0';
  // The zeroed value is what binary ids return: the empty text with result 1.
  CertPropertyEntry entry{id, 0, 0, {}};
  X509Cert cert;
  if (!cert.decode(der, length)) {
    return 0;
  }
  if (!isBinaryProperty(id)) {
    fillProperty(cert, entry);
  }
  // The text needs room for its NUL. Example: "01:A2" has 5 characters, so textLength 5 fails and
  // 6 succeeds.
  if (std::strlen(entry.value) >= static_cast<std::size_t>(textLength)) {
    return 0;
  }
  std::strcpy(text, entry.value);
  return 1;
}

int QelPkiGetNameEntries(const std::uint8_t* nameDer, int length, CertPropertyEntry* entries, int count) {
  clearEntries(entries, count);
  const unsigned char* p = nameDer;
  const qel::mivera::OpenSslPtr<X509_NAME> name(nameDer != nullptr && length > 0 ? d2i_X509_NAME(nullptr, &p, length)
                                                                                 : nullptr);
  if (!name) {
    return 0;
  }
  for (int i = 0; entries != nullptr && i < count; ++i) {
    // Each entry's own id is read as a distinguished-name id from 1 to 15, not as a certificate
    // id.
    fillNameEntry(name.get(), entries[i].id, entries[i]);
  }
  return 1;
}

int QelPkiGetCertDaysLeft(const std::uint8_t* der, int length, int* days) {
  X509Cert cert;
  if (days == nullptr || !cert.decode(der, length)) {
    return 0;
  }
  // The time's own offset is applied; 0 when it does not convert.
  const std::time_t notAfter = cert.notAfterTime();
  const std::time_t now = std::time(nullptr);
  if (notAfter <= now) {
    return 0;
  }
  *days = static_cast<int>((notAfter - now) / 86400);
  return 1;
}

int QelPkiIsIssuerOf(const std::uint8_t* certDer, int certLength, const std::uint8_t* issuerDer, int issuerLength) {
  const X509Ptr cert = decode(certDer, certLength);
  const X509Ptr issuer = decode(issuerDer, issuerLength);
  return cert && issuer && isIssuedBy(cert.get(), issuer.get()) ? 1 : 0;
}

// ---- files

int QelPkiReadCertFile(const char* path, std::uint8_t* out, int* outLength) {
  // A null path gives 0; a file that does not load gives a null certificate, so copyCert also
  // returns 0.
  return path != nullptr ? copyCert(X509Ptr(LoadCertFile(path)), out, outLength) : 0;
}

int QelPkiWriteCertFile(const char* path, const std::uint8_t* der, int length) {
  const X509Ptr cert = decode(der, length);
  // Only a DER that decodes reaches WriteCertFile, which then decides the form from the path.
  return cert ? WriteCertFile(path, cert.get()) : 0;
}

int QelPkiReadCrlFile(const char* path, std::uint8_t* out, int* outLength) {
  auto bio = path != nullptr ? qel::x509::openFileBio(path, false) : nullptr;
  if (!bio) {
    return 0;
  }
  // Only the extension "crl" reads DER. Example: "root.crl" is read as DER and "root.txt" as PEM.
  const qel::mivera::X509CrlPtr crl(qel::x509::fileExtension(path) == "crl"
                                        ? d2i_X509_CRL_bio(bio.get(), nullptr)
                                        : PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  return crl ? copyDer<X509_CRL>(crl.get(), i2d_X509_CRL, out, outLength) : 0;
}

int QelPkiWriteCrlFile(const char* path, const std::uint8_t* der, unsigned length) {
  const std::string extension = path != nullptr ? qel::x509::fileExtension(path) : std::string();
  // The extension is checked before any decoding. The INT32_MAX limit keeps the length within what
  // d2i_X509_CRL accepts as long.
  if ((extension != "crl" && extension != "pem") || der == nullptr || length == 0 ||
      length > static_cast<unsigned>(INT32_MAX)) {
    return 0;
  }
  // Decoded before the file is touched: a DER that does not decode leaves it as it was.
  const unsigned char* p = der;
  const qel::mivera::X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(length)));
  if (!crl) {
    return 0;
  }
  return qel::x509::writeDerOrPem<X509_CRL>(path, crl.get(), PEM_write_bio_X509_CRL, i2d_X509_CRL_bio) ? 1 : 0;
}

// ---- description blocks and FIPS

int QelPkiGetCertInfo(const std::uint8_t* der, int length, void* out, unsigned* outLength) {
  X509MifCert info;
  // A certificate that setCertificate refuses gives 0 and leaves out untouched.
  return info.setCertificate(der, length) != 0 ? info.getData(out, outLength) : 0;
}

int QelPkiGetCrlInfo(const std::uint8_t* der, int length, void* out, unsigned* outLength) {
  X509MifCrl info;
  return info.setCrl(der, length) != 0 ? info.getData(out, outLength) : 0;
}

int QelPkiIsCertFipsConform(const std::uint8_t* der, int length) {
  // Outside FIPS mode the DER is not even decoded, so undecodable input also gives 1.
  if (!qel::mivera::isFipsMode()) {
    return 1;
  }
  X509Cert cert;
  return cert.decode(der, length) && cert.isFipsConform() ? 1 : 0;
}

// ---- directory searches

int QelPkiFindFirstCertFile(const char* dir, FindState* search, std::uint8_t* out, int* outLength) {
  // 0 once no further file is found; out is then left as it was.
  return copyCert(X509Ptr(FindFirstCertFile(dir, search)), out, outLength);
}

int QelPkiFindNextCertFile(const char* dir, FindState* search, std::uint8_t* out, int* outLength) {
  return copyCert(X509Ptr(FindNextCertFile(dir, search)), out, outLength);
}

int QelPkiFindIssuerInDirectory(const char* dir, const std::uint8_t* certDer, int length, std::uint8_t* out,
                                int* outLength) {
  const X509Ptr cert = decode(certDer, length);
  // An undecodable certificate gives 0 before dir is searched.
  return cert ? copyCert(findIssuerFile(dir, cert.get()), out, outLength) : 0;
}

int QelPkiFindCertBySubject(const char* dir, const char* subject, std::uint8_t* out, int* outLength) {
  if (subject == nullptr) {
    return 0;
  }
  return copyCert(findCertFile(dir,
                               [subject](X509* candidate) {
                                 // 256 bytes, so X509_NAME_oneline keeps at most 255 characters. A
                                 // longer subject is compared only in its cut form.
                                 char oneLine[valueSize];
                                 X509_NAME_oneline(X509_get_subject_name(candidate), oneLine, sizeof oneLine);
                                 return std::strcmp(oneLine, subject) == 0;
                               }),
                  out, outLength);
}

// ---- verification

int QelPkiCheckCertCrlFile(const std::uint8_t* certDer, int certLength, const std::uint8_t* issuerDer,
                           int issuerLength, const char* crlPath, int* err) {
  const X509Ptr cert = decode(certDer, certLength);
  const X509Ptr issuer = decode(issuerDer, issuerLength);
  if (!cert || !issuer) {
    // Either certificate failing to decode gives the same code.
    return fail(err, errCertNotDecodable);
  }
  return CheckCertAgainstCrlFile(cert.get(), issuer.get(), crlPath, nullptr, err);
}

int QelPkiVerifyCertInDirectory(const std::uint8_t* certDer, int certLength, const char* dir, int* err) {
  // Reset first, so a successful call reports 0.
  setErr(err, 0);
  const X509Ptr cert = decode(certDer, certLength);
  if (!cert) {
    return fail(err, errCertNotDecodable);
  }
  const X509Ptr issuer = findIssuerFile(dir, cert.get());
  if (!issuer) {
    return fail(err, errNoIssuer);
  }
  int noIssuerKey = 0;
  // Flags 0 and a key usage of 0 require nothing beyond the signature and the issuer checks of
  // VerifyCertWithIssuer.
  const int verified = VerifyCertWithIssuer(cert.get(), issuer.get(), 0, 0, &noIssuerKey, err);
  // Here an issuer without a usable key is reported as the not-decodable code, and it overrides
  // whatever the verification returned.
  return noIssuerKey != 0 ? fail(err, errCertNotDecodable) : verified;
}

int QelPkiVerifyCertChain(const CertChainCheck* check, char* text, int textLength, int* err) {
  // A null check returns 0 with err still 0.
  setErr(err, 0);
  if (check == nullptr) {
    return 0;
  }
  X509Ptr cert = decode(check->cert, check->certLength);
  if (!cert) {
    return fail(err, errCertNotDecodable);
  }
  // The ChainWalk lives only for this call, so its reference to *check stays valid throughout.
  return ChainWalk(*check, text, textLength, err).run(std::move(cert));
}
