// The key store's session operations: opening, selection, queries and private-key
// operations. Reading, writing and changing the store: QelKeyStoreInterfaceFile.cpp.
#include "pki/interfaces/QelKeyStoreInterface.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "asn1/Mif.h"
#include "pal/Text.h"
#include "pki/CallerBuffer.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/KeyStoreCertEntry.h"
#include "pki/interfaces/KeyStoreKeyEntry.h"
#include "pki/interfaces/KeyStoreRecords.h"
#include "pki/interfaces/KeyStoreRequestEntry.h"
#include "pki/interfaces/PinBuffer.h"
#include "pki/interfaces/SoftPrivateKey.h"
#include "util/OsFile.h"
#include "x509/OpenSslSupport.h"

using qel::pki::CertNamePattern;
using qel::pki::KeyStoreCertEntry;
using qel::pki::KeyStoreKeyEntry;
using qel::pki::KeyStoreRequestEntry;
using qel::pki::PinBuffer;
using qel::pki::SecretBuffer;
using qel::pki::SoftPrivateKey;

namespace message = qel::pki::message;

namespace {

// Init records longer than these limits are skipped without a log line, and the field keeps its
// earlier value.
constexpr std::size_t maxPatternLength = 255;
constexpr std::size_t maxFingerprintPatternLength = 63;
constexpr std::size_t maxStorePathLength = 255;
// Lower than the 255 that CheckPin accepts for a PIN.
constexpr std::size_t maxGlobalPinLength = 240;
// The room of a PIN field, less its NUL.
constexpr std::size_t maxPinLength = 255;

// Keeps pin in held; an empty PIN leaves none held, so that the global PIN serves.
bool keepPin(qel::pki::ProtectedPin& held, std::string_view pin) {
  // Forgetting the held PIN makes fetchKeyPin fall back to the global PIN.
  if (pin.empty()) {
    held.forget();
    return true;
  }
  // The result of store is passed on; callers treat false as the PIN not being taken.
  return held.store(pin);
}

}  // namespace

// Hands a new object to the caller, who then owns it.
QelPkiInterface* CreateQelKeyStoreInterface() { return new QelKeyStoreInterface(); }

QelKeyStoreInterface::QelKeyStoreInterface() {
  typeName_ = "QELKeyStore";
  errorPrefix_ = "QEL Key Store: ";
  cardReady_ = 1;
  statusThreadEnabled_ = 0;
  lockForStateChecks_ = 1;
}

// Drops every certificate, key and request entry the store read.
QelKeyStoreInterface::~QelKeyStoreInterface() {
  clearEntries();
}

// ---- Opening

int QelKeyStoreInterface::Init(const char* name, int p2, int p3, int* err) {
  // err is set to 0 before locking, so a failed lock still leaves 0 in it.
  qel::pki::setErr(err, 0);
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  // Only the two name patterns and the global PIN are reset here; the fingerprint pattern and the
  // store path keep their earlier values unless this block sets them.
  subjectPattern_ = CertNamePattern();
  issuerPattern_ = CertNamePattern();
  globalPin_.forget();
  // A null name only resets those fields and reports success without reading any store.
  if (name == nullptr) {
    return 1;
  }
  // name is read as a Mif block of p2 bytes before the base Init sees it.
  ReadInitBlock(reinterpret_cast<const std::uint8_t*>(name), p2);
  QelPkiInterface::Init(name, p2, p3, err);
  pollingActive_ = 1;
  // A missing store file returns 0, though polling has already been switched on.
  if (OsFileExists(storePath_.c_str()) == 0) {
    return 0;
  }
  return ReadKeyStoreFile(storePath_, err);
}

