/*
 * Implements a software token whose certificates and enciphered private keys sit in two fixed slot
 * arrays. Certificate slots keep the DER bytes, the public key and the subject and issuer text;
 * key slots keep the protected key bytes and a public copy used for matching. AddCert and AddKey
 * fill the first free slot and UpdateCounts recomputes the loop bounds. ClassifyCerts numbers
 * certificates, and MatchKeys then gives each key the number of the certificate whose public key
 * it shares. Most entry points run under UnderLock, and a key is deciphered only for the one call
 * that uses it.
 */
#include "pki/interfaces/SoftCertInterface.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "mivera/Mivera.h"
#include "pal/Exception.h"
#include "pal/FileSystem.h"
#include "pki/CallerBuffer.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/PublicKeyDer.h"
#include "pki/QelPkiManager.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/ProtectedKey.h"
#include "pki/interfaces/SoftPrivateKey.h"
#include "util/IniFile.h"
#include "util/OsFile.h"
#include "x509/CertUtils.h"
#include "x509/OpenSslSupport.h"

using qel::pki::errBadParameter;
using qel::pki::errBufferTooSmall;
using qel::pki::errFileNotFound;
using qel::pki::errFileType;
using qel::pki::errKeyExists;
using qel::pki::errKeyOperation;
using qel::pki::errKeyUnusable;
using qel::pki::errNoKey;
using qel::pki::errNotFipsConform;
using qel::pki::errNotRsa;
using qel::pki::errPkcs12Unreadable;
using qel::pki::errWrongPin;
namespace message = qel::pki::message;
using qel::pki::SecretBuffer;
using qel::pki::SoftPrivateKey;
using qel::pki::wipe;
using qel::x509::BioPtr;
using qel::mivera::EvpPkeyPtr;
using qel::mivera::OpenSslPtr;
using qel::x509::X509Ptr;

namespace {

// CheckState looks at the file only on every fifth call, counted by stateChecks across all
// instances in the process.
constexpr int stateCheckEvery = 5;

// Counts the state checks of every soft-certificate interface of the process.
std::atomic<int> stateChecks{0};

// copyToCaller, but too small a buffer gives *length = 0.
template <class Bytes>
int writeOut(const Bytes& bytes, std::uint8_t* buffer, int* length) {
  // Any zero result from copyToCaller, for whatever reason, is reported to the caller as a length
  // of 0.
  if (qel::pki::copyToCaller(bytes, buffer, length) != 0) {
    return 1;
  }
  if (length != nullptr) {
    *length = 0;
  }
  return 0;
}

// Encodes object into the caller's buffer when it fits; too small: *length = 0 and 0.
template <class T>
int encodeOut(const T* object, int (*i2d)(const T*, unsigned char**), std::uint8_t* buffer, int* length) {
  if (length == nullptr) {
    return 0;
  }
  // Calling i2d with a null output pointer only measures the encoding; nothing is written.
  const int size = object != nullptr ? i2d(object, nullptr) : 0;
  // Example: an encoding of 294 bytes with *length 256 gives *length 0 and result 0; a null buffer
  // counts as no room.
  if (size <= 0 || buffer == nullptr || *length < size) {
    ERR_clear_error();
    *length = 0;
    return 0;
  }
  unsigned char* p = buffer;
  *length = i2d(object, &p);
  return 1;
}

// A copy of the key without its private part.
EvpPkeyPtr publicPart(const EVP_PKEY* key) {
  // Round-trips through SubjectPublicKeyInfo DER, which carries no private components, so the
  // decoded copy holds only the public key.
  const std::string der = qel::x509::toDer<EVP_PKEY>(key, i2d_PUBKEY);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EvpPkeyPtr copy(der.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // A failed encode or decode must not leave entries in the OpenSSL error queue for later callers.
  ERR_clear_error();
  return copy;
}

int keyType(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return QelPkiInterface::keyTypeRsa;
    case EVP_PKEY_EC:
      return QelPkiInterface::keyTypeEc;
    default:
      // Types other than RSA and EC map to 0, which AddKey treats as a refusal.
      return 0;
  }
}

// RSA: the key size in bytes times 8; EC: the bit length of the group order.
int keyBits(const EVP_PKEY* key) {
  // For RSA the size in bytes is rounded up, so a 2047-bit modulus gives 256 * 8 = 2048.
  return keyType(key) == QelPkiInterface::keyTypeRsa ? EVP_PKEY_get_size(key) * 8 : EVP_PKEY_get_bits(key);
}

}  // namespace

