// The one source of the tree that works with OpenSSL's legacy RSA_METHOD and EC_KEY_METHOD:
// OpenSSL 3.0 routes the private operations of such "foreign" keys through these methods,
// which is how a token's key reaches a TLS handshake, and how a soft token's RSA key object
// for one call blinds with values the token keeps.
#include "pki/TokenKey.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <initializer_list>
#include <mutex>
#include <tuple>

#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"
#include "pki/QelPkiInterface.h"
#include "pki/RsaBlinding.h"
#include "x509/OpenSslSupport.h"

namespace {

// Stored in each key object's ex-data.
struct KeyBinding {
  std::shared_ptr<qel::pki::TokenKeyLink> link;
  int certNr;
};

void freeBinding(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<KeyBinding*>(ptr); }

int dupBinding(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from, int, long, void*) {
  if (*from != nullptr) {
    *from = new KeyBinding(*static_cast<KeyBinding*>(*from));
  }
  return 1;
}

int modExpWithKeptBlinding(BIGNUM* result, const BIGNUM* input, RSA* rsa, BN_CTX* ctx);

// The methods and ex-data indexes live as long as the process (they are never freed): a key
// object may outlive the interface that made it, even into the process's exit, and its
// method must still be there when it is freed.
struct Methods {
  int rsaIndex = -1;
  int ecIndex = -1;
  int blindingIndex = -1;  // a soft key's RsaBlinding, not owned
  RSA_METHOD* rsa = nullptr;
  EC_KEY_METHOD* ec = nullptr;
  RSA_METHOD* keptBlinding = nullptr;

  Methods() {
    rsaIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_RSA, 0, nullptr, nullptr, dupBinding, freeBinding);
    ecIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EC_KEY, 0, nullptr, nullptr, dupBinding, freeBinding);
    blindingIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_RSA, 0, nullptr, nullptr, nullptr, nullptr);
    rsa = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (rsa != nullptr) {
      RSA_meth_set1_name(rsa, "QEL RSA signature via chip card");
      RSA_meth_set_flags(rsa, RSA_METHOD_FLAG_NO_CHECK);
      RSA_meth_set_priv_enc(rsa, RsaPrivEncViaInterface);
      RSA_meth_set_priv_dec(rsa, RsaPrivDecViaInterface);
    }
    ec = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    if (ec != nullptr) {
      int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                  EC_KEY*) = nullptr;
      int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
      EC_KEY_METHOD_get_sign(EC_KEY_get_default_method(), &sign, &setup, nullptr);
      EC_KEY_METHOD_set_sign(ec, sign, setup, EcSignViaInterface);
    }
    // OpenSSL's own method but for the CRT exponentiation, which it wraps in the blinding.
    keptBlinding = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (keptBlinding != nullptr) {
      RSA_meth_set1_name(keptBlinding, "QEL RSA soft key with kept blinding");
      RSA_meth_set_mod_exp(keptBlinding, modExpWithKeptBlinding);
    }
  }
  Methods(const Methods&) = delete;
  Methods& operator=(const Methods&) = delete;
};

const Methods& methods() {
  static const Methods instance;
  return instance;
}

KeyBinding* bindingOf(const RSA* rsa) {
  return rsa != nullptr ? static_cast<KeyBinding*>(RSA_get_ex_data(rsa, methods().rsaIndex)) : nullptr;
}

KeyBinding* bindingOf(const EC_KEY* key) {
  return key != nullptr ? static_cast<KeyBinding*>(EC_KEY_get_ex_data(key, methods().ecIndex)) : nullptr;
}

// The key's SubjectPublicKeyInfo, for decoding it into a fresh legacy object.
std::string publicKeyInfo(const EVP_PKEY* key) { return qel::x509::toDer<EVP_PKEY>(key, i2d_PUBKEY); }

