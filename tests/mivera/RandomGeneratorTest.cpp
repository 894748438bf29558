/*
 * Drives the process-wide RandomGenerator with a pool the test can switch off, a fake clock and an
 * observer that counts events. Each test installs the pool through usePool, which sets both
 * entropy sources and then the Recorder, so the counters hold only what happens after
 * instantiation. SetUp pins the clock at a fixed start and TearDown clears it before OpenSslTest
 * tears down. The tests cover the prediction-resistance interval, the always-reseed mode, a
 * failing pool before and after instantiation, and whether RAND_bytes and TLS handshakes run
 * through the generator.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <vector>

#include "mivera/EntropyPool.h"
#include "mivera/RandomGenerator.h"
#include "support/OpenSslTest.h"
#include "support/TlsPair.h"

namespace qel::mivera {
namespace {

// Delivers a fixed byte pattern while alive, nothing when dead.
class SwitchablePool : public EntropyPool {
 public:
  std::size_t read(void* buf, std::size_t len) override {
    // A dead pool returns 0 bytes, which the generator sees as a failed entropy draw.
    if (!alive) {
      return 0;
    }
    auto* out = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < len; ++i) {
      // The pattern wraps modulo 256, so every read of a given length gives the same bytes.
      out[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return len;
  }
  std::atomic<bool> alive{true};
};

struct Events {
  int entropyDraws = 0;
  int failedEntropyDraws = 0;
  std::vector<std::size_t> outputs;
};

class Recorder : public RandomGenerator::Observer {
 public:
  explicit Recorder(Events& events) : events_(events) {}
  // The complete flag picks the counter: a full draw counts as a success, a short one as a
  // failure.
  void entropyDrawn(const std::uint8_t*, std::size_t, bool complete) override {
    ++(complete ? events_.entropyDraws : events_.failedEntropyDraws);
  }
  void additionalInputDrawn(const std::uint8_t*, std::size_t, bool) override {}
  // Only successful outputs are kept, as their lengths, so tests can compare request sizes
  // directly.
  void outputProduced(const std::uint8_t*, std::size_t len, bool ok) override {
    if (ok) {
      events_.outputs.push_back(len);
    }
  }

 private:
  Events& events_;
};

// The fake clock reads this global, so a plain function can serve as the clock while tests move
// the time forward.
std::int64_t fakeNow = 0;
std::int64_t fakeClock() { return fakeNow; }

class RandomGeneratorTest : public test::OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    // When the base set-up has failed fatally, the clock and pool are left alone.
    if (HasFatalFailure()) {
      return;
    }
    fakeNow = 10'000'000;
    generator().setClock(fakeClock);
    pool_ = std::make_shared<SwitchablePool>();
  }
  void TearDown() override {
    generator().setClock(nullptr);
    OpenSslTest::TearDown();
  }

  static RandomGenerator& generator() { return RandomGenerator::instance(); }

  // Takes the test's pool and an observer; the events start empty after instantiation.
  void usePool(bool alwaysPredictionResistance = false) {
    // The same pool serves both entropy sources, so switching it off cuts every supply at once.
    generator().setEntropySources(pool_, pool_, alwaysPredictionResistance);
    generator().setObserver(std::make_unique<Recorder>(events_));
  }

  std::shared_ptr<SwitchablePool> pool_;
  Events events_;
};

TEST_F(RandomGeneratorTest, PredictionResistanceStartsExactlyAtTheInterval) {
  usePool();  // entropy drawn at fakeNow
  std::uint8_t out[32];
  // Instantiation drew at 10'000'000; the clock now stands one millisecond short of the interval,
  // so no fresh draw happens.
  fakeNow += RandomGenerator::predictionResistanceIntervalMs - 1;
  ASSERT_EQ(generator().generate(out, sizeof out), 1);
  EXPECT_EQ(events_.entropyDraws, 0);

  // At exactly start + interval the request reseeds, so the interval is compared with >=, not >.
  fakeNow += 1;
  ASSERT_EQ(generator().generate(out, sizeof out), 1);
  EXPECT_EQ(events_.entropyDraws, 1) << "reseeded with fresh entropy";

  // The clock has not moved since the reseed, so the elapsed time is 0 and no draw follows.
  ASSERT_EQ(generator().generate(out, sizeof out), 1);
  EXPECT_EQ(events_.entropyDraws, 1) << "the reseed restarted the interval";
}

TEST_F(RandomGeneratorTest, AlwaysPredictionResistanceDrawsOnEveryRequest) {
  usePool(true);
  std::uint8_t out[32];
  ASSERT_EQ(generator().generate(out, sizeof out), 1);
  ASSERT_EQ(generator().generate(out, sizeof out), 1);
  EXPECT_EQ(events_.entropyDraws, 2);
}

TEST_F(RandomGeneratorTest, DeadPoolFailsRandBytesUntilItRevives) {
  pool_->alive = false;
  usePool();
  unsigned char buf[32];
  EXPECT_NE(RAND_bytes(buf, sizeof buf), 1);
  EXPECT_NE(RAND_bytes(buf, sizeof buf), 1);
  // Nothing was instantiated, so each RAND_bytes retries instantiation and records another failed
  // draw.
  EXPECT_GE(events_.failedEntropyDraws, 2) << "every call tries to instantiate again";
  // The failures left errors on the queue; they are cleared so they cannot be mistaken for later
  // ones.
  ERR_clear_error();

  pool_->alive = true;
  EXPECT_EQ(RAND_bytes(buf, sizeof buf), 1);
  // Once the pool revives, both the public and the private paths succeed again.
  EXPECT_EQ(RAND_priv_bytes(buf, sizeof buf), 1);
}

TEST_F(RandomGeneratorTest, PoolDyingUnderAnInstantiatedGeneratorFailsTheNextReseed) {
  usePool(true);
  unsigned char buf[32];
  ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
  pool_->alive = false;
  // In always-reseed mode this request needs fresh entropy, and the dead pool cannot give it.
  EXPECT_NE(RAND_bytes(buf, sizeof buf), 1);
  ERR_clear_error();
  pool_->alive = true;
  EXPECT_EQ(RAND_bytes(buf, sizeof buf), 1);
}

TEST_F(RandomGeneratorTest, RandBytesAndTlsHandshakesDrawFromTheGenerator) {
  usePool();
  unsigned char buf[48];
  ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
  // One RAND_bytes call is one generator request of the same length, 48.
  ASSERT_EQ(events_.outputs, std::vector<std::size_t>{48});

  // A fresh key: key generation runs on the generator too.
  const test::Cert identity = test::CertBuilder().subject("/CN=generator").key(test::Key::ec()).build();
  test::SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  test::SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(test::useIdentity(server.get(), identity));
  // Key generation above also drew output; clearing the list leaves only what the handshake asks
  // for.
  events_.outputs.clear();
  ASSERT_TRUE(test::runHandshake(client.get(), server.get()));
  EXPECT_GE(events_.outputs.size(), 2u) << "client and server randoms at least";

  // With every entropy source gone the same handshake cannot run.
  pool_->alive = false;
  // Reinstalling with always-reseed makes every request need entropy, so with the pool dead the
  // handshake's random draws fail.
  usePool(true);
  EXPECT_FALSE(test::runHandshake(client.get(), server.get()));
  ERR_clear_error();
}

}  // namespace
}  // namespace qel::mivera