QelPkiInterface* CreateSoftCertInterface() { return new SoftCertInterface(); }

SoftCertInterface::SoftCertInterface() {
  cardReady_ = 1;
  statusThreadEnabled_ = 1;
  lockForStateChecks_ = 1;
  typeName_ = "Softcert";
  errorPrefix_ = errorPrefix;
}

// The owner's Shutdown has cut the key objects off and stopped the threads.
SoftCertInterface::~SoftCertInterface() {
  // ClearSlots wipes each key's protected bytes before releasing them, and the in-memory blob is
  // wiped the same way.
  ClearSlots();
  wipe(memoryBlob_);
  pin_.forget();
}

// ---- Slots

bool SoftCertInterface::AddKey(EVP_PKEY* key, int number) {
  // The type and the free slot are checked before any key material is copied.
  const int type = key != nullptr ? keyType(key) : 0;
  const int slot = FirstFreeKeySlot();
  if (type == 0 || slot < 0) {
    return false;
  }
  std::vector<std::uint8_t> protectedKey(type == keyTypeRsa ? protectedRsaKeyRoom : protectedEcKeyRoom);
  // ProtectRsaKey and ProtectEcKey return the number of bytes they wrote, or a value <= 0 on
  // failure; the buffer is then trimmed to that length.
  const int length =
      type == keyTypeRsa ? ProtectRsaKey(key, protectedKey.data()) : ProtectEcKey(key, protectedKey.data());
  EvpPkeyPtr publicKey = publicPart(key);
  if (length <= 0 || !publicKey) {
    return false;
  }
  protectedKey.resize(static_cast<std::size_t>(length));
  KeySlot& k = keys_[static_cast<std::size_t>(slot)];
  k.protectedKey = std::move(protectedKey);
  // Ownership of the public-only copy passes into the slot.
  k.publicKey.reset(publicKey.release());
  k.number = number;
  k.bits = keyBits(key);
  // A fresh key starts unpaired so that MatchKeys can pair it; a number of -1 lets MatchKeys give
  // it one.
  k.matched = 0;
  k.type = type;
  // Raises keyCount_ when needed, so loops bounded by it reach the new slot.
  UpdateCounts();
  return true;
}

int SoftCertInterface::AddCert(X509* cert, int number) {
  // Searches the whole array, so a hole below certCount_ is reused before higher slots are.
  const auto free = std::find_if(certs_.begin(), certs_.end(), [](const CertSlot& c) { return c.der.empty(); });
  const std::string der = cert != nullptr ? qel::x509::toDer<X509>(cert, i2d_X509) : std::string();
  if (free == certs_.end() || der.empty()) {
    return -1;
  }
  char subject[pathSize] = {};
  char issuer[pathSize] = {};
  // Subject and issuer are kept as one-line text of at most 255 characters, and issuers are later
  // found by comparing this text.
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  free->der.assign(der.begin(), der.end());
  // X509_get_pubkey returns a new reference, which the slot now owns.
  free->publicKey.reset(X509_get_pubkey(cert));
  free->number = number;
  free->subject = subject;
  free->issuer = issuer;
  // CA status and key pairing are reset here and set later by ClassifyCerts, StoreUpdatedCert and
  // MatchKeys.
  free->ca = 0;
  free->keySlot = -1;
  ERR_clear_error();
  Log(LogLevel::step, "SoftCert: Cert %s", subject);
  UpdateCounts();
  return static_cast<int>(free - certs_.begin());
}