void QelKeyStoreInterface::ReadInitBlock(const std::uint8_t* block, int length) {
  // A zero or negative length leaves every field as Init reset it.
  if (length <= 0) {
    return;
  }
  Mif view;
  view.Attach(const_cast<std::uint8_t*>(block), static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(length));
  view.ForEachRecord([this](std::uint16_t oid, const std::uint8_t* value, std::uint32_t size) {
    // A view, so that the PIN is never copied in the clear.
    const std::string_view text(reinterpret_cast<const char*>(value), size);
    switch (oid) {
      case initSubjectPattern:
        // A subject pattern over 255 bytes is dropped silently and the reset pattern from Init
        // stays.
        if (size <= maxPatternLength) {
          Log(LogLevel::detail, "QEL Key Store: Init subjectMatch=\"%.*s\"", static_cast<int>(size), text.data());
          subjectPattern_ = TakePattern("subjectMatch", text);
        }
        break;
      case initIssuerPattern:
        if (size <= maxPatternLength) {
          Log(LogLevel::detail, "QEL Key Store: Init issuerMatch=\"%.*s\"", static_cast<int>(size), text.data());
          issuerPattern_ = TakePattern("issuerMatch", text);
        }
        break;
      case initFingerprintPattern:
        if (size <= maxFingerprintPatternLength) {
          Log(LogLevel::detail, "QEL Key Store: Init Fingerprint=\"%.*s\"", static_cast<int>(size), text.data());
          // Kept as given; selectCertificate lower-cases it and the fingerprints before the prefix
          // comparison.
          fingerprintPattern_ = text;
        }
        break;
      case initStorePath:
        if (size <= maxStorePathLength) {
          storePath_ = text;
        }
        break;
      case initGlobalPin:
        // A PIN over 240 bytes is never passed to keepPin, thanks to the short-circuit; either way
        // the error line never shows the PIN.
        if (size > maxGlobalPinLength || !keepPin(globalPin_, text)) {
          Log(LogLevel::error, "QEL Key Store: Init PIN not taken");
        }
        break;
      default:
        break;
    }
  });
}

CertNamePattern QelKeyStoreInterface::TakePattern(const char* name, std::string_view text) {
  // The pattern is returned even when it fails to compile, so the field is replaced and no older
  // pattern stays in force.
  CertNamePattern pattern(text, CertNamePattern::WithoutAsterisk::wholeName);
  if (!pattern.compileError().empty()) {
    Log(LogLevel::error, "QEL Key Store: %s is no valid regular expression (%s); it matches nothing", name,
        pattern.compileError().c_str());
  }
  return pattern;
}

int QelKeyStoreInterface::Logout(int /*certNr*/, int* /*err*/) {
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  // certNr is ignored: every entry is dropped, so later queries find nothing until a store is read
  // again.
  clearEntries();
  return 1;
}

// Assigning a fresh Entries empties all three lists at once.
void QelKeyStoreInterface::clearEntries() { entries_ = Entries(); }

int QelKeyStoreInterface::CheckPin(int certNr, const char* pin, int* err) {
  int ignored = 0;
  // err is swapped through errOrIgnored, with the local ignored as its fallback, before anything
  // is written through it.
  err = qel::pki::errOrIgnored(err, ignored);
  *err = 0;
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  // Refreshes selectedKeyId_ and selectedNumber_ so that findKeyEntry works from the current
  // patterns.
  selectCertificate();
  // An empty key list (errNoKeyEntry) is told apart from keys that do not match the selection
  // (errNoKey).
  if (entries_.keys.empty()) {
    *err = qel::pki::errNoKeyEntry;
    return 0;
  }
  const KeyStoreKeyEntry* key = findKeyEntry(certNr);
  if (key == nullptr) {
    *err = qel::pki::errNoKey;
    return 0;
  }
  // A null PIN counts as empty; if it opens the key, keepPin then forgets lastPin_ and the global
  // PIN serves later operations.
  if (pin == nullptr) {
    pin = "";
  }
  if (std::strlen(pin) > maxPinLength) {
    *err = qel::pki::errBadParameter;
    return 0;
  }
  // On failure lastPin_ is left as it was, so an earlier good PIN stays in use.
  if (!key->open(pin, err)) {
    return 0;
  }
  // Only a PIN that opened the key is kept.
  return keepPin(lastPin_, pin) ? 1 : 0;
}

