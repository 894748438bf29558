// The generator's output checked byte for byte against a CTR-DRBG driven by hand. The
// generator keeps the personalisation of its first instantiation for the whole process, so
// this test needs a process whose first entropy pool is the test's: it runs without
// mivera::init (whose pool is the kernel's) and loads OpenSSL's provider itself.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mivera/EntropyPool.h"
#include "mivera/OpenSslPtr.h"
#include "mivera/RandomGenerator.h"

namespace qel::mivera {
namespace {

// Every read starts the same pattern afresh, so entropy, nonce, personalisation and
// additional input are all known prefixes of it.
std::vector<unsigned char> pattern(std::size_t len) {
  std::vector<unsigned char> bytes(len);
  for (std::size_t i = 0; i < len; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 13 + 5);
  }
  return bytes;
}

class PatternPool : public EntropyPool {
 public:
  std::size_t read(void* buf, std::size_t len) override {
    const auto bytes = pattern(len);
    std::memcpy(buf, bytes.data(), len);
    return len;
  }
};

using RandPtr = OpenSslPtr<EVP_RAND_CTX>;

RandPtr fetchContext(const char* name, EVP_RAND_CTX* parent) {
  const OpenSslPtr<EVP_RAND> rand(EVP_RAND_fetch(nullptr, name, nullptr));
  return RandPtr(EVP_RAND_CTX_new(rand.get(), parent));
}

// An AES-256 CTR-DRBG with derivation function whose parent hands out the bytes the
// generator's pool gives: 48 bytes of entropy and a 32-byte nonce.
class ReferenceDrbg {
 public:
  ReferenceDrbg() : parent_(fetchContext("TEST-RAND", nullptr)) {
    std::vector<unsigned char> entropy = pattern(48);
    std::vector<unsigned char> nonce = pattern(32);
    unsigned int strength = 256;
    const OSSL_PARAM parentParams[] = {
        OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy.data(), entropy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, nonce.data(), nonce.size()),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_RAND_instantiate(parent_.get(), strength, 0, nullptr, 0, parentParams), 1);
    drbg_ = fetchContext("CTR-DRBG", parent_.get());
    char cipher[] = "AES-256-CTR";
    int useDf = 1;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_RAND_CTX_set_params(drbg_.get(), params), 1);
    std::vector<unsigned char> personalisation(32, 0);
    std::memcpy(personalisation.data(), "Brisvane", 8);
    const auto tail = pattern(24);
    std::memcpy(personalisation.data() + 8, tail.data(), tail.size());
    EXPECT_EQ(EVP_RAND_instantiate(drbg_.get(), 0, 0, personalisation.data(), personalisation.size(), nullptr), 1);
  }

  std::vector<unsigned char> generate(std::size_t len, bool withAdditionalInput) {
    std::vector<unsigned char> out(len);
    const auto additional = pattern(32);
    EXPECT_EQ(EVP_RAND_generate(drbg_.get(), out.data(), len, 0, 0, withAdditionalInput ? additional.data() : nullptr,
                                withAdditionalInput ? additional.size() : 0),
              1);
    return out;
  }

 private:
  RandPtr parent_;
  RandPtr drbg_;
};

TEST(RandomGeneratorChunk, LargeRequestsRunInChunksOf4096ThenOneDiscardedBlock) {
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(provider, nullptr);
  RandomGenerator& generator = RandomGenerator::instance();
  generator.setEntropySources(std::make_shared<PatternPool>(), std::make_shared<PatternPool>(), false);
  std::vector<unsigned char> first(10000);
  ASSERT_EQ(generator.generate(first.data(), first.size()), 1);
  std::vector<unsigned char> second(64);
  ASSERT_EQ(generator.generate(second.data(), second.size()), 1);

  ReferenceDrbg reference;
  std::vector<unsigned char> expected;
  for (std::size_t chunk : {4096, 4096, 1808}) {
    const auto part = reference.generate(chunk, true);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(first == expected) << "the 10000 bytes differ from 4096 + 4096 + 1808";
  reference.generate(16, false);
  EXPECT_TRUE(second == reference.generate(64, true)) << "a 16-byte block is thrown away after each request";
  generator.release();
  OSSL_PROVIDER_unload(provider);
}

}  // namespace
}  // namespace qel::mivera
