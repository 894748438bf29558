// The key-store file: one Mif record chain, written without end marker, in this order:
//
//   1 format number (int, 1)   2 cipher id (int, 1)   5 iteration count (int, 2048)
//   4 salt (32 bytes, fresh for every write)   11 the enciphered payload
//   3 the MAC over the enciphered payload (32 bytes)
//
// under the protection of KeyStoreProtection. The payload is itself a record chain (key
// blocks, certificates, requests) that the interface reads and writes; here it is bytes.
//
// What stored files rely on: the format number is not checked, and of the MAC only the first
// 20 bytes are compared (in constant time), next to the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::pki {

class SecretBuffer;

class KeyStoreFile {
 public:
  // Records 2 to 5 are KeyStoreProtection's.
  static constexpr std::uint16_t recordFormat = 1;
  static constexpr std::uint16_t recordPayload = 11;
  static constexpr std::int32_t formatNumber = 1;
  // Of the stored MAC only this many bytes are compared.
  static constexpr std::size_t comparedMacBytes = 20;

  enum class Status {
    ok,
    missingRecord,      // a record is missing or has the wrong size (a short salt too)
    tooManyIterations,  // the iteration count is above KeyStoreProtection::maxIterations
    invalidCipher,      // a cipher id other than 1
    noPin,              // no PIN was given
    wrongPin,           // the MAC differs
    undecipherable,     // the payload does not decipher
  };

  // The image of a file that holds payload under the PIN; none when the enciphered payload
  // does not fit its record or a cryptographic step fails.
  static std::optional<std::vector<std::uint8_t>> seal(const std::uint8_t* payload, std::size_t length,
                                                       const char* pin);
  // Checks an image and deciphers its payload into *payload (pin null: no PIN). The file's
  // iteration count goes to *iterations when it is given and the count could be read.
  static Status open(const std::uint8_t* image, std::size_t length, const char* pin,
                     std::unique_ptr<SecretBuffer>* payload, std::int32_t* iterations = nullptr);
};

}  // namespace qel::pki