// ---- Selection

const KeyStoreCertEntry* QelKeyStoreInterface::selectCertificate() {
  // Cleared first, so with no match the key ID stays empty and the number stays 0.
  selectedKeyId_ = {};
  selectedNumber_ = 0;
  // The comparison is a case-insensitive prefix match, and an empty pattern is a prefix of every
  // fingerprint.
  const std::string fingerprintPrefix = qel::toLowerCopy(fingerprintPattern_);
  const KeyStoreCertEntry* best = nullptr;
  for (const auto& cert : entries_.certs) {
    // The subject pattern is checked against the subject and its CN, the issuer pattern against
    // the issuer and its CN; expired certificates are skipped.
    if (!matchCertName(*cert, subjectPattern_, true) || !matchCertName(*cert, issuerPattern_, false) ||
        !qel::toLowerCopy(cert->fingerprint()).starts_with(fingerprintPrefix) || cert->isExpired()) {
      continue;
    }
    // The latest notAfter wins; of equal ones the later entry.
    if (best == nullptr || ASN1_TIME_compare(cert->notAfter(), best->notAfter()) >= 0) {
      best = cert.get();
    }
  }
  // Clears any errors the matching and time comparisons left in OpenSSL's queue.
  ERR_clear_error();
  if (best != nullptr) {
    selectedKeyId_ = best->keyId();
    selectedNumber_ = best->number();
  }
  return best;
}

bool QelKeyStoreInterface::matchCertName(const KeyStoreCertEntry& entry, const CertNamePattern& pattern, bool subject) {
  const std::string& text = subject ? entry.subject() : entry.issuer();
  // The name is logged only when the pattern is a regular expression.
  if (pattern.isRegularExpression()) {
    Log(LogLevel::detail, "QEL Key Store:  cert %s: %s", subject ? "subject" : "issuer", text.c_str());
  }
  return pattern.matches(text, subject ? entry.subjectCn() : entry.issuerCn());
}

// When numbering by entry, number picks the certificate directly; otherwise number is ignored and
// the selected certificate's number is used.
const KeyStoreCertEntry* QelKeyStoreInterface::findCertEntry(int number) const {
  // The selected certificate itself: a renewed certificate may share its key with an older one.
  return numbered(entries_.certs, numberingMode_ == numberingByEntry ? number : selectedNumber_);
}

const KeyStoreKeyEntry* QelKeyStoreInterface::findKeyEntry(int number) const {
  // When numbering by entry, a number that finds no key falls back to the selected key ID; in the
  // other mode the key ID alone decides.
  const KeyStoreKeyEntry* key = numberingMode_ == numberingByEntry ? numbered(entries_.keys, number) : nullptr;
  return key != nullptr ? key : withKeyId(entries_.keys, selectedKeyId_);
}

// Requests can be reached only by number, so in the other mode no request is ever found.
const KeyStoreRequestEntry* QelKeyStoreInterface::findRequestEntry(int number) const {
  return numberingMode_ == numberingByEntry ? numbered(entries_.requests, number) : nullptr;
}

// A key counts as in use while a certificate or a request carries its key ID; GetAvailableEntries
// reports this per key.
bool QelKeyStoreInterface::isKeyIdInUse(const qel::pki::KeyStoreKeyId& id) const {
  return withKeyId(entries_.certs, id) != nullptr || withKeyId(entries_.requests, id) != nullptr;
}

// ---- Queries

int QelKeyStoreInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  selectCertificate();
  const KeyStoreCertEntry* cert = findCertEntry(certNr);
  // A missing certificate sets the not-found message and returns 0.
  return cert != nullptr ? qel::pki::copyToCallerOrClear(cert->der(), buffer, length) : ReportMissingCert();
}

int QelKeyStoreInterface::ReportMissingCert() {
  SetError<message::certificateNotFound>(errorPrefix_.c_str());
  return 0;
}

