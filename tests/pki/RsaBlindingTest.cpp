// Private operations of soft RSA keys as the tokens run them: a key object built for each
// operation, blinded with values kept from one operation to the next.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/RsaBlinding.h"
#include "pki/interfaces/ProtectedKey.h"
#include "pki/interfaces/SoftPrivateKey.h"
#include "support/TestPki.h"

namespace {

using qel::mivera::EvpPkeyCtxPtr;
using qel::mivera::EvpPkeyPtr;
using qel::pki::RsaBlinding;
using qel::pki::SoftPrivateKey;
using qel::test::Key;
using qel::test::sha256;
using qel::test::sha256DigestInfo;

const auto* bytesOf(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
int sizeOf(const std::string& s) { return static_cast<int>(s.size()); }

// What an operation writes into room for 512 bytes; empty when it fails.
std::string output(const std::function<int(std::uint8_t* out, int* length, int* err)>& operation) {
  std::string out(512, '\0');
  int length = sizeOf(out);
  int err = 0;
  return operation(reinterpret_cast<std::uint8_t*>(out.data()), &length, &err) == 1
             ? out.substr(0, static_cast<std::size_t>(length))
             : std::string();
}

// A soft token's key: its private DER, from which each operation builds its key object.
class SoftKey {
 public:
  explicit SoftKey(const Key& key) : key_(key), der_(key.privateDer()) {}

  EVP_PKEY* get() const { return key_.get(); }

  SoftPrivateKey forOperation(RsaBlinding& blinding) const {
    return SoftPrivateKey(EvpPkeyPtr(RsaKeyForOperation(bytesOf(der_), static_cast<int>(der_.size()), blinding)));
  }

  // SignHash on a key object of its own; empty when it fails.
  std::string sign(RsaBlinding& blinding, const std::string& input, const PaddingParams* params) const {
    const SoftPrivateKey key = forOperation(blinding);
    return output([&](std::uint8_t* out, int* length, int* err) {
      return key.SignHash(bytesOf(input), sizeOf(input), params, out, length, err);
    });
  }

 private:
  Key key_;
  std::string der_;
};

// OpenSSL's own operation on the key (sign or decrypt); empty when it fails.
std::string openSsl(EVP_PKEY* key, bool sign, int padding, const std::string& input) {
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
  std::size_t length = out.size();
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = ctx && (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0 &&
                  (sign ? EVP_PKEY_sign(ctx.get(), o, &length, bytesOf(input), input.size())
                        : EVP_PKEY_decrypt(ctx.get(), o, &length, bytesOf(input), input.size())) == 1;
  ERR_clear_error();
  return ok ? out.substr(0, length) : std::string();
}

std::string encrypt(EVP_PKEY* key, const std::string& plain) {
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
  std::size_t length = out.size();
  const bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                                   bytesOf(plain), plain.size()) == 1;
  return ok ? out.substr(0, length) : std::string();
}

// Whether sig is key's signature over input: PKCS#1 v1.5 over the bytes as they are (a
// DigestInfo), or PSS over a SHA-256 hash.
bool verifies(EVP_PKEY* key, const std::string& input, const std::string& sig, bool pss) {
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) > 0 &&
                  (!pss || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0) &&
                  EVP_PKEY_verify(ctx.get(), bytesOf(sig), sig.size(), bytesOf(input), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

PaddingParams pssSha256() {
  PaddingParams params;
  params.SetHashId(PaddingParams::sha256);
  params.SetPadding(PaddingParams::pss);
  return params;
}

// The values are squared for every signature and made anew every 32nd, so a long run
// passes through hundreds of both; one wrong step spoils the signature it blinds.
TEST(RsaBlinding, TenThousandSignaturesInARowAllVerify) {
  const SoftKey key(Key::rsa(1024));  // a small key keeps the run short
  const PaddingParams pss = pssSha256();
  RsaBlinding blinding;
  int firstBad = -1;
  for (int i = 0; i < 10000 && firstBad < 0; ++i) {
    const bool withPss = i % 2 == 1;
    const std::string hash = sha256(std::to_string(i));
    const std::string input = withPss ? hash : sha256DigestInfo(hash);
    if (!verifies(key.get(), input, key.sign(blinding, input, withPss ? &pss : nullptr), withPss)) {
      firstBad = i;
    }
  }
  EXPECT_EQ(firstBad, -1);
  EXPECT_TRUE(blinding.held()) << "the operations went past the kept values";
}

TEST(RsaBlinding, EveryOperationGivesOpenSslsResult) {
  const SoftKey key(Key::sharedRsa(0));
  const std::string digestInfo = sha256DigestInfo(sha256("message"));
  const std::string secret = "a session key";
  const std::string cipher = encrypt(key.get(), secret);
  const std::string tooLarge(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), '\xFF');  // above the modulus
  const PaddingParams pss = pssSha256();
  PaddingParams none;
  none.SetPadding(PaddingParams::none);
  ASSERT_FALSE(cipher.empty());

  using Operation = std::function<std::string(const SoftPrivateKey&)>;
  const auto decrypt = [](const std::string& input, const PaddingParams* params) -> Operation {
    return [input, params](const SoftPrivateKey& k) {
      return output([&](std::uint8_t* out, int* length, int* err) {
        return k.RsaPrivateDecrypt(bytesOf(input), sizeOf(input), params, out, length, err);
      });
    };
  };
  const auto signature = [](const std::string& input, const PaddingParams* params) -> Operation {
    return [input, params](const SoftPrivateKey& k) {
      return output([&](std::uint8_t* out, int* length, int* err) {
        return k.SignHash(bytesOf(input), sizeOf(input), params, out, length, err);
      });
    };
  };
  const Operation privateEncrypt = [&digestInfo](const SoftPrivateKey& k) {
    return output([&](std::uint8_t* out, int* length, int* err) {
      return k.RsaPrivateEncrypt(bytesOf(digestInfo), sizeOf(digestInfo), out, length, err);
    });
  };
  struct Case {
    const char* what;
    Operation operation;
    std::function<bool(const std::string&)> right;
    bool exponentiates = true;  // false: refused before the private exponentiation
  };
  const auto is = [](const std::string& expected) {
    return [expected](const std::string& result) { return result == expected; };
  };
  const Case cases[] = {
      {"PKCS#1 signature", signature(digestInfo, nullptr), is(openSsl(key.get(), true, RSA_PKCS1_PADDING, digestInfo))},
      {"PKCS#1 private encryption", privateEncrypt, is(openSsl(key.get(), true, RSA_PKCS1_PADDING, digestInfo))},
      {"PSS signature", signature(sha256("message"), &pss),
       [&](const std::string& sig) { return verifies(key.get(), sha256("message"), sig, true); }},
      {"PKCS#1 decryption", decrypt(cipher, nullptr), is(secret)},
      {"raw decryption", decrypt(cipher, &none), is(openSsl(key.get(), false, RSA_NO_PADDING, cipher))},
      {"raw decryption above the modulus", decrypt(tooLarge, &none),
       is(openSsl(key.get(), false, RSA_NO_PADDING, tooLarge)), false},
  };
  RsaBlinding blinding;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RsaBlinding fresh;
    for (RsaBlinding* values : {&fresh, &blinding}) {  // first use, and values kept from earlier rows
      EXPECT_TRUE(c.right(c.operation(key.forOperation(*values))));
    }
    EXPECT_EQ(fresh.held(), c.exponentiates) << "blinded with the kept values";
  }
}

// One token's values, handed keys that change under them, are made for each key.
TEST(RsaBlinding, AnotherKeyGetsFreshValues) {
  const SoftKey first(Key::sharedRsa(0));
  const SoftKey second(Key::sharedRsa(1));
  const std::string input = sha256DigestInfo(sha256("x"));
  RsaBlinding blinding;
  for (const SoftKey* key : {&first, &second, &first, &second}) {
    EXPECT_TRUE(verifies(key->get(), input, key->sign(blinding, input, nullptr), false));
  }
  blinding.reset();
  EXPECT_FALSE(blinding.held());
  EXPECT_TRUE(verifies(second.get(), input, second.sign(blinding, input, nullptr), false));
}

}  // namespace
