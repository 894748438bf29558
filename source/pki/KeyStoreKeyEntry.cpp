/*
 * Holds one private key in enciphered form, together with the parameters and MAC needed to open it
 * with a PIN. setKey fills the entry from plain DER, and readFrom and writeTo move it to and from
 * a record block. decipher checks the PIN against the MAC before giving back the DER, and open
 * goes on to decode that DER into an OpenSSL key.
 */
#include "pki/KeyStoreKeyEntry.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include "asn1/Mif.h"
#include "pki/KeyStoreRecords.h"
#include "pki/PkiErrors.h"
#include "pki/SecretBuffer.h"

namespace qel::pki {
namespace {

constexpr std::size_t maxMacLength = 64;

// The DER as a private key of the type; null when it is not one.
mivera::EvpPkeyPtr decodeKey(int type, const std::uint8_t* der, std::size_t length) {
  // Only the rsa and ec types map to an OpenSSL key type. Any other type gives 0, and no parse is
  // attempted.
  const int evpType = type == KeyStoreKeyEntry::rsa ? EVP_PKEY_RSA : type == KeyStoreKeyEntry::ec ? EVP_PKEY_EC : 0;
  const unsigned char* p = der;
  mivera::EvpPkeyPtr key(
      evpType != 0 && length <= LONG_MAX ? d2i_PrivateKey(evpType, nullptr, &p, static_cast<long>(length)) : nullptr);
  // d2i_PrivateKey leaves entries on OpenSSL's error queue when it fails. Clearing them keeps a
  // failed trial decode from showing up in later error reports.
  ERR_clear_error();
  return key;
}

}  // namespace

bool KeyStoreKeyEntry::setKey(int type, int bits, const std::uint8_t* der, std::size_t length, const char* pin) {
  if (der == nullptr || length == 0 || length > maxKeyLength) {
    return false;
  }
  // The DER is decoded before it is sealed, so only bytes that really parse as a key of the stated
  // type are ever stored.
  const mivera::EvpPkeyPtr key = decodeKey(type, der, length);
  std::optional<KeyStoreProtection> protection = KeyStoreProtection::fresh();
  if (!key || !protection) {
    return false;
  }
  const std::unique_ptr<SecretBuffer> enciphered = protection->CryptStorePayload(pin, true, der, length);
  if (!enciphered) {
    return false;
  }
  std::vector<std::uint8_t> mac =
      protection->ComputeStoreMac(pin, enciphered->data(), static_cast<std::size_t>(enciphered->size()));
  // The key identifier is taken from the decoded key, so it matches the stored key whatever the
  // PIN.
  const KeyStoreKeyId id = KeyStoreKeyId::ofKey(key.get());
  if (mac.empty() || id.isNone()) {
    return false;
  }
  // The members are assigned only after every step has succeeded, so a failed setKey leaves the
  // previous entry untouched.
  type_ = type;
  bits_ = bits;
  protection_ = protection;
  enciphered_.assign(enciphered->data(), enciphered->data() + enciphered->size());
  mac_ = std::move(mac);
  keyId_ = id;
  return true;
}

bool KeyStoreKeyEntry::readFrom(const std::uint8_t* block, std::size_t length) {
  using namespace keystore;
  // The length must fit Mif's 32-bit length before the narrowing cast below.
  if (block == nullptr || length > Mif::maxValueLength) {
    return false;
  }
  const Mif records(block, static_cast<std::uint32_t>(length));
  std::int32_t cipherId = 0;
  std::int32_t iterations = 0;
  std::int32_t type = 0;
  std::int32_t bits = 0;
  const std::uint8_t* salt = nullptr;
  const std::uint8_t* mac = nullptr;
  const std::uint8_t* enciphered = nullptr;
  const std::uint8_t* id = nullptr;
  int saltLength = 0;
  int macLength = 0;
  int encipheredLength = 0;
  int idLength = 0;
  // The salt must have exactly saltSize bytes, the MAC at most maxMacLength, and the identifier at
  // most KeyStoreKeyId::size. A block missing any record is rejected as a whole, and nothing is
  // changed.
  if (!records.TryGetInt(keyBlockCipher, &cipherId) || !records.TryGetInt(keyBlockIterations, &iterations) ||
      !records.TryGetBinPtr(keyBlockSalt, &salt, &saltLength) ||
      saltLength != static_cast<int>(KeyStoreProtection::saltSize) ||
      !records.TryGetBinPtr(keyBlockMac, &mac, &macLength) || macLength > static_cast<int>(maxMacLength) ||
      !records.TryGetBinPtr(keyBlockEnciphered, &enciphered, &encipheredLength) ||
      !records.TryGetBinPtr(keyBlockId, &id, &idLength) || idLength > static_cast<int>(KeyStoreKeyId::size) ||
      !records.TryGetInt(keyBlockType, &type) || !records.TryGetInt(keyBlockBits, &bits)) {
    return false;
  }
  KeyStoreProtection::Salt saltBytes{};
  std::copy_n(salt, saltBytes.size(), saltBytes.begin());
  protection_.emplace(cipherId, iterations, saltBytes);
  mac_.assign(mac, mac + macLength);
  enciphered_.assign(enciphered, enciphered + encipheredLength);
  keyId_ = KeyStoreKeyId(id, static_cast<std::size_t>(idLength));
  type_ = type;
  bits_ = bits;
  return true;
}

bool KeyStoreKeyEntry::writeTo(Mif& block) const {
  using namespace keystore;
  return protection_ && block.AddInt(keyBlockCipher, protection_->cipherId()) &&
         block.AddInt(keyBlockIterations, protection_->iterations()) &&
         block.AddRecord(keyBlockSalt, protection_->salt().data(),
                         static_cast<std::uint32_t>(protection_->salt().size())) &&
         block.AddRecord(keyBlockMac, mac_.data(), static_cast<std::uint32_t>(mac_.size())) &&
         block.AddRecord(keyBlockEnciphered, enciphered_.data(), static_cast<std::uint32_t>(enciphered_.size())) &&
         block.AddInt(keyBlockType, type_) && block.AddInt(keyBlockBits, bits_) &&
         block.AddRecord(keyBlockId, keyId_.bytes().data(), static_cast<std::uint32_t>(keyId_.bytes().size()));
}

std::unique_ptr<SecretBuffer> KeyStoreKeyEntry::decipher(const char* pin, int* err) const {
  // An entry with no protection, or an unknown cipher, returns null without touching err.
  if (!protection_ || !protection_->hasKnownCipher()) {
    return nullptr;
  }
  const std::vector<std::uint8_t> mac = protection_->ComputeStoreMac(pin, enciphered_.data(), enciphered_.size());
  // A PIN is judged wrong when the recomputed MAC differs in length or content. Only this case
  // sets errWrongPin.
  if (mac.size() != mac_.size() || CRYPTO_memcmp(mac.data(), mac_.data(), mac.size()) != 0) {
    if (err != nullptr) {
      *err = errWrongPin;
    }
    return nullptr;
  }
  return protection_->CryptStorePayload(pin, false, enciphered_.data(), enciphered_.size());
}

bool KeyStoreKeyEntry::open(const char* pin, int* err, mivera::EvpPkeyPtr* key) const {
  const std::unique_ptr<SecretBuffer> der = decipher(pin, err);
  if (!der) {
    return false;
  }
  // With a null key output, open only checks the PIN by deciphering, and the deciphered DER is
  // wiped when it goes out of scope.
  if (key != nullptr) {
    *key = decodeKey(type_, der->data(), static_cast<std::size_t>(der->size()));
  }
  return true;
}

}  // namespace qel::pki
