/*
 * Pairs each library start with a scope guard, so OpenSSL and the PKI library stop only after the
 * server and the session are released explicitly at the end of RunServer.
 */
#include "qelwyr/service/RunServer.h"

#include <memory>

#include "pal/Clock.h"
#include "pal/ScopeGuard.h"
#include "pki/QelPki.h"
#include "pki/startup/QelPkiInit.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/WyrStopFlag.h"
#include "qelwyr/service/PkiLogForwarding.h"
#include "qelwyr/service/ServiceWrapper.h"
#include "qelwyr/service/StartServer.h"
#include "qelwyr/service/WyrProgram.h"
#include "x509/TlsHelper.h"

namespace {

constexpr std::uint32_t loopStepMs = 500;
constexpr std::int64_t expiryIntervalSeconds = 10;

}  // namespace

bool RunServer(const WyrProgram& program, bool logToConsole) {
  ReportServiceStatus(ServiceState::running);
  TlsHelperInit();
  const qel::ScopeGuard stopOpenSsl(TlsHelperCleanup);
  QelPkiInit(qelPkiPkcs12 | qelPkiCsp, 1, nullptr);
  // Guards run in reverse order of declaration, so QelPkiExit runs before TlsHelperCleanup.
  const qel::ScopeGuard stopPki(QelPkiExit);
  // Declared before the server: the session closes after the server (and its TLS context)
  // is gone.
  WyrPkiSession session;
  auto server = std::make_unique<WyrSrv>();
  server->SetLogToConsole(logToConsole || program.AsksForConsoleEcho());
  const bool started = StartServer(*server, program, session);
  if (started) MainLoop(*server);
  ReportServiceStatus(ServiceState::stopped);
  // Forwarding is cut before the server is destroyed, so no PKI log line can reach the server
  // after it is gone.
  ForwardPkiLog(nullptr);
  server.reset();
  session.reset();
  return started;
}

void MainLoop(WyrSrv& server, const WyrSleep& sleep) {
  // The deadline uses the server's clock, not a count of sleeps; e.g. with Now at 100 the first
  // expiry runs on the first step where Now is at least 110.
  std::int64_t next = server.Now() + expiryIntervalSeconds;
  while (!IsWyrStopFlagSet()) {
    if (sleep) {
      sleep(loopStepMs);
    } else {
      qel::time::sleep(loopStepMs);
    }
    if (server.Now() >= next) {
      server.ExpireSessions();
      server.RetrySyslogHost();
      server.WriteLogSummary();
      // The next deadline is taken after the work, so slow work moves the schedule back rather
      // than causing catch-up runs.
      next = server.Now() + expiryIntervalSeconds;
    }
  }
  server.WriteLogSummary(true);
  server.Log("Stop WYR Listener");
}
