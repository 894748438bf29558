// Start-up of the server from its configuration file qelwyr.conf, which lies beside the
// executable: log files, syslog settings, the key file of the enciphered values, the PKI
// session with the server's certificate and private key, the users and the listener.
#pragma once

#include <memory>

class QelPkiSession;
class WyrSrv;
struct WyrProgram;

struct WyrPkiSessionClose {
  void operator()(QelPkiSession* session) const;
};
// The server's PKI session; it stays open while the server runs.
using WyrPkiSession = std::unique_ptr<QelPkiSession, WyrPkiSessionClose>;

// Runs the start-up steps on the server and reports the first failure in the message log
// (a missing configuration file on standard error instead). True once the listener is
// bound, or the program's stop flag was set while the bind was retried. The PKI session
// goes to session, also when a later step fails; the PKI library must be started. The
// configuration file is saved at the end when reading it changed it (plain secrets written
// back enciphered).
bool StartServer(WyrSrv& server, const WyrProgram& program, WyrPkiSession& session);