// First pass: every certificate that is not self-signed marks the held certificate whose subject
// equals its issuer as a CA.
void SoftCertInterface::ClassifyCerts() {
  for (int i = 0; i < certCount_; ++i) {
    const CertSlot& cert = certs_[static_cast<std::size_t>(i)];
    if (!cert.der.empty() && cert.subject != cert.issuer) {
      if (CertSlot* issuer = FirstCertWhere([&](const CertSlot& c) { return c.subject == cert.issuer; })) {
        issuer->ca = 1;
      }
    }
  }
  // Second pass: a self-signed certificate counts as a CA unless an unpaired key fits it.
  for (int i = 0; i < certCount_; ++i) {
    CertSlot& cert = certs_[static_cast<std::size_t>(i)];
    if (cert.der.empty() || cert.subject != cert.issuer) {
      continue;
    }
    const bool ownKey = std::any_of(keys_.begin(), keys_.begin() + keyCount_, [&](const KeySlot& k) {
      return !k.protectedKey.empty() && k.matched == 0 && KeyFits(k, cert);
    });
    if (!ownKey) {
      cert.ca = 1;
    }
  }
  // Third pass numbers certificates in slot order. Example: slot 0 a self-signed root without a
  // key, slot 1 a leaf, slot 2 self-signed with its key give numbers caNumberBase, 0 and 1.
  // MatchKeys copies these numbers to keys, so it has to run after this pass.
  int endEntity = 0;
  int ca = caNumberBase;
  for (int i = 0; i < certCount_; ++i) {
    CertSlot& cert = certs_[static_cast<std::size_t>(i)];
    if (!cert.der.empty()) {
      cert.number = cert.ca != 0 ? ca++ : endEntity++;
    }
  }
}

void SoftCertInterface::MatchKeys(bool report) {
  const bool anyCert = std::any_of(certs_.begin(), certs_.begin() + certCount_,
                                   [](const CertSlot& c) { return !c.der.empty(); });
  // Without certificates, each key that still has the number -1 takes the lowest unused number.
  // Example: slots numbered -1, 0 and -1 become 1, 0 and 2.
  if (!anyCert) {
    // Keys read from a file are numbered in order; a key stored or generated under a number
    // keeps it.
    int number = 0;
    for (int k = 0; k < keyCount_; ++k) {
      KeySlot& key = keys_[static_cast<std::size_t>(k)];
      if (!key.protectedKey.empty() && key.number < 0) {
        while (FindKey(number) >= 0) {
          ++number;
        }
        key.number = number++;
      }
    }
    return;
  }
  bool matched = false;
  // Each certificate that is not yet paired takes the first unpaired key with an equal public key,
  // and the key takes the certificate's number.
  for (int c = 0; c < certCount_; ++c) {
    CertSlot& cert = certs_[static_cast<std::size_t>(c)];
    if (cert.der.empty() || cert.keySlot >= 0) {
      continue;
    }
    for (int k = 0; k < keyCount_; ++k) {
      KeySlot& key = keys_[static_cast<std::size_t>(k)];
      if (!key.protectedKey.empty() && key.matched == 0 && KeyFits(key, cert)) {
        cert.keySlot = k;
        key.number = cert.number;
        key.matched = 1;
        matched = true;
        Log(LogLevel::notice, "SoftCert: Private Key found Cert %d", cert.number);
        break;
      }
    }
  }
  // The flag counts only pairs made in this call, so the error is reported even when earlier pairs
  // exist.
  if (report && !matched) {
    Log(LogLevel::error, "SoftCert: Private Key not found ");
    SetError<message::privateKeyNotFound>(errorPrefix);
  }
}

bool SoftCertInterface::KeyFits(const KeySlot& key, const CertSlot& cert) const {
  // EVP_PKEY_eq returns 1 only for equal keys; a mismatch, a type difference or an error all count
  // as no fit.
  return key.publicKey && cert.publicKey && EVP_PKEY_eq(key.publicKey.get(), cert.publicKey.get()) == 1;
}

void SoftCertInterface::ClearSlots() {
  // Resets every slot, not only those below the counts.
  for (CertSlot& cert : certs_) {
    cert = CertSlot();
  }
  for (int k = 0; k < maxKeys; ++k) {
    ClearKeySlot(k);
  }
  UpdateCounts();
}

void SoftCertInterface::ClearKeySlot(int slot) {
  KeySlot& key = keys_[static_cast<std::size_t>(slot)];
  // Wiping before the reset matters because the assignment releases the bytes without overwriting
  // them.
  wipe(key.protectedKey);
  key = KeySlot();
  // Unlinks the certificates paired with this slot, so a key placed here later is not taken as
  // already paired. Callers run UpdateCounts themselves.
  for (CertSlot& cert : certs_) {
    if (cert.keySlot == slot) {
      cert.keySlot = -1;
    }
  }
}

