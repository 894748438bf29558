// The token-key operations of QelPkiInterface: key objects, generated key pairs, key and
// certificate copies between tokens, certificate requests.
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "pki/CallerBuffer.h"
#include "pki/PkiErrors.h"
#include "pki/PublicKeyDer.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiSession.h"
#include "pki/SecretBuffer.h"
#include "pki/TokenKey.h"
#include "x509/OpenSslSupport.h"

using qel::mivera::EvpPkeyPtr;
using qel::x509::X509Ptr;

namespace {

// Flags of CopyEntryFrom and CopyAllFrom; a flag bit that is not one of these is ignored.
constexpr unsigned copyCertificates = 0x1;
constexpr unsigned copyPrivateKeys = 0x4;
constexpr unsigned copyCaCertificates = 0x10;
// End-entity entries 0 to 99 are copied; CA certificates run from caNumberBase up to
// caCertificateEnd, 256 numbers (0x10000 to 0x100FF).
constexpr int copyEntries = 100;
constexpr int caCertificateEnd = QelPkiInterface::caNumberBase + 0x100;

// Room for what tokens deliver.
constexpr int publicKeyRoom = 2048;
constexpr int certificateRoom = 8192;
constexpr int entryRoom = 5000;

// Records of a key parameter block.
constexpr std::uint16_t recordKeyType = 1;
// Record numbers that Mif looks up in the key parameter block of GenerateKeyPair.
constexpr std::uint16_t recordRsaBits = 2;
constexpr std::uint16_t recordEcCurve = 3;
// A longer curve name is cut to this many characters before OBJ_txt2nid sees it.
constexpr std::size_t maxCurveText = 32;

// length carries the int's size as the capacity; the result is the token's GetInfo result (0 on
// failure), and *value is left as it was when the token writes nothing.
int infoValue(QelPkiInterface& token, int type, int certNr, int* value) {
  int length = sizeof *value;
  return token.GetInfo(type, certNr, value, &length);
}

// The token's public key of certNr: what GetData delivers, or, when it delivers nothing,
// the key of the token's certificate. Null when that is not a key of the expected type.
EvpPkeyPtr tokenPublicKey(QelPkiInterface& token, int certNr, int expectedType) {
  std::vector<std::uint8_t> buffer(publicKeyRoom);
  int length = publicKeyRoom;
  int err = 0;
  EvpPkeyPtr key;
  // A decode failure on this path gives null without trying the certificate; the certificate is
  // read only when GetData fails or reports a length outside the buffer.
  if (token.GetData(QelPkiInterface::dataPublicKey, certNr, buffer.data(), &length, &err) != 0 && length > 0 &&
      length <= publicKeyRoom) {
    key = qel::pki::decodeTokenPublicKey(buffer.data(), length);
  } else {
    buffer.resize(certificateRoom);
    length = certificateRoom;
    if (token.GetCert(certNr, buffer.data(), &length) != 0 && length > 0 && length <= certificateRoom) {
      const unsigned char* p = buffer.data();
      const X509Ptr cert(d2i_X509(nullptr, &p, length));
      key.reset(cert ? X509_get_pubkey(cert.get()) : nullptr);
    }
  }
  // Clears the OpenSSL error queue left by failed decodes, so later error reporting does not pick
  // it up.
  ERR_clear_error();
  // A key of the wrong type counts as none, e.g. an EC key when EVP_PKEY_RSA was asked for.
  return key && EVP_PKEY_get_base_id(key.get()) == expectedType ? std::move(key) : nullptr;
}

// Reads entry from of type from source and writes it to target as entry to: the target's
// result, or nothing when the source delivers no such entry.
std::optional<int> copyEntry(QelPkiInterface& target, QelPkiSession& source, int type, int from, int to) {
  qel::pki::SecretBuffer buffer(entryRoom);
  int length = buffer.size();
  int err = 0;
  // A length of 0 is passed on to UpdateData; only a failed read or a length outside 0 to
  // entryRoom ends the copy. The source's err is not looked at.
  if (source.GetData(type, from, buffer.data(), &length, &err) == 0 || length < 0 || length > buffer.size()) {
    return std::nullopt;
  }
  return target.UpdateData(type, to, buffer.data(), length, &err);
}

// Copies entries first .. end - 1 until the source has no more or the target refuses one;
// the last result of the target (1 when nothing was written).
int copyRange(QelPkiInterface& target, QelPkiSession& source, int type, int first, int end) {
  // Stays 1 when the first entry is missing. Example: the source holds entries 0 to 2 and the
  // target accepts them; index 3 is missing, so the loop ends with the result of entry 2. A target
  // that returns 0 for entry 1 stops the loop there with 0.
  int result = 1;
  for (int index = first; index < end && result != 0; ++index) {
    const std::optional<int> copied = copyEntry(target, source, type, index, index);
    if (!copied) {
      break;
    }
    result = *copied;
  }
  return result;
}

std::string privateKeyDer(const EVP_PKEY* key) { return qel::x509::toDer<EVP_PKEY>(key, i2d_PrivateKey); }

}  // namespace