int QelKeyStoreInterface::GetIssuerCert(const std::uint8_t* /*cert*/, int /*certLength*/, std::uint8_t* /*buffer*/,
                                        int* /*length*/) {
  // Always NotSupported, with no err to set.
  return NotSupported(nullptr);
}

int QelKeyStoreInterface::GetInfo(int type, int index, void* buffer, int* length) {
  const InterfaceGuard lock(*this);
  // A null buffer or length returns 0 without setting any message.
  if (!lock || buffer == nullptr || length == nullptr) {
    return 0;
  }
  if (type == infoStorePath) {
    // Whole, with its NUL, or not at all.
    if (*length < 0 || static_cast<std::size_t>(*length) <= storePath_.size()) {
      return 0;
    }
    std::memcpy(buffer, storePath_.c_str(), storePath_.size() + 1);
    return 1;
  }
  std::int32_t answer = 0;
  // Every other type answers one 32-bit integer, so *length must be exactly 4.
  if (*length != static_cast<int>(sizeof answer)) {
    return 0;
  }
  switch (type) {
    case 2:
      answer = 4;
      break;
    case 3:
      answer = 32;
      break;
    case infoMediaType:
      answer = mediaType;
      break;
    case infoKeyBits:
    case infoKeyType: {
      // index is a key number only when numbering by entry; otherwise the key comes from the last
      // selection, since this case does not select again.
      const KeyStoreKeyEntry* key = findKeyEntry(index);
      if (key == nullptr) {
        return 0;
      }
      answer = type == infoKeyBits ? key->bits() : key->type();
      break;
    }
    case 102:
      answer = 1;
      break;
    case infoNumberingMode:
      // This case writes nothing back: it copies sizeof numberingMode_ bytes from the caller's
      // buffer into numberingMode_ and returns 1.
      std::memcpy(&numberingMode_, buffer, sizeof numberingMode_);
      return 1;
    case infoLastNumber:
      // nextEntryNumber_ - 1 is taken as the last number given out, so it is 0 while
      // nextEntryNumber_ is 1.
      answer = nextEntryNumber_ - 1;
      break;
    case infoSelectedNumber: {
      // Selecting again also updates selectedKeyId_ and selectedNumber_ for the calls that follow.
      const KeyStoreCertEntry* selected = selectCertificate();
      if (selected == nullptr) {
        return ReportMissingCert();
      }
      answer = selected->number();
      break;
    }
    default:
      return NotSupported(nullptr);
  }
  std::memcpy(buffer, &answer, sizeof answer);
  return 1;
}

int QelKeyStoreInterface::GetAvailableEntries(int type, const void* /*config*/, int /*configLength*/, void* out,
                                              int* outLength) {
  using namespace qel::pki::keystore;
  const InterfaceGuard lock(*this);
  if (!lock || outLength == nullptr) {
    return 0;
  }
  Mif answer;
  bool built = true;
  // Each entry becomes one group with id 1; after the first failure the && skips describe and
  // AddGroup for the remaining entries.
  const auto add = [&](auto describe) {
    Mif block;
    built = built && describe(block) && answer.AddGroup(1, block);
  };
  if (type == entriesCertificates) {
    for (const auto& cert : entries_.certs) {
      // selectedKeyId_ comes from the last selection, as this method does not select again.
      add([&](Mif& block) { return cert->describe(block, cert->keyId() == selectedKeyId_); });
    }
  } else if (type == entriesKeys) {
    for (const auto& key : entries_.keys) {
      add([&](Mif& block) {
        // Each key block holds its number, its key ID as text and 1 or 0 for whether a certificate
        // or request uses that ID.
        return block.AddInt(describeNumber, key->number()) && block.AddStr(describeKeyId, key->keyId().text()) &&
               block.AddInt(describeInUse, isKeyIdInUse(key->keyId()) ? 1 : 0);
      });
    }
  } else if (type == dataRequest) {
    for (const auto& request : entries_.requests) {
      add([&](Mif& block) { return request->describe(block); });
    }
  }
  // A failed build or a buffer that is too small writes nothing and sets *outLength to 0. An
  // unknown type or an empty list gives an empty answer, which succeeds with length 0 even when
  // out is null.
  if (!built || *outLength < 0 || static_cast<std::uint32_t>(*outLength) < answer.Length() ||
      (answer.Length() > 0 && out == nullptr)) {
    *outLength = 0;
    return 0;
  }
  if (answer.Length() > 0) {
    std::memcpy(out, answer.Data(), answer.Length());
  }
  *outLength = static_cast<int>(answer.Length());
  return 1;
}

