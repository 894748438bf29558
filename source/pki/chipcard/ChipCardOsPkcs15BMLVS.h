// The PKCS#15 driver of the BMLVS card (variant 7): no master-file selection in paths,
// directory files read as records by number, and signatures with algorithm 09. For PSS
// the driver encodes the hash itself (a 256-byte block for a 2048-bit key) and the card
// applies its key to the block; otherwise the card signs the hash with PKCS#1.
#pragma once

#include "pki/chipcard/ChipCardOsPkcs15.h"

class ChipCardOsPkcs15BMLVS : public ChipCardOsPkcs15 {
 public:
  static constexpr int maxExtendedInput = 505;

  ChipCardOsPkcs15BMLVS();

  int ReadFile(std::uint8_t* buffer, int offset, int len, int* got) override;
  // The same operation as SignWithCardKey.
  int EncryptWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                         const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) override;
  int SignWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                      const PaddingParams* params, std::uint8_t* signature, int* signatureLength, int* err) override;
};