EVP_PKEY* makeRsaKey(const std::string& spki, KeyBinding* binding) {
  const Methods& m = methods();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  RSA* rsa = d2i_RSA_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  // The method must be in place before the key is wrapped: OpenSSL decides then that the
  // key is foreign and keeps its operations off the providers.
  if (rsa == nullptr || m.rsa == nullptr || RSA_set_method(rsa, m.rsa) != 1 ||
      RSA_set_ex_data(rsa, m.rsaIndex, binding) != 1) {
    delete binding;
    RSA_free(rsa);
    return nullptr;
  }
  qel::mivera::EvpPkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);  // a legacy object, freed by its own function
    return nullptr;
  }
  return key.release();
}

EVP_PKEY* makeEcKey(const std::string& spki, KeyBinding* binding) {
  const Methods& m = methods();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EC_KEY* ec = d2i_EC_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (ec == nullptr || m.ec == nullptr || EC_KEY_set_method(ec, m.ec) != 1 ||
      EC_KEY_set_ex_data(ec, m.ecIndex, binding) != 1) {
    delete binding;
    EC_KEY_free(ec);
    return nullptr;
  }
  qel::mivera::EvpPkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
  return key.release();
}

// The CRT exponentiation of a soft key object: OpenSSL's own, on the input blinded with the
// key's kept values and unblinded after. OpenSSL calls it for every private operation of an
// object that has its CRT numbers, as makeKeptBlindingRsaKey's objects always have.
int modExpWithKeptBlinding(BIGNUM* result, const BIGNUM* input, RSA* rsa, BN_CTX* ctx) {
  auto* blinding = static_cast<qel::pki::RsaBlinding*>(RSA_get_ex_data(rsa, methods().blindingIndex));
  const auto modExp = RSA_meth_get_mod_exp(RSA_PKCS1_OpenSSL());
  if (blinding == nullptr || modExp == nullptr) {
    return 0;
  }
  BN_CTX_start(ctx);
  BIGNUM* blinded = BN_CTX_get(ctx);
  const bool ok = blinded != nullptr && BN_copy(blinded, input) != nullptr &&
                  blinding->blind(blinded, RSA_get0_n(rsa), RSA_get0_e(rsa), ctx) &&
                  modExp(result, blinded, rsa, ctx) == 1 && blinding->unblind(result, ctx);
  BN_CTX_end(ctx);
  return ok ? 1 : 0;
}

}  // namespace

namespace qel::pki {

EVP_PKEY* makeKeptBlindingRsaKey(const RsaKeyNumbers& numbers, RsaBlinding& blinding) {
  std::array<mivera::BignumPtr, std::tuple_size_v<RsaKeyNumbers>> values;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (!numbers[i].empty()) {
      values[i].reset(BN_bin2bn(numbers[i].data(), static_cast<int>(numbers[i].size()), nullptr));
    }
    if (!values[i]) {
      return nullptr;
    }
  }
  // RSA_set0_* take the numbers over and flag the private ones constant-time.
  const auto handOver = [&values](int result, std::initializer_list<std::size_t> taken) {
    for (const std::size_t i : taken) {
      if (result == 1) values[i].release();
    }
    return result == 1;
  };
  const Methods& m = methods();
  RSA* rsa = m.keptBlinding != nullptr ? RSA_new() : nullptr;
  const bool built = rsa != nullptr && RSA_set_method(rsa, m.keptBlinding) == 1 &&
                     handOver(RSA_set0_key(rsa, values[0].get(), values[1].get(), values[2].get()), {0, 1, 2}) &&
                     handOver(RSA_set0_factors(rsa, values[3].get(), values[4].get()), {3, 4}) &&
                     handOver(RSA_set0_crt_params(rsa, values[5].get(), values[6].get(), values[7].get()), {5, 6, 7}) &&
                     RSA_set_ex_data(rsa, m.blindingIndex, &blinding) == 1;
  if (built) {
    RSA_set_flags(rsa, RSA_FLAG_NO_BLINDING);
  }
  mivera::EvpPkeyPtr key(built ? EVP_PKEY_new() : nullptr);
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);  // a legacy object, freed by its own function, which wipes the private numbers
    ERR_clear_error();
    return nullptr;
  }
  return key.release();
}