int QelKeyStoreInterface::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  int ignored = 0;
  err = qel::pki::errOrIgnored(err, ignored);
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  switch (type) {
    case dataCertificate:
      return GetCert(index, buffer, length);
    case dataPublicKey:
      return getPublicKeyData(index, buffer, length, err);
    case dataPrivateKey:
      return getPrivateKeyData(index, buffer, length, err);
    case dataGeneratedPublicKey:
    case dataGeneratedPrivateKey:
      // Both generated-key types go to GetGeneratedKeyData, which is told the type.
      return GetGeneratedKeyData(type, index, buffer, length);
    case dataRequest:
      return getRequestData(index, buffer, length);
    default:
      return NotSupported(err);
  }
}

// ---- Keys

bool QelKeyStoreInterface::fetchKeyPin(PinBuffer& pin) const {
  // The PIN from the last successful CheckPin wins over the global PIN from Init.
  return pin.fetch(lastPin_.held() ? lastPin_ : globalPin_);
}

const KeyStoreKeyEntry* QelKeyStoreInterface::keyWithPin(int number, KeyUse use, PinBuffer& pin, int* err) const {
  const KeyStoreKeyEntry* entry = findKeyEntry(number);
  if (entry == nullptr) {
    *err = qel::pki::errNoKey;
    return nullptr;
  }
  // RSA-only operations reject other key types before any PIN is fetched.
  if (use == KeyUse::rsaOperation && entry->type() != KeyStoreKeyEntry::rsa) {
    *err = qel::pki::errNotRsa;
    return nullptr;
  }
  // Export takes only a PIN kept by CheckPin, never the global PIN; every other use may fall back
  // to the global one.
  if (!(use == KeyUse::exportKey ? pin.fetch(lastPin_) : fetchKeyPin(pin))) {
    *err = qel::pki::errWrongPin;
    return nullptr;
  }
  return entry;
}

std::unique_ptr<SoftPrivateKey> QelKeyStoreInterface::openKey(int number, KeyUse use, int* err) const {
  PinBuffer pin;
  const KeyStoreKeyEntry* entry = keyWithPin(number, use, pin, err);
  qel::mivera::EvpPkeyPtr key;
  // openForOperation builds a key object for this one operation; its failure leaves err as the
  // entry set it.
  if (entry == nullptr || !entry->openForOperation(pin.text(), err, &key)) {
    return nullptr;
  }
  auto opened = std::make_unique<SoftPrivateKey>(std::move(key));
  // The opened key must match the type the entry records; an entry of another type passes here.
  const bool usable = entry->type() == KeyStoreKeyEntry::rsa  ? opened->isRsa()
                      : entry->type() == KeyStoreKeyEntry::ec ? opened->isEc()
                                                              : true;  // refused by the operation
  if (!usable) {
    *err = qel::pki::errKeyUnusable;
    return nullptr;
  }
  return opened;
}

int QelKeyStoreInterface::getPublicKeyData(int number, std::uint8_t* buffer, int* length, int* err) const {
  PinBuffer pin;
  const KeyStoreKeyEntry* entry = keyWithPin(number, KeyUse::anyOperation, pin, err);
  if (entry == nullptr) {
    return 0;
  }
  qel::mivera::EvpPkeyPtr key;
  // Any failure to open, or an empty key, is reported as errKeyUnusable, replacing the error open
  // set.
  if (!entry->open(pin.text(), err, &key) || !key) {
    *err = qel::pki::errKeyUnusable;
    return 0;
  }
  const std::string bytes =
      qel::x509::toDer<EVP_PKEY>(key.get(), entry->type() == KeyStoreKeyEntry::rsa ? i2d_PublicKey : i2d_PUBKEY);
  ERR_clear_error();
  // copyToCaller returning 0 is reported as a buffer that is too small.
  if (qel::pki::copyToCaller(bytes, buffer, length) == 0) {
    *err = qel::pki::errBufferTooSmall;
    return 0;
  }
  return 1;
}

