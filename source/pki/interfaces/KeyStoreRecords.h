// The record OIDs of the key store's Mif chains: the payload of the key-store file with its
// key and request blocks, and the description blocks that GetAvailableEntries answers with.
#pragma once

#include <cstdint>

namespace qel::pki::keystore {

// Payload of the file: one record per entry, keys first, then certificates, then requests.
inline constexpr std::uint16_t payloadCertificate = 1;  // the certificate's DER
inline constexpr std::uint16_t payloadKey = 2;          // a key block
inline constexpr std::uint16_t payloadRequest = 3;      // a request block

// Key block: the key's own protection (KeyStoreProtection's records 2 to 5), then these.
inline constexpr std::uint16_t keyBlockId = 21;
inline constexpr std::uint16_t keyBlockEnciphered = 22;
inline constexpr std::uint16_t keyBlockType = 23;
inline constexpr std::uint16_t keyBlockBits = 24;

// Request block.
inline constexpr std::uint16_t requestDer = 1;          // PKCS#10, required
inline constexpr std::uint16_t requestCallerValue = 2;  // an int of the caller's, optional

// Description blocks.
inline constexpr std::uint16_t describeIssuer = 11;
inline constexpr std::uint16_t describeIssuerCn = 12;
inline constexpr std::uint16_t describeSubject = 31;
inline constexpr std::uint16_t describeSubjectCn = 32;
inline constexpr std::uint16_t describeNotBefore = 51;
inline constexpr std::uint16_t describeNotAfter = 52;
inline constexpr std::uint16_t describeExpired = 54;
inline constexpr std::uint16_t describeFingerprint = 62;
inline constexpr std::uint16_t describeKeyId = 101;
inline constexpr std::uint16_t describeNumber = 301;
inline constexpr std::uint16_t describeInUse = 302;
inline constexpr std::uint16_t describeCallerValue = 303;
inline constexpr std::uint16_t describeSelected = 304;

}  // namespace qel::pki::keystore
