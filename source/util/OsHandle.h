// Handles of the older layer's OS objects (mutexes, events, semaphores, processes, directory
// searches), waits on them, and closing them.
//
// A handle names an object of this process; a closed or unknown handle is refused with
// error 6 (invalid handle) rather than used. Failures leave the Windows error code in
// qel::lastError().
#pragma once

class OsObject;
using OsHandle = OsObject*;

inline constexpr unsigned OS_INFINITE = 0xFFFFFFFF;
inline constexpr unsigned OS_MAXIMUM_WAIT_OBJECTS = 64;

// Results of the waits.
inline constexpr unsigned OS_WAIT_OBJECT_0 = 0;       // + index of the signalled object
inline constexpr unsigned OS_WAIT_ABANDONED_0 = 0x80;  // + index of a mutex whose owner ended
inline constexpr unsigned OS_WAIT_TIMEOUT = 258;
inline constexpr unsigned OS_WAIT_FAILED = 0xFFFFFFFF;

// Waits up to ms milliseconds (OS_INFINITE: without limit) for the object. Result 0 when
// the wait failed, with *result (when given) := the error code; otherwise 1 and *result :=
// OS_WAIT_OBJECT_0, OS_WAIT_ABANDONED_0 or OS_WAIT_TIMEOUT.
int OsWaitForObject(OsHandle h, unsigned ms, unsigned* result);
// Waits for one (waitAll 0) or all of count objects (at most OS_MAXIMUM_WAIT_OBJECTS);
// results as OsWaitForObject, with the index of the object that ended the wait added.
int OsWaitForObjects(const OsHandle* handles, unsigned count, int waitAll, unsigned ms, unsigned* result);
// Closes any handle of this layer. A waiter still blocked on the object keeps it alive.
int OsCloseHandle(OsHandle h);