int QelKeyStoreInterface::getPrivateKeyData(int number, std::uint8_t* buffer, int* length, int* err) const {
  PinBuffer pin;
  const KeyStoreKeyEntry* entry = keyWithPin(number, KeyUse::exportKey, pin, err);
  // Only RSA and EC keys can be exported; any other type returns 0 here.
  if (entry == nullptr || (entry->type() != KeyStoreKeyEntry::rsa && entry->type() != KeyStoreKeyEntry::ec)) {
    return 0;
  }
  // The deciphered DER is held in a SecretBuffer that is released on return.
  const std::unique_ptr<SecretBuffer> der = entry->decipher(pin.text(), err);
  if (!der) {
    return 0;
  }
  // The DER is copied whole or not at all, and *length is left unchanged when the buffer is too
  // small.
  if (buffer == nullptr || length == nullptr || *length < der->size()) {
    *err = qel::pki::errBufferTooSmall;
    return 0;
  }
  std::memcpy(buffer, der->data(), static_cast<std::size_t>(der->size()));
  *length = der->size();
  return 1;
}

int QelKeyStoreInterface::getRequestData(int number, std::uint8_t* buffer, int* length) const {
  const KeyStoreRequestEntry* request = findRequestEntry(number);
  // A request that is not found returns 0 without a message.
  return request != nullptr ? qel::pki::copyToCaller(request->block(), buffer, length) : 0;
}

// ---- Private-key operations

template <class Operation>
int QelKeyStoreInterface::withKey(int number, KeyUse use, int* err, Operation operation) {
  int ignored = 0;
  err = qel::pki::errOrIgnored(err, ignored);
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 0;
  }
  // The key is opened for each call and freed when the call returns, so no decrypted key outlives
  // one operation.
  const std::unique_ptr<SoftPrivateKey> key = openKey(number, use, err);
  return key ? operation(*key, err) : 0;
}

int QelKeyStoreInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                            int* outLength, int* err) {
  // Restricted to RSA keys through KeyUse::rsaOperation, which also selects the PIN fallback.
  return withKey(certNr, KeyUse::rsaOperation, err, [&](SoftPrivateKey& key, int* keyErr) {
    return key.RsaPrivateEncrypt(in, inLength, out, outLength, keyErr);
  });
}

int QelKeyStoreInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                            const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  return withKey(certNr, KeyUse::rsaOperation, err, [&](SoftPrivateKey& key, int* keyErr) {
    return key.RsaPrivateDecrypt(in, inLength, params, out, outLength, keyErr);
  });
}

int QelKeyStoreInterface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                                   std::uint8_t* signature, int* signatureLength, int* err) {
  // Any key type may sign; SoftPrivateKey decides what the key can do.
  return withKey(certNr, KeyUse::anyOperation, err, [&](SoftPrivateKey& key, int* keyErr) {
    const int result = key.SignHash(hash, hashLength, params, signature, signatureLength, keyErr);
    // Logs the lengths for a bad parameter: a negative hashLength shows as 0, and so does the
    // digest size when there are no params or no digest.
    if (result == 0 && *keyErr == qel::pki::errBadParameter) {
      const EVP_MD* digest = params != nullptr ? params->GetDigest() : nullptr;
      Log(LogLevel::error, "  invalid input length. in=%u, hashLen=%u", static_cast<unsigned>(std::max(hashLength, 0)),
          digest != nullptr ? static_cast<unsigned>(EVP_MD_get_size(digest)) : 0u);
    }
    return result;
  });
}
