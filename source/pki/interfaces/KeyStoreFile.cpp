/*
 * Writes and reads the key store's file, a Mif of the format number, the protection's parameters,
 * the enciphered payload and its MAC. seal builds the file with protection made by
 * KeyStoreProtection::fresh; open checks the iteration count and the records, then the PIN against
 * the MAC, and only then deciphers.
 */
#include "pki/interfaces/KeyStoreFile.h"

#include <cstdint>

#include "asn1/Mif.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/KeyStoreProtection.h"

namespace qel::pki {

std::optional<std::vector<std::uint8_t>> KeyStoreFile::seal(const std::uint8_t* payload, std::size_t length,
                                                            const char* pin) {
  const std::optional<KeyStoreProtection> protection = KeyStoreProtection::fresh();
  const std::optional<KeyStoreProtection::Sealed> sealed =
      protection ? protection->seal(pin, payload, length) : std::nullopt;
  // Making the protection or sealing may fail; either gives nullopt.
  if (!sealed) {
    return std::nullopt;
  }
  Mif file;
  // Every record must fit, or nothing is written: a file without its payload cannot be read.
  const bool built =
      file.AddInt(recordFormat, formatNumber) && protection->writeTo(file) &&
      file.AddRecord(recordPayload, sealed->enciphered->data(), static_cast<std::uint32_t>(sealed->enciphered->size())) &&
      file.AddRecord(KeyStoreProtection::recordMac, sealed->mac.data(), static_cast<std::uint32_t>(sealed->mac.size()));
  if (!built) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(file.Data(), file.Data() + file.Length());
}

KeyStoreFile::Status KeyStoreFile::open(const std::uint8_t* image, std::size_t length, const char* pin,
                                        std::unique_ptr<SecretBuffer>* payload, std::int32_t* iterations) {
  // Cleared first, so every status but ok leaves the caller with no payload.
  payload->reset();
  if (image == nullptr || length > UINT32_MAX) {
    return Status::missingRecord;
  }
  const Mif file(image, static_cast<std::uint32_t>(length));
  std::int32_t count = 0;
  // The count is reported before the limit check, so a caller also learns it for a file refused as
  // tooManyIterations, and the check comes before any work with the PIN.
  if (file.TryGetInt(KeyStoreProtection::recordIterations, &count)) {
    if (iterations != nullptr) {
      *iterations = count;
    }
    if (count > KeyStoreProtection::maxIterations) {
      return Status::tooManyIterations;
    }
  }
  std::int32_t format = 0;
  std::vector<std::uint8_t> mac;
  const std::optional<KeyStoreProtection> protection = KeyStoreProtection::readFrom(file, &mac);
  const std::uint8_t* enciphered = nullptr;
  int encipheredLength = 0;
  // A missing format, protection or payload record gives missingRecord, as does a null image or
  // one too large for a Mif.
  if (!file.TryGetInt(recordFormat, &format) || !protection ||
      !file.TryGetBinPtr(recordPayload, &enciphered, &encipheredLength)) {
    return Status::missingRecord;
  }
  if (!protection->hasKnownCipher()) {
    return Status::invalidCipher;
  }
  if (pin == nullptr) {
    return Status::noPin;
  }
  const auto size = static_cast<std::size_t>(encipheredLength);
  // The MAC tells a wrong PIN apart before anything is deciphered; a failure of the deciphering
  // itself gives undecipherable instead.
  if (!protection->macMatches(pin, enciphered, size, mac, comparedMacBytes)) {
    return Status::wrongPin;
  }
  *payload = protection->CryptStorePayload(pin, false, enciphered, size);
  return *payload ? Status::ok : Status::undecipherable;
}

}  // namespace qel::pki