void SoftCertInterface::UpdateCounts() {
  certCount_ = 0;
  for (int i = 0; i < maxCerts; ++i) {
    if (!certs_[static_cast<std::size_t>(i)].der.empty()) {
      // The count is one past the highest used slot. Example: slots 0 and 3 in use give certCount_
      // 4, and the loops skip the free slots 1 and 2.
      certCount_ = i + 1;
    }
  }
  keyCount_ = 0;
  for (int i = 0; i < maxKeys; ++i) {
    if (!keys_[static_cast<std::size_t>(i)].protectedKey.empty()) {
      keyCount_ = i + 1;
    }
  }
}

SoftCertInterface::CertSlot* SoftCertInterface::FirstCertWhere(const std::function<bool(const CertSlot&)>& test) {
  for (int i = 0; i < certCount_; ++i) {
    CertSlot& cert = certs_[static_cast<std::size_t>(i)];
    // Free slots are never handed to test, and the lowest matching slot wins.
    if (!cert.der.empty() && test(cert)) {
      return &cert;
    }
  }
  return nullptr;
}

int SoftCertInterface::FindCert(int number) {
  const CertSlot* cert = FirstCertWhere([&](const CertSlot& c) { return c.number == number; });
  // The slot index comes from pointer difference against the start of the array.
  return cert != nullptr ? static_cast<int>(cert - certs_.data()) : -1;
}

int SoftCertInterface::FindKey(int number) const {
  for (int i = 0; i < keyCount_; ++i) {
    const KeySlot& key = keys_[static_cast<std::size_t>(i)];
    if (!key.protectedKey.empty() && key.number == number) {
      return i;
    }
  }
  return -1;
}

const SoftCertInterface::KeySlot* SoftCertInterface::HeldKey(int number) const {
  const int k = FindKey(number);
  return k >= 0 ? &keys_[static_cast<std::size_t>(k)] : nullptr;
}

SoftCertInterface::KeySlot* SoftCertInterface::HeldKey(int number) {
  // Reuses the const lookup; casting const away is valid because this object is not const.
  return const_cast<KeySlot*>(std::as_const(*this).HeldKey(number));
}

// Deciphers without blinding; GetData uses it to export the private key. The result is null when
// decoding fails.
QelPkiInterface::EvpPkeyPtr SoftCertInterface::PlainKey(const KeySlot& slot) {
  const int length = static_cast<int>(slot.protectedKey.size());
  return EvpPkeyPtr(slot.type == keyTypeRsa ? DecodeProtectedRsaKey(slot.protectedKey.data(), length)
                                            : DecodeProtectedEcKey(slot.protectedKey.data(), length));
}

std::optional<SoftPrivateKey> SoftCertInterface::UnlockKey(KeySlot* slot, bool rsaOnly, int* err) {
  // The order of the checks fixes the error code: a missing slot is reported before a wrong type.
  if (slot == nullptr) {
    *err = errNoKey;
    return std::nullopt;
  }
  if (rsaOnly && slot->type != keyTypeRsa) {
    *err = errNotRsa;
    return std::nullopt;
  }
  const int length = static_cast<int>(slot->protectedKey.size());
  // An RSA key is decoded with the slot's blinding, so the blinding state carries over from one
  // operation to the next.
  EvpPkeyPtr key(slot->type == keyTypeRsa ? DecodeProtectedRsaKey(slot->protectedKey.data(), length, slot->blinding)
                                          : DecodeProtectedEcKey(slot->protectedKey.data(), length));
  if (!key) {
    *err = errKeyUnusable;
    return std::nullopt;
  }
  return SoftPrivateKey(std::move(key));
}

int SoftCertInterface::FirstFreeKeySlot() const {
  const auto free = std::find_if(keys_.begin(), keys_.end(), [](const KeySlot& k) { return k.protectedKey.empty(); });
  return free != keys_.end() ? static_cast<int>(free - keys_.begin()) : -1;
}

// ---- PIN

