// Semaphores, events and mutexes of the older layer.
//
// Creating functions take int flags whose bit 0 asks for the default security attributes
// (the object then admits the users those attributes admit); without it only the creating
// user may open a named object. Results are 1 for success and 0 for failure, with the
// Windows error code in qel::lastError().
#pragma once

#include "util/OsHandle.h"

inline constexpr int OS_FLAG_DEFAULT_SECURITY = 1;

// "Global\<name>" in buf (there is one namespace for the whole machine). A null or empty
// name, or one of 120 characters or more, is returned unchanged; otherwise the result is
// buf.
const char* OsGlobalObjectName(const char* name, char* buf, unsigned size);

// A semaphore whose count never exceeds 1, unnamed (null name) or shared between
// processes by name. Creating opens an existing semaphore of the name.
int OsCreateSemaphore(OsHandle* out, const char* name, int initialCount, int flags);
int OsOpenSemaphore(OsHandle* out, const char* name);
// Raises the count; fails with 298 (too many posts) when it is 1 already.
int OsReleaseSemaphore(OsHandle h);

// An auto-reset event, not signalled: a wait takes the signal, so one waiter wakes per set.
// Unnamed (null name), or shared between processes by name (qel::NamedEvent): creating
// opens an existing event of the name as it is; opening fails with 2 when there is none.
int OsCreateEvent(OsHandle* out, const char* name, int flags);
int OsOpenEvent(OsHandle* out, const char* name);
int OsSetEvent(OsHandle h);
int OsResetEvent(OsHandle h);

// A recursive mutex, not owned; a wait takes it. When its owner thread ends without
// releasing it, the next wait gets it with OS_WAIT_ABANDONED_0. Mutexes exist only unnamed:
// a name fails with 50 (not supported).
int OsCreateMutex(OsHandle* out, const char* name, int flags);
int OsOpenMutex(OsHandle* out, const char* name);
// Releases one level of ownership; fails with 288 (not owner) for other threads.
int OsReleaseMutex(OsHandle h);
