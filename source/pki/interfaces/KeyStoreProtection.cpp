/*
 * Derives keys from a PIN with the PKCS#12 key generator. It uses them to encipher key-store data
 * with AES-128-CBC and to MAC the enciphered bytes with HMAC-SHA-256. A parameter set comes from
 * fresh (random salt) or from a record chain (readFrom), and writeTo writes it back. seal
 * enciphers first and then MACs the ciphertext; a reader calls macMatches before CryptStorePayload
 * deciphers. Sealing or opening one item therefore runs the full-count derivation three times:
 * key, IV and MAC material.
 */
#include "pki/interfaces/KeyStoreProtection.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "asn1/Mif.h"
#include "mivera/HMAC.h"
#include "pki/SecretBuffer.h"
#include "x509/OpenSslSupport.h"

namespace qel::pki {
namespace {

// The PKCS#12 ID bytes that select which key the generator derives from the same PIN, salt and
// count.
constexpr int idCipherKey = 1;
constexpr int idIv = 2;
constexpr int idMacKey = 3;
constexpr std::size_t cipherKeySize = 16;
constexpr std::size_t ivSize = 16;
constexpr std::size_t macMaterialSize = 64;
constexpr std::size_t macKeySize = 20;  // of the derived material, what keys the HMAC
constexpr int hmacSha256 = 5;           // the crypto wrapper's number of SHA-256

}  // namespace

KeyStoreProtection::KeyStoreProtection(std::int32_t cipherId, std::int32_t iterations, const Salt& salt)
    : cipherId_(cipherId), iterations_(iterations), salt_(salt) {}

std::optional<KeyStoreProtection> KeyStoreProtection::fresh() {
  Salt salt{};
  // A failed random generator gives no parameter set at all, so nothing is sealed under an
  // unfilled salt.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return KeyStoreProtection(cipherAes128Sha256, defaultIterations, salt);
}

std::optional<KeyStoreProtection> KeyStoreProtection::readFrom(const Mif& records, std::vector<std::uint8_t>* mac) {
  std::int32_t cipherId = 0;
  std::int32_t iterations = 0;
  const std::uint8_t* salt = nullptr;
  const std::uint8_t* stored = nullptr;
  int saltLength = 0;
  int macLength = 0;
  // The cipher id is not checked here; derive asks hasKnownCipher each time it runs. Any missing
  // record or value out of range returns none before anything is copied.
  if (!records.TryGetInt(recordCipher, &cipherId) || !records.TryGetInt(recordIterations, &iterations) ||
      iterations > maxIterations || !records.TryGetBinPtr(recordSalt, &salt, &saltLength) ||
      saltLength != static_cast<int>(saltSize) || !records.TryGetBinPtr(recordMac, &stored, &macLength) ||
      macLength > static_cast<int>(maxMacSize)) {
    return std::nullopt;
  }
  Salt saltBytes{};
  // saltLength was found equal to saltSize above, so copying saltSize bytes stays inside the
  // record.
  std::copy_n(salt, saltBytes.size(), saltBytes.begin());
  // The MAC is kept at its stored length, at most maxMacSize. macMatches later requires the
  // computed MAC to have this same length.
  mac->assign(stored, stored + macLength);
  return KeyStoreProtection(cipherId, iterations, saltBytes);
}

bool KeyStoreProtection::writeTo(Mif& records) const {
  // Only the parameter set is written here. The caller adds the MAC record, since that MAC belongs
  // to the data sealed under these parameters.
  return records.AddInt(recordCipher, cipherId_) && records.AddInt(recordIterations, iterations_) &&
         records.AddRecord(recordSalt, salt_.data(), static_cast<std::uint32_t>(salt_.size()));
}

bool KeyStoreProtection::derive(const char* pin, int id, std::uint8_t* out, std::size_t length) const {
  // strlen runs only on a non-null PIN. A null PIN then fails just like any other derivation
  // failure.
  const std::size_t pinLength = pin != nullptr ? std::strlen(pin) : 0;
  // pinLength + 1 must fit in an int, hence the bound. For an unknown cipher id nothing is
  // derived, so every cipher and MAC operation fails.
  if (pin == nullptr || pinLength >= INT_MAX || !hasKnownCipher()) {
    return false;
  }
  // The PIN's own NUL is part of the password.
  const int ok =
      PKCS12_key_gen_asc(pin, static_cast<int>(pinLength) + 1, const_cast<std::uint8_t*>(salt_.data()),
                         static_cast<int>(salt_.size()), id, iterations_, static_cast<int>(length), out, EVP_sha256());
  // The queue is cleared whether or not the derivation worked, so none of its entries reach later
  // OpenSSL callers.
  ERR_clear_error();
  return ok == 1;
}

bool KeyStoreProtection::InitStoreCipher(const char* pin, std::uint8_t* key, std::uint8_t* iv) const {
  // The key is derived before the IV. The && skips the second full-count derivation when the first
  // one fails.
  return derive(pin, idCipherKey, key, cipherKeySize) && derive(pin, idIv, iv, ivSize);
}

std::unique_ptr<SecretBuffer> KeyStoreProtection::CryptStorePayload(const char* pin, bool encrypt,
                                                                    const std::uint8_t* in, std::size_t length) const {
  // key and iv are SecretBuffers scoped to this call, so the derived bytes go away with them on
  // every return, the early one included.
  SecretBuffer key(cipherKeySize);
  SecretBuffer iv(ivSize);
  if (!InitStoreCipher(pin, key.data(), iv.data())) {
    return nullptr;
  }
  // The whole input goes through one runCipher call. Its none becomes null, and a result is moved
  // into the SecretBuffer handed to the caller.
  std::optional<std::vector<std::uint8_t>> out =
      qel::x509::runCipher(EVP_aes_128_cbc(), encrypt, key.data(), iv.data(), in, length);
  return out ? std::make_unique<SecretBuffer>(std::move(*out)) : nullptr;
}

std::vector<std::uint8_t> KeyStoreProtection::ComputeStoreMac(const char* pin, const std::uint8_t* data,
                                                              std::size_t length) const {
  // All 64 derived bytes are held in a SecretBuffer, though only the first macKeySize of them key
  // the HMAC.
  SecretBuffer material(macMaterialSize);
  if (!derive(pin, idMacKey, material.data(), macMaterialSize)) {
    return {};
  }
  // The HMAC wrapper reports failure by throwing. Any std::exception becomes an empty MAC, which
  // every caller here treats as failure.
  try {
    qel::mivera::HMAC hmac(hmacSha256, material.data(), macKeySize);
    hmac.update(data, length);
    // The MAC takes its size from the HMAC, 32 bytes for SHA-256, which equals macSize.
    std::vector<std::uint8_t> mac(static_cast<std::size_t>(hmac.size()));
    hmac.final(mac.data());
    return mac;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<KeyStoreProtection::Sealed> KeyStoreProtection::seal(const char* pin, const std::uint8_t* data,
                                                                  std::size_t length) const {
  Sealed sealed;
  sealed.enciphered = CryptStorePayload(pin, true, data, length);
  if (!sealed.enciphered) {
    return std::nullopt;
  }
  // The MAC covers the enciphered bytes, not the clear data, so a reader can test the PIN before
  // it deciphers anything.
  sealed.mac = ComputeStoreMac(pin, sealed.enciphered->data(), static_cast<std::size_t>(sealed.enciphered->size()));
  // An empty MAC means the derivation or the HMAC failed. The enciphered buffer is then dropped
  // along with sealed.
  if (sealed.mac.empty()) {
    return std::nullopt;
  }
  return sealed;
}

bool KeyStoreProtection::macMatches(const char* pin, const std::uint8_t* data, std::size_t length,
                                    const std::vector<std::uint8_t>& stored, std::size_t compared) const {
  const std::vector<std::uint8_t> mac = ComputeStoreMac(pin, data, length);
  // A computed MAC is needed, its length must equal the stored one, and compared must lie within
  // it. Example: with 32 stored bytes and compared 20, only bytes 0 to 19 go to CRYPTO_memcmp, so
  // the last 12 bytes may differ.
  return !mac.empty() && mac.size() == stored.size() && compared <= mac.size() &&
         CRYPTO_memcmp(mac.data(), stored.data(), compared) == 0;
}

}  // namespace qel::pki
