// The protection of key-store data under a PIN: one parameter set (cipher id, iteration
// count, salt) for the file, and one inside every stored private key.
//
// Cipher id 1, the only one defined: the PKCS#12 key derivation of RFC 7292 appendix B with
// SHA-256 over the PIN given as ASCII with its NUL (OpenSSL's PKCS12_key_gen_asc with the
// PIN length + 1), the salt and the iteration count; ID 1 gives the AES-128-CBC key, ID 2
// its IV, ID 3 64 bytes of which the first 20 key an HMAC-SHA-256 over the enciphered
// bytes. Derived keys are wiped after use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class Mif;

namespace qel::pki {

class SecretBuffer;

class KeyStoreProtection {
 public:
  static constexpr std::int32_t cipherAes128Sha256 = 1;
  static constexpr std::int32_t defaultIterations = 2048;
  static constexpr std::size_t saltSize = 32;
  static constexpr std::size_t macSize = 32;
  using Salt = std::array<std::uint8_t, saltSize>;
  // The records of a parameter set and of the MAC made under it, numbered alike in the file
  // and in a key block.
  static constexpr std::uint16_t recordCipher = 2;
  static constexpr std::uint16_t recordMac = 3;
  static constexpr std::uint16_t recordSalt = 4;
  static constexpr std::uint16_t recordIterations = 5;
  static constexpr std::size_t maxMacSize = 64;
  // The most iterations a stored parameter set may ask for. Stores are written with 2048;
  // a count near 2^31 would keep a reader deriving keys for many minutes before the MAC
  // could tell it the file is no store of its PIN.
  static constexpr std::int32_t maxIterations = 100000;

  // Enciphered bytes and their MAC.
  struct Sealed {
    std::unique_ptr<SecretBuffer> enciphered;
    std::vector<std::uint8_t> mac;
  };

  KeyStoreProtection(std::int32_t cipherId, std::int32_t iterations, const Salt& salt);
  // Cipher 1, 2048 iterations and a salt from the random generator; none when it fails.
  static std::optional<KeyStoreProtection> fresh();
  // The parameter set of a record chain, and its MAC record into *mac; none when one of them
  // is missing, the salt is not saltSize bytes long, the MAC longer than maxMacSize or the
  // iteration count above maxIterations.
  static std::optional<KeyStoreProtection> readFrom(const Mif& records, std::vector<std::uint8_t>* mac);
  // Adds the cipher, iteration and salt records, in that order.
  bool writeTo(Mif& records) const;

  std::int32_t cipherId() const { return cipherId_; }
  std::int32_t iterations() const { return iterations_; }
  const Salt& salt() const { return salt_; }
  bool hasKnownCipher() const { return cipherId_ == cipherAes128Sha256; }

  // Enciphers or deciphers the whole input under the PIN (NUL-terminated); none for an
  // unknown cipher or when a step fails (a wrong PIN shows as bad padding).
  std::unique_ptr<SecretBuffer> CryptStorePayload(const char* pin, bool encrypt, const std::uint8_t* in,
                                                  std::size_t length) const;
  // The MAC over data under the PIN; empty when it cannot be computed.
  std::vector<std::uint8_t> ComputeStoreMac(const char* pin, const std::uint8_t* data, std::size_t length) const;
  // data enciphered under the PIN with the MAC over the result; none when a step fails.
  std::optional<Sealed> seal(const char* pin, const std::uint8_t* data, std::size_t length) const;
  // Whether the MAC over data under the PIN is as long as stored and agrees with its first
  // compared bytes (compared in constant time).
  bool macMatches(const char* pin, const std::uint8_t* data, std::size_t length, const std::vector<std::uint8_t>& stored,
                  std::size_t compared) const;

 private:
  // The cipher's key and IV for the PIN.
  bool InitStoreCipher(const char* pin, std::uint8_t* key, std::uint8_t* iv) const;
  bool derive(const char* pin, int id, std::uint8_t* out, std::size_t length) const;

  std::int32_t cipherId_;
  std::int32_t iterations_;
  Salt salt_;
};

}  // namespace qel::pki
