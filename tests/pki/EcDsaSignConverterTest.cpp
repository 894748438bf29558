/*
 * Tests EcDsaSignConverter, which turns an ECDSA signature between DER and a raw form of r
 * followed by s, each padded to a fixed half length. The results are checked against OpenSSL: it
 * signs, verifies and encodes DER independently of the converter. The tests cover round trips on
 * two curves, left padding of short numbers, conversion into the converter's own input buffer, and
 * inputs that are no signature. Each test runs inside the OpenSslTest fixture.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/EcDsaSignConverter.h"
#include "support/OpenSslTest.h"
#include "support/TestPki.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Adds nothing to OpenSslTest; its set-up and tear-down still run around every test here.
class EcDsaSignConverterTest : public qel::test::OpenSslTest {};

// Signs the digest bytes as given, with no hashing, using the key's default scheme. Any failed
// step (context, init or sign) yields an empty vector, so callers only need to assert that the
// result is non-empty.
Bytes signDigest(EVP_PKEY* key, const Bytes& digest) {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes signature(256);
  // In and out: EVP_PKEY_sign reads this as the room in the buffer and overwrites it with the real
  // signature length, which the resize below keeps.
  std::size_t length = signature.size();
  const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                  EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) == 1;
  signature.resize(ok ? length : 0);
  return signature;
}

// True only when the context is made, init succeeds and the DER signature verifies against the
// unhashed digest.
bool verifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& der) {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
  return ok;
}

// BN_hex2bn allocates the number; if parsing fails, n stays null and the returned pointer is
// empty.
qel::mivera::BignumPtr bignum(const char* hex) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, hex);
  return qel::mivera::BignumPtr(n);
}

// Builds a DER signature from chosen r and s, so tests control the exact numbers. BN_dup gives
// ECDSA_SIG_set0 copies to own, which leaves the caller's numbers in place.
Bytes derOf(const BIGNUM* r, const BIGNUM* s) {
  const qel::mivera::OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
  unsigned char* der = nullptr;
  // With *der null, i2d_ECDSA_SIG allocates the output; it is copied into the vector and freed
  // with OPENSSL_free.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// half is the byte length of one of r or s on the curve: 32 for P-256 and 48 for P-384, so the raw
// signature is 64 or 96 bytes.
TEST_F(EcDsaSignConverterTest, RawAndDerRoundTripAndVerifyWithOpenSsl) {
  struct Curve {
    const char* name;
    int half;
    std::size_t digestLength;
  };
  for (const Curve& curve : {Curve{"P-256", 32, 32}, Curve{"P-384", 48, 48}}) {
    SCOPED_TRACE(curve.name);
    const qel::test::Key key = qel::test::Key::ec(curve.name);
    // Twenty signatures per curve, so r and s of differing lengths (leading zero bits, DER sign
    // bytes) are likely to occur.
    for (int round = 0; round < 20; ++round) {
      // Every byte of the digest is round*7+1; for example round 3 fills it with 22, so each round
      // signs a different digest.
      const Bytes digest(curve.digestLength, static_cast<std::uint8_t>(round * 7 + 1));
      const Bytes der = signDigest(key.get(), digest);
      ASSERT_FALSE(der.empty());

      // The final true marks the input as DER.
      EcDsaSignConverter fromDer(der.data(), static_cast<unsigned>(der.size()), true);
      Bytes raw(2 * curve.half);
      unsigned rawLength = 0;
      // Room of exactly 2*half must succeed and report 2*half bytes written.
      ASSERT_EQ(fromDer.getRawSignature(raw.data(), &rawLength, static_cast<unsigned>(raw.size()), curve.half), 1);
      ASSERT_EQ(rawLength, raw.size());
      // One byte less than 2*half is refused, so the raw form needs its full size even when r or s
      // is short.
      EXPECT_EQ(fromDer.getRawSignature(raw.data(), &rawLength, raw.size() - 1, curve.half), 0);

      // false marks the input as raw r followed by s.
      EcDsaSignConverter fromRaw(raw.data(), rawLength, false);
      Bytes again(200);
      unsigned againLength = 0;
      ASSERT_EQ(fromRaw.getSignature(true, again.data(), &againLength, static_cast<unsigned>(again.size()), 0), 1);
      again.resize(againLength);
      EXPECT_EQ(again, der);  // DER is canonical: the same signature encodes the same way
      EXPECT_TRUE(verifyDigest(key.get(), digest, again));
      // Room one byte short of the DER length is refused.
      EXPECT_EQ(fromRaw.getDerSignature(again.data(), &againLength, static_cast<int>(der.size()) - 1), 0);
    }
  }
}

// With r = 0x01, s = 0xFFEE and half 32, r ends in byte 31 and s fills bytes 62 and 63; every
// other byte must be zero.
TEST_F(EcDsaSignConverterTest, ShortNumbersAreLeftPaddedToTheHalfLength) {
  const Bytes der = derOf(bignum("01").get(), bignum("FFEE").get());
  EcDsaSignConverter converter(der.data(), static_cast<unsigned>(der.size()), true);
  Bytes raw(64);
  unsigned length = 0;
  ASSERT_EQ(converter.getRawSignature(raw.data(), &length, 64, 32), 1);
  Bytes expected(64, 0);
  expected[31] = 0x01;
  expected[62] = 0xFF;
  expected[63] = 0xEE;
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(converter.getRawSignature(raw.data(), &length, 2, 1), 0);  // s does not fit one byte
}

// The converter is handed the DER in the same buffer it then writes the raw form into. Only the
// DER length is passed as input, while the buffer is grown to 64 bytes to give room for output.
TEST_F(EcDsaSignConverterTest, ConvertsInPlace) {
  Bytes buffer = derOf(bignum("1234").get(), bignum("5678").get());
  const Bytes der = buffer;
  buffer.resize(64);
  EcDsaSignConverter converter(buffer.data(), static_cast<unsigned>(der.size()), true);
  unsigned length = 0;
  // Half 4 gives an 8-byte raw result, written over the start of the DER input.
  ASSERT_EQ(converter.getRawSignature(buffer.data(), &length, 64, 4), 1);
  // 0x1234 and 0x5678 are each left-padded with two zero bytes to the half length of 4.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), (Bytes{0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78}));
}

TEST_F(EcDsaSignConverterTest, InputsThatAreNoSignature) {
  // 63 bytes cannot split into two equal halves, so no ECDSA_SIG is formed.
  const Bytes oddRaw(63, 1);
  EcDsaSignConverter odd(oddRaw.data(), 63, false);
  EXPECT_EQ(odd.getEcdsaSig(), nullptr);
  Bytes out(200);
  unsigned length = 0;
  EXPECT_EQ(odd.getDerSignature(out.data(), &length, 200), 0);

  // A null input with a non-zero length gives no signature.
  EcDsaSignConverter empty(nullptr, 10, false);
  EXPECT_EQ(empty.getEcdsaSig(), nullptr);
  EXPECT_EQ(empty.getRawSignature(out.data(), &length, 200, 32), 0);

  const qel::mivera::BignumPtr one = bignum("01");
  Bytes der = derOf(one.get(), one.get());
  der.push_back(0);  // a byte behind the sequence
  // DER with a byte after the sequence is refused as a whole, not read up to the end of the
  // sequence.
  EcDsaSignConverter trailing(der.data(), static_cast<unsigned>(der.size()), true);
  EXPECT_EQ(trailing.getEcdsaSig(), nullptr);
  EXPECT_EQ(trailing.getRawSignature(out.data(), &length, 200, 32), 0);

  // Random and mutated DER never reads outside its input.
  std::uint32_t seed = 99;
  // 2000 inputs of 1 to 80 bytes. Return values are ignored: the loop checks only that every call
  // returns.
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(1 + (seed % 80));
    for (std::uint8_t& b : junk) {
      // A linear congruential step, wrapping modulo 2^32; each byte takes bits 16 to 23 of the new
      // seed.
      seed = seed * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    // Every even input starts with a SEQUENCE tag and a length byte equal to the rest, so parsing
    // gets past the header. For a 1-byte input, index 1 % 1 is 0, so the tag is overwritten with
    // 255 (size 1 minus 2, wrapped, then cast to a byte).
    if (i % 2 == 0) {
      junk[0] = 0x30;
      junk[1 % junk.size()] = static_cast<std::uint8_t>(junk.size() - 2);
    }
    EcDsaSignConverter converter(junk.data(), static_cast<unsigned>(junk.size()), true);
    converter.getRawSignature(out.data(), &length, 200, 48);
    converter.getDerSignature(out.data(), &length, 200);
  }
}

}  // namespace
