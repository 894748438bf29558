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
// (a missing configuration file on standard error instead; log files that cannot be made or
// written also on the console and in the system log). True once the listener is bound, or
// the program's stop flag was set while the bind was retried. The PKI session goes to
// session, also when a later step fails; the PKI library must be started.
//
// Checks beyond the steps themselves: OpenSSL runs on the allocator that its start-up
// installs (else a TLS session's memory cannot be counted); each "Port" is a number of 0 to
// 65535; the PKCS#12 file is a regular file, and one that does not parse is reported as
// such, not as a wrong PIN; a "crypt:" secret that the key file's keys do not decipher is
// named before the step that needs it fails. Before the listener starts (and after a failed
// step), the secrets read in the clear are written back enciphered; a secret too long for
// its enciphered form, or a file that cannot be written, stops the start with a message.
// A qelwyr.conf that is a symbolic link stays one: its target is written. With the
// certificate store (PkiType=CSP-HW) the PKI library's error lines go to the server's
// message log from before the session opens on (PkiLogForwarding.h), until a failed start
// or ForwardPkiLog(nullptr) ends that.
bool StartServer(WyrSrv& server, const WyrProgram& program, WyrPkiSession& session);