int SoftCertInterface::ChangePin(int /*certNr*/, const char* oldPin, const char* newPin, int* err) {
  return UnderLock(err, [&](int* err) {
    const std::unique_ptr<SecretBuffer> stored = pin_.reveal();
    // A null PIN counts as an empty one; with no stored PIN every old PIN is wrong.
    const char* old = oldPin != nullptr ? oldPin : "";
    const std::size_t oldLength = std::strlen(old);
    const auto* storedText = stored ? reinterpret_cast<const char*>(stored->data()) : nullptr;
    // The lengths are compared first, then CRYPTO_memcmp compares the bytes in constant time.
    if (storedText == nullptr || std::strlen(storedText) != oldLength ||
        CRYPTO_memcmp(storedText, old, oldLength) != 0) {
      *err = errWrongPin;
      SetError<message::wrongPin>(errorPrefix);
      return 0;
    }
    const char* pin = newPin != nullptr ? newPin : "";
    // The file is written before the new PIN is stored, so a failed save keeps the old PIN in
    // effect.
    if (SaveWithPin(filePath_, pin) == 0) {
      return 0;
    }
    pin_.store(pin);
    return 1;
  });
}

// ---- Queries

int SoftCertInterface::GetInfo(int type, int index, void* buffer, int* length) {
  return UnderLock([&] {
    std::int32_t answer = 0;
    // Types 1, 2, 3, 8 and 102 answer fixed values without looking at the token.
    switch (type) {
      case 1:
        answer = 0;
        break;
      case 2:
        answer = 4;
        break;
      case 3:
        answer = 32;
        break;
      case 8:
      case 102:
        answer = 1;
        break;
      case infoKeyBits:
      case infoKeyType: {
        const KeySlot* key = HeldKey(index);
        if (key == nullptr) {
          return 0;
        }
        answer = type == infoKeyBits ? key->bits : key->type;
        break;
      }
      case 300:
        // The buffer needs room for the path and its NUL: a 12-character path needs *length of at
        // least 13. *length is not updated.
        if (buffer == nullptr || length == nullptr || *length < 0 ||
            static_cast<std::size_t>(*length) <= filePath_.size()) {
          return 0;
        }
        std::memcpy(buffer, filePath_.c_str(), filePath_.size() + 1);
        return 1;
      default:
        return 0;
    }
    // Integer answers need *length to be exactly 4; otherwise nothing is written.
    if (buffer == nullptr || length == nullptr || *length != static_cast<int>(sizeof answer)) {
      return 0;
    }
    std::memcpy(buffer, &answer, sizeof answer);
    return 1;
  });
}

int SoftCertInterface::Logout(int /*certNr*/, int* /*err*/) {
  return UnderLock([&] {
    ClearSlots();
    wipe(memoryBlob_);
    pin_.forget();
    return 1;
  });
}

// Runs without the lock and always reports a PIN that is not null.
int SoftCertInterface::IsNullPin(int /*certNr*/, int* isNull, int* /*second*/) {
  if (isNull != nullptr) {
    *isNull = 0;
  }
  return 1;
}

int SoftCertInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  return UnderLock([&] {
    const int slot = FindCert(certNr);
    if (slot < 0) {
      // Sets only the error text; *err is left untouched.
      return ReportMissingCert();
    }
    return writeOut(certs_[static_cast<std::size_t>(slot)].der, buffer, length);
  });
}

int SoftCertInterface::ReportMissingCert() {
  SetError<message::certificateNotFound>(errorPrefix);
  return 0;
}

int SoftCertInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  return UnderLock([&] {
    char subject[pathSize];
    char issuer[pathSize];
    // A certificate that does not parse, or a self-signed one, gives 0 without an error text.
    if (GetCertSubjectIssuerText(cert, certLength, subject, sizeof subject, issuer, sizeof issuer) == 0 ||
        std::strcmp(subject, issuer) == 0) {
      return 0;
    }
    const CertSlot* held = FirstCertWhere([&](const CertSlot& c) { return c.subject == issuer; });
    return held != nullptr ? writeOut(held->der, buffer, length) : ReportMissingCert();
  });
}

// ---- Private-key operations

int SoftCertInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                         int* outLength, int* err) {
  return UnderLock(err, [&](int* err) {
    // The deciphered key lives only inside this lambda and is released when the call returns.
    const std::optional<SoftPrivateKey> key = UnlockKey(HeldKey(certNr), true, err);
    return key ? key->RsaPrivateEncrypt(in, inLength, out, outLength, err) : 0;
  });
}

int SoftCertInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                         const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  return UnderLock(err, [&](int* err) {
    const std::optional<SoftPrivateKey> key = UnlockKey(HeldKey(certNr), true, err);
    return key ? key->RsaPrivateDecrypt(in, inLength, params, out, outLength, err) : 0;
  });
}

int SoftCertInterface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                                std::uint8_t* signature, int* signatureLength, int* err) {
  return UnderLock(err, [&](int* err) {
    const std::optional<SoftPrivateKey> key = UnlockKey(HeldKey(certNr), false, err);
    if (!key) {
      return 0;
    }
    const int result = key->SignHash(hash, hashLength, params, signature, signatureLength, err);
    // CheckHashLength is called only for its log lines; a negative hash length is clamped to 0.
    if (result == 0 && *err == errBadParameter) {
      CheckHashLength(static_cast<unsigned>(std::max(hashLength, 0)), params->GetDigest());  // logs the lengths
    }
    return result;
  });
}

int SoftCertInterface::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int /*reserved*/,
                                   int* err) {
  // *err is reset before the lock, so a failed lock still leaves it at 0.
  qel::pki::setErr(err, 0);
  return UnderLock(err, [&](int* err) {
    if (FindKey(certNr) >= 0) {
      Log(LogLevel::error, "SoftCert: KeyGenerate Key exists");
      *err = errKeyExists;
      return 0;
    }
    if (GenerateKeyPair(block, blockLength, err) == 0) {
      Log(LogLevel::error, "SoftCert: KeyGenerateIntern failed");
      return 0;
    }
    // An RSA key, when one was generated, is taken ahead of an EC key; the slot gets its own
    // protected copy.
    if (!AddKey(generatedRsaKey_ ? generatedRsaKey_.get() : generatedEcKey_.get(), certNr)) {
      return 0;
    }
    // If a held certificate fits the new key, MatchKeys replaces certNr with that certificate's
    // number.
    MatchKeys(false);
    return 1;
  });
}

// ---- Data

int SoftCertInterface::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  return UnderLock(err, [&](int* err) {
    switch (type) {
      case dataCertificate:
        return GetCert(index, buffer, length);
      case dataPublicKey:
      case dataPrivateKey: {
        const KeySlot* key = HeldKey(index);
        if (key == nullptr) {
          *err = errNoKey;
          return 0;
        }
        if (type == dataPublicKey) {
          // An RSA public key is encoded in PKCS#1 form, an EC key as SubjectPublicKeyInfo.
          return encodeOut<EVP_PKEY>(key->publicKey.get(), key->type == keyTypeRsa ? i2d_PublicKey : i2d_PUBKEY,
                                     buffer, length);
        }
        // The deciphered key exists only until this case returns.
        const EvpPkeyPtr plain = PlainKey(*key);
        return encodeOut<EVP_PKEY>(plain.get(), i2d_PrivateKey, buffer, length);
      }
      case dataGeneratedPublicKey:
      case dataGeneratedPrivateKey:
        return GetGeneratedKeyData(type, index, buffer, length);
      case dataPkcs12: {
        // On entry the buffer holds the password; on return it holds the PKCS#12 blob.
        if (buffer == nullptr || length == nullptr || *length <= 0) {
          return 0;
        }
        const auto* text = reinterpret_cast<const char*>(buffer);
        const std::size_t passwordLength = strnlen(text, static_cast<std::size_t>(*length));
        // Example: *length 8 holding "secret" and a NUL gives a password of 6 characters; eight
        // bytes with no NUL are refused.
        if (passwordLength == static_cast<std::size_t>(*length)) {
          *err = errBadParameter;
          return 0;  // no terminated password in the buffer
        }
        // The password is copied out before writeOut overwrites the buffer with the blob, and the
        // copy is wiped once the export is done.
        std::string password(text, passwordLength);
        const std::string der = ExportPkcs12(password.c_str());
        wipe(password);
        return der.empty() ? 0 : writeOut(der, buffer, length);
      }
      default:
        return NotSupported(err);
    }
  });
}

