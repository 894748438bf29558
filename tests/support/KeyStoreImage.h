// Key-store files made and read straight from their documented format with raw OpenSSL
// calls, independent of the code under test, so that tests pin the bytes stored files have.
//
// A chain of records: 16-bit OID, 16-bit length, the value; numbers little-endian.
// File: 1 format (int 1), 2 cipher id (int 1), 5 iterations (int 2048), 4 salt (32 bytes),
// 11 the enciphered payload, 3 the MAC (32 bytes). Under a PIN: the PKCS#12 key derivation
// (RFC 7292 appendix B) with SHA-256 over the password bytes 00 c for each PIN character,
// then 00 00 for the PIN's NUL and 00 00 as terminator; ID 1 the AES-128-CBC key, ID 2 the
// IV, ID 3 64 bytes of which the first 20 key an HMAC-SHA-256 over the enciphered bytes.
// Payload: records 2 key block, 1 certificate DER, 3 request block. Key block: 2 cipher id,
// 5 iterations, 4 salt, 3 MAC, 22 the enciphered private-key DER (PKCS#1 or SEC 1), 23 type
// (1 RSA, 2 EC), 24 bits, 21 key id (SHA-1 over the subjectPublicKey bits). Request block:
// 1 the PKCS#10 DER, 2 an int of the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/TestPki.h"

namespace qel::test::keystoreimage {

struct Record {
  std::uint16_t oid;
  std::string value;
};
using Records = std::vector<Record>;

std::string chain(const Records& records);
// Every record; throws std::runtime_error when the chain does not parse to its end.
Records parse(const std::string& chain);
// The first record with the OID; throws when there is none.
const std::string& valueOf(const Records& records, std::uint16_t oid);
std::string int32(std::int32_t value);
std::int32_t toInt32(const std::string& value);

std::string randomBytes(std::size_t count);
std::string derive(const std::string& pin, const std::string& salt, int id, int iterations, int length);
std::string crypt(bool encrypt, const std::string& pin, const std::string& salt, const std::string& data,
                  int iterations = 2048);
std::string mac(const std::string& pin, const std::string& salt, const std::string& data, int iterations = 2048);
std::string keyId(const Key& key);
// The key's DER as the store keeps it (RSAPrivateKey, ECPrivateKey).
std::string privateKeyDer(const Key& key);

// Payload pieces.
std::string keyBlock(const Key& key, const std::string& pin);
std::string requestBlock(const std::string& requestDer, std::optional<std::int32_t> callerValue);
// The records of a file that holds payload under pin, in the documented order, fresh salt.
Records fileRecords(const std::string& payload, const std::string& pin);

// Checks the whole MAC and deciphers; throws when the MAC differs or a record is missing.
Records openPayload(const std::string& file, const std::string& pin);
// The private-key DER of a key block, after checking its whole MAC.
std::string openKeyBlock(const std::string& block, const std::string& pin);

}  // namespace qel::test::keystoreimage
