// The certificate store's error lines (level 1 of the PKI library, tags "CSP" and "CNG") in
// the server's message log: how the choice of the server's certificate went (each
// certificate passed over, with its reason), and why a key operation failed during a
// conversation. Without it they reach only the file that a qelpki.conf's LogFile names,
// when there is one.
#pragma once

class WyrSrv;

// From now on the lines go to the server's message log, with their control characters
// escaped; null: to no server any more. Once it returns, no line reaches the server given
// before, so that server may go. The PKI library must be started.
void ForwardPkiLog(WyrSrv* server);
