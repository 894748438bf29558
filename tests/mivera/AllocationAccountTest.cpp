// What the allocator charges to an account, and what the account is credited when the
// blocks go: on other threads, after the account's owner, through realloc.
#include "mivera/AllocationAccount.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mivera/OpenSslPtr.h"
#include "mivera/SecureAlloc.h"
#include "support/OpenSslTest.h"
#include "support/TestPki.h"
#include "support/TlsPair.h"

namespace qel::mivera {
namespace {

void* allocate(std::size_t n) { return secureMalloc(n, __FILE__, __LINE__); }
void* reallocate(void* old, std::size_t n) { return secureRealloc(old, n, __FILE__, __LINE__); }
void release(void* block) { secureFree(block, __FILE__, __LINE__); }

TEST(AllocationAccount, BlocksCreditTheAccountTheyWereChargedTo) {
  AllocationAccount first;
  AllocationAccount second;
  void* outside = allocate(300);
  void* a = nullptr;
  void* b = nullptr;
  {
    const AllocationAccount::Scope charged(first);
    a = allocate(1000);
    EXPECT_GE(first.bytes(), 1000u);
    EXPECT_LT(first.bytes(), 1100u) << "the block, its header and the heap's bookkeeping";
    {
      const AllocationAccount::Scope inner(second);
      b = allocate(2000);
    }
    EXPECT_GE(second.bytes(), 2000u);
    EXPECT_LT(first.bytes(), 1100u) << "the inner scope's block is the second account's";
    // An uncharged block stays uncharged, also when it grows or goes inside a scope.
    outside = reallocate(outside, 5000);
    EXPECT_LT(first.bytes(), 1100u);
    release(outside);
  }
  const std::size_t firstBytes = first.bytes();
  {
    // A block credits its own account, whichever account is charged when it goes.
    const AllocationAccount::Scope charged(second);
    release(a);
  }
  EXPECT_EQ(first.bytes(), 0u);
  EXPECT_GT(firstBytes, 0u);

  // A block that moves stays with its account, also outside any scope.
  std::memset(b, 0x5A, 2000);
  b = reallocate(b, 40000);
  EXPECT_GE(second.bytes(), 40000u);
  EXPECT_EQ(static_cast<unsigned char*>(b)[1999], 0x5A);
  EXPECT_EQ(first.bytes(), 0u);
  b = reallocate(b, 10);
  EXPECT_LT(second.bytes(), 100u);
  // Freed on another thread.
  std::thread([b] { release(b); }).join();
  EXPECT_EQ(second.bytes(), 0u);
}

// The owner may go first: the blocks charged to it still credit the account's record, which
// goes with the last of them (AddressSanitizer sees a record used after it went, and a record
// that never goes as a leak).
TEST(AllocationAccount, BlocksMayOutliveTheAccountsOwner) {
  struct Case {
    const char* what;
    bool moveFirst;  // the last block grows (and moves) after the owner went
    bool otherThread;
  };
  const Case cases[] = {
      {"freed on the owner's thread", false, false},
      {"moved, then freed on another thread", true, true},
      {"freed on another thread", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AllocationAccount> account(std::in_place);
    void* first = nullptr;
    void* last = nullptr;
    {
      const AllocationAccount::Scope charged(*account);
      first = allocate(64);
      last = allocate(0);
    }
    account.reset();
    const auto finish = [&] {
      release(first);
      if (c.moveFirst) last = reallocate(last, 100000);
      release(last);
    };
    if (c.otherThread) {
      std::thread(finish).join();
    } else {
      finish();
    }
  }
}

TEST(AllocationAccount, ALimitRefusesWhatWouldTakeTheAccountBeyondIt) {
  AllocationAccount account;
  account.setLimit(4096);
  const AllocationAccount::Scope charged(account);
  void* block = allocate(2000);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x33, 2000);
  const std::size_t held = account.bytes();
  EXPECT_EQ(allocate(3000), nullptr);
  EXPECT_EQ(reallocate(block, 5000), nullptr);
  EXPECT_EQ(account.bytes(), held) << "nothing charged for what was refused";
  EXPECT_EQ(static_cast<unsigned char*>(block)[1999], 0x33) << "the block refused to grow stays";
  void* small = allocate(1000);
  EXPECT_NE(small, nullptr) << "within the limit";
  // So near the limit that the block could not be made anew at its new size: shrinking
  // needs no room all the same.
  block = reallocate(block, 1500);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(block)[1499], 0x33);
  release(small);
  {
    // Outside the account's scopes its blocks may grow: the limit bounds the owner's work.
    AllocationAccount other;
    const AllocationAccount::Scope elsewhere(other);
    block = reallocate(block, 5000);
    ASSERT_NE(block, nullptr);
    EXPECT_GT(account.bytes(), 5000u);
  }
  release(block);
  account.setLimit(0);
  void* large = allocate(100000);
  EXPECT_NE(large, nullptr) << "no limit";
  release(large);
  EXPECT_EQ(account.bytes(), 0u);
}

class AllocationAccountTls : public test::OpenSslTest {};

// A server connection charged for its making and steps holds what it read, and comes back
// to nothing when it is freed, on its thread or another one.
TEST_F(AllocationAccountTls, AConnectionsAccountFollowsWhatItHolds) {
  const test::Cert cert = test::CertBuilder().subject("/CN=account").key(test::Key::sharedRsa()).build();
  const mivera::SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  const mivera::SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(serverCtx && clientCtx && test::useIdentity(serverCtx.get(), cert));
  SSL_CTX_set_max_proto_version(clientCtx.get(), TLS1_2_VERSION);
  // The client's certificate is asked for, so that the connection reads one.
  SSL_CTX_set_verify(serverCtx.get(), SSL_VERIFY_PEER, nullptr);
  // What OpenSSL makes once for the process and the thread is made outside the account.
  ASSERT_TRUE(test::runHandshake(clientCtx.get(), serverCtx.get()));
  ERR_clear_error();

  for (const bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "freed on another thread" : "freed in the account's scope");
    AllocationAccount account;
    const mivera::SslPtr client = test::newEndpoint(clientCtx.get(), false);
    mivera::SslPtr server;
    {
      const AllocationAccount::Scope charged(account);
      server = test::newEndpoint(serverCtx.get(), true);
    }
    const std::size_t made = account.bytes();
    EXPECT_GT(made, 0u);
    SSL_do_handshake(client.get());
    test::shuttle(client.get(), server.get());
    {
      const AllocationAccount::Scope charged(account);
      SSL_do_handshake(server.get());
    }
    const std::size_t answered = account.bytes();
    EXPECT_GT(answered, made + BIO_ctrl_pending(SSL_get_wbio(server.get()))) << "the first flight and more";
    // Most of a forged 100 000-byte Certificate, which the connection keeps until it is whole.
    const std::string record("\x16\x03\x03\x40\x00", 5);
    std::string partial = record + std::string("\x0b\x01\x86\xa0", 4) + std::string(16384 - 4, '\0');
    for (int i = 0; i < 5; ++i) partial += record + std::string(16384, '\0');
    {
      const AllocationAccount::Scope charged(account);
      (void)BIO_reset(SSL_get_wbio(server.get()));
      BIO_write(SSL_get_rbio(server.get()), partial.data(), static_cast<int>(partial.size()));
      SSL_do_handshake(server.get());
      SSL_set0_rbio(server.get(), BIO_new(BIO_s_mem()));
    }
    // How much beside the message it keeps depends on OpenSSL's version.
    EXPECT_GT(account.bytes(), answered + partial.size() / 2) << "most of what it read";
    EXPECT_EQ(SSL_is_init_finished(server.get()), 0);

    if (otherThread) {
      std::thread([&server] { server.reset(); }).join();
    } else {
      const AllocationAccount::Scope charged(account);
      server.reset();
    }
    EXPECT_EQ(account.bytes(), 0u);
  }
}

}  // namespace
}  // namespace qel::mivera
