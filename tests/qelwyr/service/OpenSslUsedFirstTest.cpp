// A program that used OpenSSL before the server started it: OpenSSL keeps its own allocator,
// no TLS session's memory can be counted, and the server does not start. This file is a test
// program of its own, whose static initialisation uses OpenSSL before any test runs.
#include <openssl/crypto.h>

#include "UncountedStart.h"

namespace qel::test {
namespace {

// OpenSSL's first allocation fixes its allocator for the process.
[[maybe_unused]] const bool usedFirst = [] {
  OPENSSL_free(OPENSSL_malloc(1));
  return true;
}();

class OpenSslUsedFirst : public UncountedStart {};

TEST_F(OpenSslUsedFirst, TheServerDoesNotStartWithoutCountingTlsMemory) { expectNoStart(); }

}  // namespace
}  // namespace qel::test
