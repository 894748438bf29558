/*
 * Seals a payload into a self-describing record file and opens it again. seal enciphers the
 * payload under a fresh protection (cipher, iterations, salt) derived from the PIN, MACs the
 * ciphertext, and writes these parameters beside it. open reads the records back, rebuilds the
 * same protection from them, and checks the MAC before deciphering. A wrong PIN therefore shows as
 * a MAC mismatch, not as garbage output.
 */
#include "pki/KeyStoreFile.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

#include "asn1/Mif.h"
#include "pki/KeyStoreProtection.h"
#include "pki/SecretBuffer.h"

namespace qel::pki {

std::optional<std::vector<std::uint8_t>> KeyStoreFile::seal(const std::uint8_t* payload, std::size_t length,
                                                            const char* pin) {
  // Each seal gets a new protection, so two seals of the same payload under the same PIN give
  // different files.
  const std::optional<KeyStoreProtection> protection = KeyStoreProtection::fresh();
  if (!protection) {
    return std::nullopt;
  }
  const std::unique_ptr<SecretBuffer> enciphered = protection->CryptStorePayload(pin, true, payload, length);
  if (!enciphered) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> mac =
      protection->ComputeStoreMac(pin, enciphered->data(), static_cast<std::size_t>(enciphered->size()));
  Mif file;
  // Every record must fit, or nothing is written: a file without its payload cannot be read.
  const bool built =
      !mac.empty() && file.AddInt(recordFormat, formatNumber) && file.AddInt(recordCipher, protection->cipherId()) &&
      file.AddInt(recordIterations, protection->iterations()) &&
      file.AddRecord(recordSalt, protection->salt().data(), static_cast<std::uint32_t>(protection->salt().size())) &&
      file.AddRecord(recordPayload, enciphered->data(), static_cast<std::uint32_t>(enciphered->size())) &&
      file.AddRecord(recordMac, mac.data(), static_cast<std::uint32_t>(mac.size()));
  if (!built) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(file.Data(), file.Data() + file.Length());
}

KeyStoreFile::Status KeyStoreFile::open(const std::uint8_t* image, std::size_t length, const char* pin,
                                        std::unique_ptr<SecretBuffer>* payload) {
  // The output is cleared first, so every return other than ok leaves no payload behind.
  payload->reset();
  if (image == nullptr || length > UINT32_MAX) {
    return Status::missingRecord;
  }
  const Mif file(image, static_cast<std::uint32_t>(length));
  std::int32_t format = 0;
  std::int32_t cipherId = 0;
  std::int32_t iterations = 0;
  const std::uint8_t* salt = nullptr;
  const std::uint8_t* mac = nullptr;
  const std::uint8_t* enciphered = nullptr;
  int saltLength = 0;
  int macLength = 0;
  int encipheredLength = 0;
  // The salt must have exactly KeyStoreProtection::saltSize bytes. This is what makes the
  // fixed-size copy below stay within the record.
  if (!file.TryGetInt(recordFormat, &format) || !file.TryGetInt(recordCipher, &cipherId) ||
      !file.TryGetInt(recordIterations, &iterations) || !file.TryGetBinPtr(recordSalt, &salt, &saltLength) ||
      saltLength != static_cast<int>(KeyStoreProtection::saltSize) || !file.TryGetBinPtr(recordMac, &mac, &macLength) ||
      macLength > static_cast<int>(maxMacSize) || !file.TryGetBinPtr(recordPayload, &enciphered, &encipheredLength)) {
    return Status::missingRecord;
  }
  KeyStoreProtection::Salt saltBytes{};
  std::copy_n(salt, saltBytes.size(), saltBytes.begin());
  const KeyStoreProtection protection(cipherId, iterations, saltBytes);
  // The cipher is checked before the PIN, so a file with an unknown cipher reports invalidCipher
  // even when no PIN is given.
  if (!protection.hasKnownCipher()) {
    return Status::invalidCipher;
  }
  if (pin == nullptr) {
    return Status::noPin;
  }
  const std::vector<std::uint8_t> computed =
      protection.ComputeStoreMac(pin, enciphered, static_cast<std::size_t>(encipheredLength));
  // The recomputed MAC must have the stored length and at least comparedMacBytes bytes. Only those
  // first bytes are compared, and CRYPTO_memcmp takes the same time wherever they differ.
  if (computed.size() != static_cast<std::size_t>(macLength) || computed.size() < comparedMacBytes ||
      CRYPTO_memcmp(computed.data(), mac, comparedMacBytes) != 0) {
    return Status::wrongPin;
  }
  *payload = protection.CryptStorePayload(pin, false, enciphered, static_cast<std::size_t>(encipheredLength));
  return *payload ? Status::ok : Status::undecipherable;
}

}  // namespace qel::pki
