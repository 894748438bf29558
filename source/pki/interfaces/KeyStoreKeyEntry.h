// A private key held by the key store. The key never lies in memory in the clear: it is
// kept as the key block of the file holds it, the key's DER (PKCS#1 RSAPrivateKey or SEC 1
// ECPrivateKey, as it was given) enciphered under a PIN with the entry's own protection
// parameters, with a MAC over the enciphered bytes. Built once (setKey or readFrom) and not
// changed afterwards; writing the store never enciphers it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/RsaBlinding.h"
#include "pki/interfaces/KeyStoreKeyId.h"
#include "pki/interfaces/KeyStoreProtection.h"

class Mif;

namespace qel::pki {

class SecretBuffer;

class KeyStoreKeyEntry {
 public:
  // Key types.
  static constexpr int rsa = 1;
  static constexpr int ec = 2;
  // The longest key DER that is taken.
  static constexpr std::size_t maxKeyLength = 3984;

  explicit KeyStoreKeyEntry(int number) : number_(number) {}

  // Enciphers der (a private key of that type and size) under the PIN with fresh
  // parameters. False for a longer key than maxKeyLength, one that does not decode as that
  // type, or when a cryptographic step fails.
  bool setKey(int type, int bits, const std::uint8_t* der, std::size_t length, const char* pin);
  // From a key block; false when a record is missing or has the wrong size.
  bool readFrom(const std::uint8_t* block, std::size_t length);
  // The key block's records.
  bool writeTo(Mif& block) const;

  // The key's DER under the PIN; null with *err 11 when the MAC differs (the whole MAC is
  // compared), null for an unknown cipher or when deciphering fails.
  std::unique_ptr<SecretBuffer> decipher(const char* pin, int* err) const;
  // decipher, then with key given the DER decoded as the entry's type into *key (which stays
  // null when it does not decode). False when it does not decipher.
  bool open(const char* pin, int* err, mivera::EvpPkeyPtr* key = nullptr) const;
  // open with the key for one private operation: an RSA key's object blinds with the values
  // this entry keeps for it between operations (RsaBlinding). The caller serialises the
  // operations of one entry (the interface lock).
  bool openForOperation(const char* pin, int* err, mivera::EvpPkeyPtr* key) const;

  int number() const { return number_; }
  int type() const { return type_; }
  int bits() const { return bits_; }
  const KeyStoreKeyId& keyId() const { return keyId_; }

 private:
  int number_;
  int type_ = 0;
  int bits_ = 0;
  std::optional<KeyStoreProtection> protection_;
  std::vector<std::uint8_t> enciphered_;
  std::vector<std::uint8_t> mac_;
  KeyStoreKeyId keyId_;
  // Not the entry's data: it changes with every private operation of an RSA key.
  mutable RsaBlinding blinding_;
};

}  // namespace qel::pki
