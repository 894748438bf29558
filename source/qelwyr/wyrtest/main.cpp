// wyrtest: runs one EAP conversation against a qelwyr server from the command line.
//
// Exit codes: 1 for a missing or incomplete command line and when no TLS context can be
// made; 0 otherwise. The verdict of a run is printed, not returned.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "pki/QelPki.h"
#include "pki/startup/QelPkiInit.h"
#include "qelwyr/wyrtest/WyrTestClient.h"
#include "x509/TlsHelper.h"

namespace {

void PrintUsage() {
  std::fputs("wyrtest (Wyrmark Test V3.00)\n", stdout);
  std::fputs("\n", stdout);
  std::fputs("wyrtest md5 [Username] [Password] [WYR Server] \n", stdout);
  std::fputs("wyrtest tls [Username] [WYR Server]   (TLS 1.2) \n", stdout);
  std::fputs("wyrtest tls10 [Username] [WYR Server] \n", stdout);
}

// OpenSSL and the PKI library (with its PKCS#12 interface, as in the server) run for the
// whole program; the client opens no PKI session.
class Libraries {
 public:
  Libraries() {
    TlsHelperInit();
    QelPkiInit(qelPkiPkcs12, 1, nullptr);
  }
  Libraries(const Libraries&) = delete;
  Libraries& operator=(const Libraries&) = delete;
  ~Libraries() {
    QelPkiExit();
    TlsHelperCleanup();
  }
};

int Run(int argc, char** argv) {
  const Libraries libraries;
  std::fputs("\n", stdout);
  const std::string mode = argv[1];
  if (mode == "md5") {
    if (argc != 5) {
      PrintUsage();
      return 1;
    }
    WyrTestClient(argv[4]).RunMd5Test(argv[2], argv[3]);
  } else if (mode == "tls" || mode == "tls10") {
    if (argc != 4) {
      PrintUsage();
      return 1;
    }
    const auto version = mode == "tls" ? WyrTestClient::TlsVersion::tls12 : WyrTestClient::TlsVersion::tls10;
    if (!WyrTestClient(argv[3]).RunTlsTest(argv[2], version)) {
      return 1;
    }
  } else {
    PrintUsage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Output into a pipe whose reader has gone ("| head") fails; it must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "wyrtest: %s\n", e.what());
    return 1;
  }
}