// The key object is cached for one certNr; asking for another certNr frees the cached one and
// builds anew.
EVP_PKEY* QelPkiInterface::GetSigningKey(int certNr) {
  if (signingKey_) {
    if (signingKeyCertNr_ == certNr) {
      return signingKey_.get();
    }
    FreeSigningKey();
  }
  // Recorded before the checks, so a failure still replaces the cached number.
  signingKeyCertNr_ = certNr;
  int type = keyTypeRsa;
  // A token that cannot tell the key type is taken to hold RSA.
  if (infoValue(*this, infoKeyType, certNr, &type) == 0) {
    type = keyTypeRsa;
  }
  int bits = 0;
  // An RSA key needs infoKeyBits to answer; the bit count itself is not used here.
  if (type == keyTypeRsa && infoValue(*this, infoKeyBits, certNr, &bits) == 0) {
    return nullptr;
  }
  if (type != keyTypeRsa && type != keyTypeEc) {
    return nullptr;
  }
  const EvpPkeyPtr publicKey = tokenPublicKey(*this, certNr, type == keyTypeRsa ? EVP_PKEY_RSA : EVP_PKEY_EC);
  if (!publicKey) {
    return nullptr;
  }
  // Created once and shared by every key object this interface makes, so one DetachKeyObjects cuts
  // them all off.
  if (!keyLink_) {
    keyLink_ = std::make_shared<qel::pki::TokenKeyLink>(this);
  }
  signingKey_.reset(qel::pki::makeTokenKey(publicKey.get(), keyLink_, certNr));
  return signingKey_.get();
}

void QelPkiInterface::FreeSigningKey() { signingKey_.reset(); }

void QelPkiInterface::DetachKeyObjects() {
  if (keyLink_) {
    keyLink_->detach();
  }
}

// A failed lock answers 1 and a null source 0. The private key is copied first, and the
// certificate only when that succeeded or was not asked for. A missing source entry counts as
// failure (0); with neither flag set the answer is 1.
int QelPkiInterface::CopyEntryFrom(unsigned flags, QelPkiSession* source, int sourceIndex, int targetIndex) {
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 1;
  }
  int result = 1;
  if (source == nullptr) {
    result = 0;
  } else {
    if ((flags & copyPrivateKeys) != 0) {
      result = copyEntry(*this, *source, dataPrivateKey, sourceIndex, targetIndex).value_or(0);
    }
    if (result != 0 && (flags & copyCertificates) != 0) {
      result = copyEntry(*this, *source, dataCertificate, sourceIndex, targetIndex).value_or(0);
    }
  }
  DropCardOsIfNotReady();
  return result;
}

