// A program in which other code installed an allocator in OpenSSL before the server started
// it, as a preloaded library does: OpenSSL keeps that allocator (the server's cannot take
// over the blocks it made), no TLS session's memory can be counted, and the server does not
// start. This file is a test program of its own, whose static initialisation installs the
// allocator before any test runs.
#include "UncountedStart.h"
#include "support/ForeignOpenSslAllocator.h"

namespace qel::test {
namespace {

[[maybe_unused]] void* const madeBeforeStart = foreignAllocator::install();

class ForeignOpenSslAllocator : public UncountedStart {};

TEST_F(ForeignOpenSslAllocator, TheServerDoesNotStartWithoutCountingTlsMemory) {
  ASSERT_NE(madeBeforeStart, nullptr);
  expectNoStart();
}

}  // namespace
}  // namespace qel::test
