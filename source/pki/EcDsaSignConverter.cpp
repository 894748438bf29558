/*
 * Decodes the signature once, on first need, and keeps it in decoded_; each conversion copies the
 * input as it is when it already has the wanted form, and otherwise goes through that decoded
 * ECDSA_SIG, to OpenSSL's DER encoding or to r and s padded to a fixed width. getSignature picks
 * between the two by wantDer.
 */
#include "pki/EcDsaSignConverter.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>

EcDsaSignConverter::EcDsaSignConverter(const std::uint8_t* signature, unsigned length, bool isDer)
    : isDer_(isDer), input_(signature), length_(signature != nullptr ? length : 0) {}

EcDsaSignConverter::~EcDsaSignConverter() = default;

const ECDSA_SIG* EcDsaSignConverter::getEcdsaSig() {
  // A decoded signature is kept and returned again; a null or empty input always gives null. A
  // failed decode is not kept, so it is tried again on the next call.
  if (decoded_ != nullptr || length_ == 0) {
    return decoded_.get();
  }
  if (isDer_) {
    const unsigned char* p = input_;
    qel::mivera::OpenSslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length_)));
    // d2i_ECDSA_SIG may stop before the end of the input; only a decode that uses up all length_
    // bytes is taken.
    if (sig != nullptr && p == input_ + length_) {  // no bytes behind the signature
      decoded_ = std::move(sig);
    }
    return decoded_.get();
  }
  if (length_ % 2 != 0) {
    return nullptr;
  }
  // The input splits into equal halves: 64 bytes give r from bytes 0 to 31 and s from 32 to 63.
  const int half = static_cast<int>(length_ / 2);
  qel::mivera::BignumPtr r(BN_bin2bn(input_, half, nullptr));
  qel::mivera::BignumPtr s(BN_bin2bn(input_ + half, half, nullptr));
  qel::mivera::OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership only on success, so on failure r, s and sig are still freed by
  // their own holders.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return nullptr;
  }
  r.release();  // the signature owns both now
  s.release();
  decoded_ = std::move(sig);
  return decoded_.get();
}

int EcDsaSignConverter::getDerSignature(std::uint8_t* out, unsigned* outLength, int max) {
  if (out == nullptr || outLength == nullptr || max < 0) {
    return 0;
  }
  if (isDer_) {
    if (length_ == 0 || static_cast<unsigned>(max) < length_) {
      return 0;
    }
    // memmove allows out to overlap the input; the same pointer needs no copy.
    if (out != input_) {
      std::memmove(out, input_, length_);
    }
    *outLength = length_;
    return 1;
  }
  const ECDSA_SIG* sig = getEcdsaSig();
  if (sig == nullptr) {
    return 0;
  }
  // The call without an output pointer only measures, so the size is checked against max before
  // anything is written.
  const int size = i2d_ECDSA_SIG(sig, nullptr);
  if (size <= 0 || size > max) {
    return 0;
  }
  unsigned char* p = out;
  if (i2d_ECDSA_SIG(sig, &p) != size) {
    return 0;
  }
  *outLength = static_cast<unsigned>(size);
  return 1;
}

int EcDsaSignConverter::getRawSignature(std::uint8_t* out, unsigned* outLength, unsigned max, int halfLength) {
  if (out == nullptr || outLength == nullptr) {
    return 0;
  }
  if (!isDer_) {
    if (length_ == 0 || max < length_) {
      return 0;
    }
    if (out != input_) {
      std::memmove(out, input_, length_);
    }
    *outLength = length_;
    return 1;
  }
  // halfLength is the width of each number: 32 needs max of at least 64 and gives a 64-byte r | s.
  if (halfLength <= 0 || max < 2 * static_cast<unsigned>(halfLength)) {
    return 0;
  }
  const ECDSA_SIG* sig = getEcdsaSig();
  if (sig == nullptr) {
    return 0;
  }
  // out may be the input: write only after both numbers are known to fit.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  if (BN_num_bytes(r) > halfLength || BN_num_bytes(s) > halfLength) {
    return 0;
  }
  // BN_bn2binpad pads on the left with zeros: an r of 31 bytes with halfLength 32 is written as 00
  // and its 31 bytes.
  if (BN_bn2binpad(r, out, halfLength) != halfLength || BN_bn2binpad(s, out + halfLength, halfLength) != halfLength) {
    return 0;
  }
  *outLength = 2 * static_cast<unsigned>(halfLength);
  return 1;
}

int EcDsaSignConverter::getSignature(bool wantDer, std::uint8_t* out, unsigned* outLength, unsigned max,
                                     int halfLength) {
  if (wantDer) {
    // getDerSignature takes an int, so a larger max is held at the largest int.
    return getDerSignature(out, outLength, max > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(max));
  }
  return getRawSignature(out, outLength, max, halfLength);
}
