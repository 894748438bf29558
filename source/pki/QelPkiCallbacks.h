// Callback types of the PKI library, shared by the manager, the sessions and the token
// interfaces.
#pragma once

class QelPkiSession;

// Receives one log line of the given level (1 errors ... 99 APDU traffic, 101 object
// life). The result is not used.
using QelPkiLogCallback = int (*)(unsigned level, const char* text);

// Told that the token of a session went away or stopped answering (state 0), or, for some
// interfaces, that it is back (state 1).
using QelPkiStateCallback = void (*)(QelPkiSession* session, int state);
