// The test client's receive path: the server's datagrams of a conversation, replayed over
// loopback UDP to a WyrTestClient in one of its variants (EAP-MD5, EAP-TLS with several
// cipher suites and versions). The client draws its random bytes from a fixed sequence, so a
// recorded server flight still fits the client's ClientHello and key exchange when it is
// replayed, and the seed generator's conversations run to the end. Input format:
// support/WyrtestHarness.h.
//
// FUZZ_TRACE=1 prints what the client prints when an input is replayed.
#include <cstdint>
#include <cstdio>
#include <span>

#include "support/FuzzRandom.h"
#include "support/LoopbackPeer.h"
#include "support/Report.h"
#include "support/ServerHarness.h"
#include "support/WyrtestHarness.h"
#include "x509/TlsHelper.h"

namespace {

std::FILE* out = nullptr;

fuzz::LoopbackPeer& peer() {
  static fuzz::LoopbackPeer server;
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TlsHelperInit();
  fuzz::installDeterministicRandom();
  out = fuzz::traceWanted() ? stdout : std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::resetRandom(fuzz::clientSeed);
  peer().serve(fuzz::replay(std::span(data + 1, size - 1)));
  fuzz::runClient(fuzz::clientVariant(data[0]), peer().port(), out);
  peer().finish();
  return 0;
}
