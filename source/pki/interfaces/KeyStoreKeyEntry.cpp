/*
 * Builds, stores and opens one private-key entry of the key store. setKey or readFrom fill the
 * entry once: setKey enciphers a DER key under fresh KeyStoreProtection parameters, and readFrom
 * takes a key block's records as they are. writeTo puts the same records back without enciphering
 * again. decipher checks the MAC over the enciphered bytes before it deciphers, and both open
 * paths build on it: open decodes the DER again, while openForOperation hands an RSA key's DER to
 * RsaKeyForOperation together with the entry's blinding state.
 */
#include "pki/interfaces/KeyStoreKeyEntry.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>

#include "asn1/Mif.h"
#include "pki/PkiErrors.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/KeyStoreRecords.h"
#include "pki/interfaces/ProtectedKey.h"

namespace qel::pki {
namespace {

// The DER as a private key of the type; null when it is not one.
mivera::EvpPkeyPtr decodeKey(int type, const std::uint8_t* der, std::size_t length) {
  // Only the entry's two key types map to an OpenSSL type. Any other type gives 0, and with it a
  // null key without the decoder being called.
  const int evpType = type == KeyStoreKeyEntry::rsa ? EVP_PKEY_RSA : type == KeyStoreKeyEntry::ec ? EVP_PKEY_EC : 0;
  const unsigned char* p = der;
  // d2i_PrivateKey takes the length as a long, so a length above LONG_MAX also gives null instead
  // of a cut-down count.
  mivera::EvpPkeyPtr key(
      evpType != 0 && length <= LONG_MAX ? d2i_PrivateKey(evpType, nullptr, &p, static_cast<long>(length)) : nullptr);
  // A failed decode leaves entries in OpenSSL's error queue. They are cleared so that later
  // OpenSSL calls on this thread are not judged by them.
  ERR_clear_error();
  return key;
}

}  // namespace

bool KeyStoreKeyEntry::setKey(int type, int bits, const std::uint8_t* der, std::size_t length, const char* pin) {
  if (der == nullptr || length == 0 || length > maxKeyLength) {
    return false;
  }
  // The key object is used only to prove that the DER decodes as the given type and to compute the
  // key id. The DER itself is what gets enciphered.
  const mivera::EvpPkeyPtr key = decodeKey(type, der, length);
  std::optional<KeyStoreProtection> protection = KeyStoreProtection::fresh();
  // When decoding or the random salt failed, sealing is skipped and sealed stays empty, so the one
  // check below covers decode, salt and seal failures.
  std::optional<KeyStoreProtection::Sealed> sealed =
      key && protection ? protection->seal(pin, der, length) : std::nullopt;
  // The id comes from the key's public part. An all-zero id counts as failure, so no entry is kept
  // without an id to tie its certificates and requests to.
  const KeyStoreKeyId id = KeyStoreKeyId::ofKey(key.get());
  if (!sealed || id.isNone()) {
    return false;
  }
  // The members change only after every step has succeeded, so a failed call leaves the entry as
  // it was.
  type_ = type;
  bits_ = bits;
  protection_ = protection;
  // The enciphered bytes are copied out of the SecretBuffer into the plain vector that writeTo
  // stores as the key block's record.
  enciphered_.assign(sealed->enciphered->data(), sealed->enciphered->data() + sealed->enciphered->size());
  mac_ = std::move(sealed->mac);
  keyId_ = id;
  return true;
}

bool KeyStoreKeyEntry::readFrom(const std::uint8_t* block, std::size_t length) {
  using namespace keystore;
  // Mif takes a 32-bit length, so a longer block is refused before the cast.
  if (block == nullptr || length > Mif::maxValueLength) {
    return false;
  }
  const Mif records(block, static_cast<std::uint32_t>(length));
  std::vector<std::uint8_t> mac;
  // The protection's readFrom also refuses a salt of the wrong size, a MAC longer than maxMacSize
  // and a count above maxIterations. The cipher id is checked only later, by decipher.
  std::optional<KeyStoreProtection> protection = KeyStoreProtection::readFrom(records, &mac);
  std::int32_t type = 0;
  std::int32_t bits = 0;
  const std::uint8_t* enciphered = nullptr;
  const std::uint8_t* id = nullptr;
  int encipheredLength = 0;
  int idLength = 0;
  // An id record longer than KeyStoreKeyId::size is refused. A shorter one is kept, zero-padded by
  // the KeyStoreKeyId constructor.
  if (!protection || !records.TryGetBinPtr(keyBlockEnciphered, &enciphered, &encipheredLength) ||
      !records.TryGetBinPtr(keyBlockId, &id, &idLength) || idLength > static_cast<int>(KeyStoreKeyId::size) ||
      !records.TryGetInt(keyBlockType, &type) || !records.TryGetInt(keyBlockBits, &bits)) {
    return false;
  }
  // As in setKey, nothing is assigned until every record has been found.
  protection_ = protection;
  mac_ = std::move(mac);
  enciphered_.assign(enciphered, enciphered + encipheredLength);
  keyId_ = KeyStoreKeyId(id, static_cast<std::size_t>(idLength));
  type_ = type;
  bits_ = bits;
  return true;
}

bool KeyStoreKeyEntry::writeTo(Mif& block) const {
  using namespace keystore;
  // The records are written in this order: cipher, iterations, salt (from writeTo), then MAC,
  // enciphered key, type, bits and id. An entry that was never filled writes nothing and answers
  // false. The && chain stops at the first record that cannot be added, and the records added
  // before it stay in block.
  return protection_ && protection_->writeTo(block) &&
         block.AddRecord(KeyStoreProtection::recordMac, mac_.data(), static_cast<std::uint32_t>(mac_.size())) &&
         block.AddRecord(keyBlockEnciphered, enciphered_.data(), static_cast<std::uint32_t>(enciphered_.size())) &&
         block.AddInt(keyBlockType, type_) && block.AddInt(keyBlockBits, bits_) &&
         block.AddRecord(keyBlockId, keyId_.bytes().data(), static_cast<std::uint32_t>(keyId_.bytes().size()));
}

std::unique_ptr<SecretBuffer> KeyStoreKeyEntry::decipher(const char* pin, int* err) const {
  // An entry that was never filled, or one with a cipher id other than 1, gives null without
  // touching *err.
  if (!protection_ || !protection_->hasKnownCipher()) {
    return nullptr;
  }
  // The whole MAC is compared here.
  if (!protection_->macMatches(pin, enciphered_.data(), enciphered_.size(), mac_, mac_.size())) {
    setErr(err, errWrongPin);
    return nullptr;
  }
  // Deciphering (encrypt false) runs only after the MAC matched, so a wrong PIN shows as
  // errWrongPin rather than as a padding failure.
  return protection_->CryptStorePayload(pin, false, enciphered_.data(), enciphered_.size());
}

bool KeyStoreKeyEntry::openForOperation(const char* pin, int* err, mivera::EvpPkeyPtr* key) const {
  // Only RSA keys take the blinding path; an EC key is opened just as open does.
  if (type_ != rsa) {
    return open(pin, err, key);
  }
  const std::unique_ptr<SecretBuffer> der = decipher(pin, err);
  if (!der) {
    return false;
  }
  // blinding_ is mutable, which lets this const method pass it on. *key takes ownership of the
  // object that RsaKeyForOperation returns.
  key->reset(RsaKeyForOperation(der->data(), der->size(), blinding_));
  return true;
}

bool KeyStoreKeyEntry::open(const char* pin, int* err, mivera::EvpPkeyPtr* key) const {
  const std::unique_ptr<SecretBuffer> der = decipher(pin, err);
  if (!der) {
    return false;
  }
  // With key null, open only proves the PIN: the MAC must match and the payload must decipher.
  if (key != nullptr) {
    *key = decodeKey(type_, der->data(), static_cast<std::size_t>(der->size()));
  }
  return true;
}

}  // namespace qel::pki
