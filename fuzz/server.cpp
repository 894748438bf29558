// The server's receive path without sockets: a sequence of datagrams from a few clients into
// a WyrSrv with EAP-MD5 and EAP-TLS users, small session limits and a clock the input
// moves, so that sessions are made, replaced, evicted and expired, and whole EAP-TLS
// handshakes run: the server draws its random bytes from a fixed sequence, so a recorded
// client flight still fits the server's answers when it is replayed (the seed generator
// records such conversations). Input format: support/ServerHarness.h.
//
// FUZZ_TRACE=1 prints the server's traces when an input is replayed.
#include <cstdint>
#include <cstdio>
#include <span>

#include "qelwyr/WyrSrv.h"
#include "support/FuzzRandom.h"
#include "support/Report.h"
#include "support/ServerHarness.h"
#include "x509/TlsHelper.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TlsHelperInit();
  fuzz::installDeterministicRandom();
  fuzz::serverCredentials();
  // OpenSSL's errors of failed handshakes go to standard output: not worth the time here.
  if (!fuzz::traceWanted()) std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::resetRandom(fuzz::serverSeed);
  std::int64_t now = 1000;
  const auto server = fuzz::makeServer(&now);
  fuzz::runRecords(*server, now, std::span(data, size));
  return 0;
}