// Each requested kind overwrites result, so a failure in one kind does not stop the next and only
// the last kind's result is returned. With flags 0x15, keys, certificates 0 to 99 and CA
// certificates are copied, and the CA copy decides.
int QelPkiInterface::CopyAllFrom(unsigned flags, QelPkiSession* source) {
  const InterfaceGuard lock(*this);
  if (!lock) {
    return 1;
  }
  int result = source != nullptr ? 1 : 0;
  if (source != nullptr) {
    if ((flags & copyPrivateKeys) != 0) {
      result = copyRange(*this, *source, dataPrivateKey, 0, copyEntries);
    }
    if ((flags & copyCertificates) != 0) {
      result = copyRange(*this, *source, dataCertificate, 0, copyEntries);
    }
    if ((flags & copyCaCertificates) != 0) {
      result = copyRange(*this, *source, dataCertificate, caNumberBase, caCertificateEnd);
    }
  }
  DropCardOsIfNotReady();
  return result;
}

// The request takes its subject from the certificate certIndex and its public key from keyIndex,
// and is signed with SHA-1 by the token key of keyIndex.
int QelPkiInterface::CreateCertRequest(const char* challenge, int keyIndex, int certIndex, std::uint8_t* buffer,
                                       int* length) {
  std::vector<std::uint8_t> data(publicKeyRoom);
  int dataLength = publicKeyRoom;
  int err = 0;
  if (GetData(dataPublicKey, keyIndex, data.data(), &dataLength, &err) == 0 || dataLength <= 0 ||
      dataLength > publicKeyRoom) {
    return 0;
  }
  const EvpPkeyPtr publicKey = qel::pki::decodeTokenPublicKey(data.data(), dataLength);
  // Reuses the buffer at certificate size, zero-filled.
  data.assign(certificateRoom, 0);
  dataLength = certificateRoom;
  if (GetCert(certIndex, data.data(), &dataLength) == 0 || dataLength <= 0 || dataLength > certificateRoom) {
    return 0;
  }
  const unsigned char* p = data.data();
  const X509Ptr cert(d2i_X509(nullptr, &p, dataLength));
  // A public key that did not decode or a certificate that did not parse ends here like a missing
  // signing key.
  EVP_PKEY* signingKey = cert && publicKey ? GetSigningKey(keyIndex) : nullptr;
  if (signingKey == nullptr) {
    ERR_clear_error();
    return 0;
  }
  qel::mivera::OpenSslPtr<X509_REQ> request(X509_REQ_new());
  // Each step runs only when the one before succeeded; the challenge, when given, is added as a
  // PKCS#9 challengePassword read up to its NUL (length -1).
  const bool signed_ =
      request && X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) == 1 &&
      X509_REQ_set_subject_name(request.get(), X509_get_subject_name(cert.get())) == 1 &&
      X509_REQ_set_pubkey(request.get(), publicKey.get()) == 1 &&
      (challenge == nullptr || X509_REQ_add1_attr_by_NID(request.get(), NID_pkcs9_challengePassword, MBSTRING_ASC,
                                                         reinterpret_cast<const unsigned char*>(challenge), -1) == 1) &&
      X509_REQ_sign(request.get(), signingKey, EVP_sha1()) > 0;
  // Dropped whatever the outcome, so the next GetSigningKey builds a fresh key object.
  FreeSigningKey();
  const std::string der = signed_ ? qel::x509::toDer<X509_REQ>(request.get(), i2d_X509_REQ) : std::string();
  ERR_clear_error();
  return qel::pki::copyToCaller(der, buffer, length);
}

