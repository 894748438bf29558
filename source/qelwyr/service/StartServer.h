// Start-up of the server from its configuration file qelwyr.conf, which lies beside the
// executable: log files, syslog settings, the key file of the enciphered values, the PKI
// session with the server's certificate and private key, the users and the listener.
#pragma once

class WyrSrv;
struct WyrProgram;

// Runs the start-up steps on the server and reports the first failure in the message log
// (a missing configuration file on standard error instead). True once the listener is
// bound, or the program's stop flag was set while the bind was retried. The configuration
// file is saved at the end when reading it changed it (plain secrets written back
// enciphered).
bool StartServer(WyrSrv& server, const WyrProgram& program);
