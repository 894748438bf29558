// Start-up and shut-down of OpenSSL for the whole process.
//
// Every user of OpenSSL starts it with init() and ends it with cleanup(); the calls are
// counted, so independent holders (the TLS helper, the PKI library) can share the library.
// The first init installs the wiping allocator (it must come before any other OpenSSL call
// of the process), loads the "default" and "legacy" providers (old PKCS#12 files and MD4
// need the latter) and, when FIPS mode was requested and a "fips" provider loads, makes
// FIPS the default; then it puts the random generator on the kernel's entropy. The last
// cleanup gives the random generator up and unloads the providers: OpenSSL has no
// algorithms until the next init.
#pragma once

#include <string>

namespace qel::mivera {

// True when the library is set up (also for later holders of a successful first init).
bool init();
void cleanup();

// Records the wish for FIPS mode; only before the first init and before any other request.
void requestFipsMode(bool on);
bool isFipsMode();
// FIPS mode was requested but is not on (no "fips" provider could be loaded).
bool isFipsModeFailed();

// The path of the libcrypto module in use, or the empty text when OpenSSL is linked into
// the program itself.
std::string openSslModulePath();

}  // namespace qel::mivera

bool mivera_init();
void mivera_cleanup();
