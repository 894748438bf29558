/*
 * Signs with the key of a BMLVS card. SignWithCardKey checks the input length, sets the key with
 * MANAGE SECURITY ENVIRONMENT (algorithm 09), sends one extended command and hands the card's
 * answer to TakeAnswer. For PSS, encodePss first builds the 256-byte EMSA-PSS block from the hash
 * here, with a random salt and MGF1 and with digestInto for every hash, and the block goes to the
 * card in a DECIPHER command. Any other padding sends the hash itself in COMPUTE DIGITAL
 * SIGNATURE. EncryptWithCardKey makes the same call, and ReadFile reads every file as a record
 * file without using the offset.
 */
#include "pki/chipcard/ChipCardOsPkcs15BMLVS.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/Iso7816Commands.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"

namespace {

using namespace qel::pki;

constexpr int signLogLimit = 80;
constexpr std::size_t blockSize = 256;  // a 2048-bit modulus

// Hashes the parts in the given order into out, which must hold the digest's full size; any
// failing OpenSSL step gives false.
bool digestInto(const EVP_MD* md, std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts,
                std::uint8_t* out) {
  const qel::mivera::OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return false;
  }
  for (const auto& [data, length] : parts) {
    if (EVP_DigestUpdate(ctx.get(), data, length) != 1) {
      return false;
    }
  }
  return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

// EMSA-PSS encoding (RFC 8017, 9.1.1) of a hash for a 2048-bit modulus whose top bit is
// set: 256 bytes, the first bit clear, MGF1 with the hash's digest.
bool encodePss(const EVP_MD* md, const std::uint8_t* hash, std::size_t hashLength, int saltLength,
               std::array<std::uint8_t, blockSize>& block) {
  const auto hLen = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (hLen == 0 || hashLength != hLen) {
    return false;
  }
  // A non-negative salt length is used as given, -1 means the digest length, and any other
  // negative value means the longest salt the block leaves room for, e.g. 256 - 32 - 2 = 222 bytes
  // with SHA-256.
  const std::size_t sLen = saltLength >= 0 ? static_cast<std::size_t>(saltLength)
                           : saltLength == -1 ? hLen
                                              : blockSize - hLen - 2;
  if (blockSize < hLen + sLen + 2) {
    return false;
  }
  std::vector<std::uint8_t> salt(sLen);
  if (sLen > 0 && RAND_bytes(salt.data(), static_cast<int>(sLen)) != 1) {
    return false;
  }
  const std::uint8_t zeros[8] = {};
  const std::size_t dbLength = blockSize - hLen - 1;
  std::uint8_t* h = block.data() + dbLength;
  if (!digestInto(md, {{zeros, sizeof zeros}, {hash, hashLength}, {salt.data(), sLen}}, h)) {
    return false;
  }
  // DB = 00..00 01 salt, masked with MGF1(H).
  std::fill(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(dbLength), 0);
  // With SHA-256 and a 32-byte salt, DB covers bytes 0 to 222: the 01 sits at 190 and the salt at
  // 191 to 222, then H fills 223 to 254 and BC is byte 255.
  block[dbLength - sLen - 1] = 0x01;
  std::copy(salt.begin(), salt.end(), block.begin() + static_cast<std::ptrdiff_t>(dbLength - sLen));
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mask{};
  // MGF1 masks DB one digest at a time, with the counter big-endian; the 223 bytes of DB take
  // seven 32-byte SHA-256 digests, and only 31 bytes of the last are used.
  for (std::uint32_t counter = 0, done = 0; done < dbLength; ++counter) {
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    if (!digestInto(md, {{h, hLen}, {c, sizeof c}}, mask.data())) {
      return false;
    }
    for (std::size_t i = 0; i < hLen && done < dbLength; ++i, ++done) {
      block[done] ^= mask[i];
    }
  }
  // Clears the top bit so the encoded block stays below a modulus whose top bit is set.
  block[0] &= 0x7F;
  block[blockSize - 1] = 0xBC;
  OPENSSL_cleanse(salt.data(), salt.size());
  return true;
}

}  // namespace

ChipCardOsPkcs15BMLVS::ChipCardOsPkcs15BMLVS() { skipMfSelect_ = 1; }

int ChipCardOsPkcs15BMLVS::ReadFile(std::uint8_t* buffer, int /*offset*/, int len, int* got) {
  return ReadRecordFile(buffer, len, got, true);
}

int ChipCardOsPkcs15BMLVS::EncryptWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in,
                                              int inLength, const PaddingParams* params, std::uint8_t* out,
                                              int* outLength, int* err) {
  return SignWithCardKey(cert, in, inLength, params, out, outLength, err);
}

int ChipCardOsPkcs15BMLVS::SignWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash,
                                           int hashLength, const PaddingParams* params, std::uint8_t* signature,
                                           int* signatureLength, int* err) {
  setErr(err, errKeyOperation);
  // The buffer's capacity comes in through *signatureLength, which stays 0 on each failure before
  // TakeAnswer.
  const int capacity = *signatureLength;
  *signatureLength = 0;
  if (!InputFits("PKCS15: signHashBMLVS", hashLength, maxExtendedInput, err)) {
    return 0;
  }
  if (!SetKey("PKCS15: signHashBMLVS", 0x00, iso7816::signatureTemplate, cert, 0x09, err)) {
    return 0;
  }
  std::optional<Iso7816Apdu> command;
  if (params != nullptr && params->IsPss()) {
    Log(LogLevel::error, "PKCS15: signHashBMLVS make PSS padding");
    std::array<std::uint8_t, blockSize> block{};
    if (params->GetDigest() == nullptr ||
        !encodePss(params->GetDigest(), hash, static_cast<std::size_t>(hashLength), params->GetSaltLength(), block)) {
      Log(LogLevel::error, "PKCS15: signHash: RSA_padding_add_PKCS1_PSS failed");
      return 0;
    }
    // The card applies its key to the encoded block, the padding indicator 00 ahead.
    constexpr std::uint8_t paddingIndicator[] = {0x00};
    command = iso7816::decipher(paddingIndicator, Iso7816Apdu::maxExtendedNe).append(block).extended();
  } else {
    Log(LogLevel::error, "PKCS15: signHashBMLVS make PKCS#1 padding");
    command = iso7816::computeDigitalSignature({hash, static_cast<std::size_t>(hashLength)}, Iso7816Apdu::maxExtendedNe)
                  .extended();
  }
  return TakeAnswer("PKCS15: signHashBMLVS", Exchange(*command, signLogLimit), true, signature, capacity,
                    signatureLength, err);
}
