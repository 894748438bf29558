// The PKCS#15 driver of the Atos cards: 4.4 (variant 3) and 5.x (variants 5 and 6).
//
// Files are selected with their FCI, which tells a record-structured file (read record by
// record) from a transparent one. The 4.4 card signs by deciphering a PKCS#1 type-1 block
// it is given; the 5.x cards compute the signature themselves (PKCS#1 over a DigestInfo,
// or PSS over a hash) and sign with EC keys (raw r|s from the card).
#pragma once

#include "pki/chipcard/ChipCardOsPkcs15.h"

class ChipCardOsPkcs15Atos : public ChipCardOsPkcs15 {
 public:
  // Longest input of the extended commands, so that the command fits its buffer.
  static constexpr int maxExtendedInput = 505;

  ChipCardOsPkcs15Atos() = default;

  int SelectFileById(const std::uint8_t* id) override;
  int ReadFile(std::uint8_t* buffer, int offset, int len, int* got) override;
  int EncryptWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                         const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) override;
  int SignWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                      const PaddingParams* params, std::uint8_t* signature, int* signatureLength, int* err) override;

 private:
  int SignBlock(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength, std::uint8_t* out,
                int* outLength, int* err);
  int SignRsa(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
              const PaddingParams* params, std::uint8_t* out, int* outLength, int* err);
  int SignEc(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
             const PaddingParams* params, std::uint8_t* signature, int* signatureLength, int* err);
  // PERFORM SECURITY OPERATION: COMPUTE DIGITAL SIGNATURE with extended lengths.
  qel::pki::Iso7816Response SendExtendedSignature(const std::uint8_t* in, int inLength);
};
