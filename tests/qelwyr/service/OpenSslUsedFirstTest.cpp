// A program that used OpenSSL before the server started it: OpenSSL keeps its own allocator,
// no TLS session's memory can be counted, and the server does not start. This file is a test
// program of its own, whose static initialisation uses OpenSSL before any test runs.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "ServiceFixture.h"
#include "mivera/Mivera.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/service/StartServer.h"
#include "util/UdpSrv.h"

namespace qel::test {
namespace {

// OpenSSL's first allocation fixes its allocator for the process.
[[maybe_unused]] const bool usedFirst = [] {
  OPENSSL_free(OPENSSL_malloc(1));
  return true;
}();

class OpenSslUsedFirst : public ServiceTest {};

TEST_F(OpenSslUsedFirst, TheServerDoesNotStartWithoutCountingTlsMemory) {
  ASSERT_FALSE(mivera::allocationsCounted());
  writePkcs12();
  dir_.write("qelwyr.conf", "[General]\nLogPath=./logs\nPkcs12FileName=./server.p12\nPkcs12Pin=1234\n"
                            "[WYR-USER tls]\nUsername=tlsuser\nEAP-Type=TLS\n");
  WyrSrv server;
  WyrPkiSession session;
  EXPECT_FALSE(StartServer(server, program(), session));
  const std::string line =
      "OpenSSL was used before the server started it: the memory of TLS sessions cannot be counted";
  EXPECT_NE(messageLog().value_or("").find(" " + line + "\n"), std::string::npos) << messageLog().value_or("");
  EXPECT_EQ(server.Listener().boundPort(), 0) << "nothing listens";
}

}  // namespace
}  // namespace qel::test