EVP_PKEY* makeTokenKey(const EVP_PKEY* publicKey, const std::shared_ptr<TokenKeyLink>& link, int certNr) {
  if (publicKey == nullptr || !link) {
    return nullptr;
  }
  const std::string spki = publicKeyInfo(publicKey);
  EVP_PKEY* key = nullptr;
  if (!spki.empty()) {
    switch (EVP_PKEY_get_base_id(publicKey)) {
      case EVP_PKEY_RSA:
        key = makeRsaKey(spki, new KeyBinding{link, certNr});
        break;
      case EVP_PKEY_EC:
        key = makeEcKey(spki, new KeyBinding{link, certNr});
        break;
      default:
        break;
    }
  }
  if (key == nullptr) {
    ERR_clear_error();
  }
  return key;
}

}  // namespace qel::pki

int RsaPrivEncViaInterface(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  KeyBinding* binding = bindingOf(rsa);
  // The token pads the DigestInfo (or bare digest) it is given with PKCS#1 type 1 itself.
  if (binding == nullptr || padding != RSA_PKCS1_PADDING || flen < 0) {
    return -1;
  }
  const int size = RSA_size(rsa);
  return binding->link->use(
      [&](QelPkiInterface& token) {
        int length = size;
        int err = 0;
        if (token.RsaPrivateEncrypt(binding->certNr, from, flen, to, &length, &err) == 0 || length <= 0 ||
            length > size) {
          return -1;
        }
        return length;
      },
      -1);
}

int RsaPrivDecViaInterface(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  KeyBinding* binding = bindingOf(rsa);
  if (binding == nullptr || flen < 0) {
    return -1;
  }
  PaddingParams params;
  switch (padding) {
    case RSA_PKCS1_PADDING:
      params.SetPadding(1);
      break;
    case RSA_PKCS1_PSS_PADDING:
      params.SetPadding(2);
      break;
    case RSA_NO_PADDING:
      params.SetPadding(3);
      break;
    default:
      return -1;  // OAEP and the TLS forms cannot be left to the token
  }
  const int size = RSA_size(rsa);
  return binding->link->use(
      [&](QelPkiInterface& token) {
        int length = size;
        int err = 0;
        if (token.RsaPrivateDecrypt(binding->certNr, from, flen, &params, to, &length, &err) == 0 || length < 0 ||
            length > size) {
          return -1;
        }
        return length;
      },
      -1);
}

ECDSA_SIG* EcSignViaInterface(const unsigned char* digest, int digestLen, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
  KeyBinding* binding = bindingOf(key);
  if (binding == nullptr || digestLen < 0) {
    return nullptr;
  }
  return binding->link->use(
      [&](QelPkiInterface& token) -> ECDSA_SIG* {
        unsigned char raw[256];
        int length = sizeof raw;
        int err = 0;
        if (token.SignHash(binding->certNr, digest, digestLen, nullptr, raw, &length, &err) == 0 || length <= 0 ||
            length > static_cast<int>(sizeof raw)) {
          return nullptr;
        }
        // The token answers r | s, both halves of equal length.
        EcDsaSignConverter converter(raw, static_cast<unsigned>(length), false);
        const ECDSA_SIG* decoded = converter.getEcdsaSig();
        if (decoded == nullptr) {
          return nullptr;
        }
        qel::mivera::BignumPtr r(BN_dup(ECDSA_SIG_get0_r(decoded)));
        qel::mivera::BignumPtr s(BN_dup(ECDSA_SIG_get0_s(decoded)));
        qel::mivera::OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
        if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
          return nullptr;
        }
        r.release();  // the signature owns both now
        s.release();
        return sig.release();
      },
      static_cast<ECDSA_SIG*>(nullptr));
}