int SoftCertInterface::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return UnderLock(err, [&](int* err) {
    // A length of 0 with null data is allowed, because for some types it means removal.
    if (length < 0 || (length > 0 && data == nullptr)) {
      *err = errBadParameter;
      return 0;
    }
    switch (type) {
      case dataCertificate:
        return StoreUpdatedCert(index, data, length);
      case dataPrivateKey:
        return StoreUpdatedKey(index, data, length);
      case dataGeneratedPrivateKey:
        return SetGeneratedKeyData(type, index, data, length);
      case dataPkcs12:
        // The old blob is wiped before it is replaced; if allocation fails the blob is left empty.
        wipe(memoryBlob_);
        try {
          memoryBlob_.assign(data, data + length);
        } catch (const std::bad_alloc&) {
          memoryBlob_.clear();
          *err = errBufferTooSmall;
          return 0;
        }
        return 1;
      default:
        return NotSupported(err);
    }
  });
}

int SoftCertInterface::StoreUpdatedCert(int index, const std::uint8_t* data, int length) {
  // Removing a number that is not held still succeeds. A key paired with the removed certificate
  // keeps its number.
  if (length == 0) {
    const int slot = FindCert(index);
    if (slot >= 0) {
      certs_[static_cast<std::size_t>(slot)] = CertSlot();
      UpdateCounts();
    }
    return 1;
  }
  const unsigned char* p = data;
  // A parse failure yields null, which AddCert turns into -1.
  const X509Ptr cert(d2i_X509(nullptr, &p, length));
  ERR_clear_error();
  const int slot = AddCert(cert.get(), index);
  if (slot < 0) {
    return 0;
  }
  CertSlot& added = certs_[static_cast<std::size_t>(slot)];
  // Unlike ClassifyCerts, this updates CA flags only around the new certificate and keeps its
  // number. A self-signed certificate matches itself in both tests and is therefore marked a CA.
  if (CertSlot* issuer = FirstCertWhere([&](const CertSlot& c) { return c.subject == added.issuer; })) {
    issuer->ca = 1;
  }
  if (FirstCertWhere([&](const CertSlot& c) { return c.issuer == added.subject; }) != nullptr) {
    added.ca = 1;
  }
  // Pairs the new certificate with a fitting unpaired key, which then takes the number index.
  MatchKeys(false);
  return 1;
}

int SoftCertInterface::StoreUpdatedKey(int index, const std::uint8_t* data, int length) {
  const int existing = FindKey(index);
  // Removal succeeds even when no key has that number; MatchKeys then renumbers or pairs the
  // remaining keys.
  if (length == 0) {
    if (existing >= 0) {
      ClearKeySlot(existing);
      UpdateCounts();
    }
    MatchKeys(false);
    return 1;
  }
  // An existing number is refused without setting an error code.
  if (existing >= 0) {
    Log(LogLevel::error, "SoftCert: updatePrivateKey Key exists");
    return 0;
  }
  const EvpPkeyPtr key = qel::pki::decodeTokenPrivateKey(data, length);
  if (!key) {
    Log(LogLevel::error, "SoftCert: updatePrivateKey wrong format");
    return 0;
  }
  if (!AddKey(key.get(), index)) {
    return 0;
  }
  MatchKeys(false);
  return 1;
}

// ---- State

void SoftCertInterface::CheckState() {
  // fetch_add returns the old value. Calls 1 to 4 return early; the fifth resets the counter and
  // checks the file.
  if (stateChecks.fetch_add(1) + 1 < stateCheckEvery) {
    return;
  }
  stateChecks = 0;
  if (OsFileExists(filePath_.c_str()) != 0) {
    cardPresent_ = 1;
    return;
  }
  // The callback runs only when the file has just gone away, not on every check that finds it
  // missing.
  if (cardPresent_ == 1) {
    cardPresent_ = 0;
    // The callback is copied to a local first, and both calls go through that copy.
    if (const QelPkiStateCallback callback = stateCallback_) {
      callback(session_, 0);
      callback(session_, 1);
    }
  }
}