// The old pair is freed first, so any failure leaves no generated key. *err stays errBadParameter
// unless generation succeeds; a null err is allowed.
int QelPkiInterface::GenerateKeyPair(const std::uint8_t* block, int blockLength, int* err) {
  FreeGeneratedKey();
  int ignored = 0;
  if (err == nullptr) {
    err = &ignored;
  }
  *err = qel::pki::errBadParameter;
  if (block == nullptr || blockLength <= 0) {
    return 0;
  }
  const Mif parameters(block, static_cast<std::uint32_t>(blockLength));
  std::int32_t type = 0;
  if (!parameters.TryGetInt(recordKeyType, &type)) {
    return 0;
  }
  if (type == keyTypeRsa) {
    std::int32_t bits = 0;
    if (!parameters.TryGetInt(recordRsaBits, &bits) || GenerateRsaKeyPair(bits) == 0) {
      return 0;
    }
  } else if (type == keyTypeEc) {
    std::string curve;
    // A missing curve record leaves the name empty, which OBJ_txt2nid rejects and the error below
    // logs.
    parameters.TryGetStr(recordEcCurve, curve);
    curve.resize(std::min(curve.size(), maxCurveText));
    const int nid = OBJ_txt2nid(curve.c_str());
    if (nid == NID_undef) {
      ERR_clear_error();
      Log(LogLevel::error, "KeyGenerate: EC group oid not found: '%s'", curve.c_str());
      return 0;
    }
    // The group is built only to check that the curve is usable; generation below works from the
    // curve's short name.
    const qel::mivera::OpenSslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
    if (!group) {
      ERR_clear_error();
      Log(LogLevel::error, "KeyGenerate: EC curve not found: '%s'", curve.c_str());
      return 0;
    }
    // A named curve: the key's parameters are written as the curve's OID.
    generatedEcKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(nid)));
    if (!generatedEcKey_) {
      ERR_clear_error();
      Log(LogLevel::error, "KeyGenerate: EC key generation failed.");
      return 0;
    }
  } else {
    return 0;
  }
  *err = 0;
  return 1;
}

// A bit count of 0 or less generates nothing and fails with the same log line as a failed
// generation.
int QelPkiInterface::GenerateRsaKeyPair(int bits) {
  FreeGeneratedKey();
  if (bits > 0) {
    generatedRsaKey_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  }
  if (!generatedRsaKey_) {
    ERR_clear_error();
    Log(LogLevel::error, "KeyGenerate: RSA key generation failed.");
    return 0;
  }
  return 1;
}

void QelPkiInterface::FreeGeneratedKey() {
  generatedRsaKey_.reset();
  generatedEcKey_.reset();
}

// At most one of the two keys is held, since every setter frees both first. The public key is
// written in the dataPublicKey formats: RSA as PKCS#1, EC as SubjectPublicKeyInfo. Any other type
// leaves der empty.
int QelPkiInterface::GetGeneratedKeyData(int type, int /*index*/, std::uint8_t* buffer, int* length) {
  std::string der;
  if (type == dataGeneratedPublicKey) {
    der = generatedRsaKey_ ? qel::x509::toDer<EVP_PKEY>(generatedRsaKey_.get(), i2d_PublicKey)
                           : qel::x509::toDer<EVP_PKEY>(generatedEcKey_.get(), i2d_PUBKEY);
  } else if (type == dataGeneratedPrivateKey) {
    der = privateKeyDer(generatedRsaKey_ ? generatedRsaKey_.get() : generatedEcKey_.get());
  }
  const int result = qel::pki::copyToCaller(der, buffer, length);
  // The text may hold a private key, so it is wiped once copied.
  qel::pki::wipe(der);
  return result;
}

void QelPkiInterface::KeepGeneratedKey(EVP_PKEY* key) {
  FreeGeneratedKey();
  // The interface takes its own reference, so the caller keeps and frees its own; if that
  // reference cannot be taken, no key is kept.
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) {
    return;
  }
  // Any key that is not RSA goes to the EC slot.
  EvpPkeyPtr& held = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? generatedRsaKey_ : generatedEcKey_;
  held.reset(key);
}

int QelPkiInterface::SetGeneratedKeyData(int type, int /*index*/, const std::uint8_t* der, int length) {
  FreeGeneratedKey();
  // Only dataGeneratedPrivateKey is accepted; any other type, or DER that does not decode, returns
  // 0 and leaves no generated key held.
  EvpPkeyPtr key = type == dataGeneratedPrivateKey ? qel::pki::decodeTokenPrivateKey(der, length) : nullptr;
  if (!key) {
    return 0;
  }
  EvpPkeyPtr& held = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? generatedRsaKey_ : generatedEcKey_;
  held.reset(key.release());
  return 1;
}
