// A start of the server in a process whose OpenSSL allocations it cannot count (OpenSSL
// keeps an allocator other than the server's): the start stops before it reads any secret,
// says why in the message log, and nothing listens. The test programs that include this
// set up such a process in their static initialisation.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ServiceFixture.h"
#include "mivera/Mivera.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/service/StartServer.h"
#include "util/UdpSrv.h"

namespace qel::test {

class UncountedStart : public ServiceTest {
 protected:
  void expectNoStart() {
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
};

}  // namespace qel::test
