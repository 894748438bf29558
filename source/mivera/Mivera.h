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

#include <openssl/types.h>

#include <string>

// OpenSSL's thread-identity record of the callbacks below (declared by OpenSSL only with its
// deprecated interfaces).
struct crypto_threadid_st;

namespace qel::mivera {

// True when the library is set up (also for later holders of a successful first init).
bool init();
void cleanup();

// Whether OpenSSL allocates through the wiping allocator (SecureAlloc.h), so that its blocks
// are wiped when freed and AllocationAccount sees them: false before the first init, and
// for good in a process that used OpenSSL before it (OpenSSL then keeps its own allocator)
// or where other code had installed an allocator in OpenSSL (init keeps that one).
bool allocationsCounted();

// Records the wish for FIPS mode; only before the first init and before any other request.
void requestFipsMode(bool on);
bool isFipsMode();
// FIPS mode was requested but is not on (no "fips" provider could be loaded).
bool isFipsModeFailed();

// Lets a DH object be used outside FIPS mode while FIPS mode is on. OpenSSL 3 keeps FIPS
// mode in the properties of its algorithm fetches, not in the objects, so no object can be
// exempted: the result is 0 and dh stays as it is, in FIPS mode too (outside FIPS mode there is
// nothing to allow).
int allowNonFipsDh(DH* dh);

// The path of the libcrypto module in use, or the empty text when OpenSSL is linked into
// the program itself.
std::string openSslModulePath();

// The thread callbacks of OpenSSL before 1.1. OpenSSL 3 locks and tells its threads apart by
// itself and calls none of them: init installs nothing, the locking and thread-id callbacks do
// nothing, and idCallback gives the calling thread's system id (gettid).
void lockingCallback(int mode, int lockNumber, const char* file, int line);
void threadIdCallback(crypto_threadid_st* id);
unsigned long idCallback();

}  // namespace qel::mivera

bool mivera_init();
void mivera_cleanup();
