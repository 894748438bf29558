// The PKCS#15 driver of the G&D SmartCafe cards (card variants 1 and 2; variant 2 speaks
// T=0 on logical channels). Signs with the digital-signature template, algorithm 02: the
// caller's bytes (a DigestInfo) are PKCS#1-padded by the card.
#pragma once

#include "pki/chipcard/ChipCardOsPkcs15.h"

class ChipCardOsPkcs15GD : public ChipCardOsPkcs15 {
 public:
  ChipCardOsPkcs15GD() = default;

  int EncryptWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                         const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) override;
  // The same operation as EncryptWithCardKey.
  int SignWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                      const PaddingParams* params, std::uint8_t* signature, int* signatureLength, int* err) override;
};
