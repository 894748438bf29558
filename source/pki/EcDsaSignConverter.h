// Converts an ECDSA signature between its DER form (SEQUENCE of two INTEGERs) and the raw
// form r | s that cards and tokens produce, r and s being big-endian halves of equal
// length.
//
// The converter reads the caller's bytes, which must outlive it.
#pragma once

#include <cstdint>

#include "mivera/OpenSslPtr.h"

class EcDsaSignConverter {
 public:
  EcDsaSignConverter(const std::uint8_t* signature, unsigned length, bool isDer);
  EcDsaSignConverter(const EcDsaSignConverter&) = delete;
  EcDsaSignConverter& operator=(const EcDsaSignConverter&) = delete;
  virtual ~EcDsaSignConverter();

  // The decoded signature, owned by the converter; null when the input is not a signature
  // (DER that does not decode whole, raw input of odd or zero length).
  const ECDSA_SIG* getEcdsaSig();
  // The DER form into out when max is at least its length; 1 on success.
  int getDerSignature(std::uint8_t* out, unsigned* outLength, int max);
  // r | s, each left-padded with zeros to halfLength bytes, when max >= 2 * halfLength
  // and both fit; raw input is copied as it is when max is at least its length.
  int getRawSignature(std::uint8_t* out, unsigned* outLength, unsigned max, int halfLength);
  int getSignature(bool wantDer, std::uint8_t* out, unsigned* outLength, unsigned max, int halfLength);

 private:
  qel::mivera::OpenSslPtr<ECDSA_SIG> decoded_;
  bool isDer_;
  const std::uint8_t* input_;
  unsigned length_;
};
