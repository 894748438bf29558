// Worker threads of the older layer, with a stop protocol over a shared state word.
//
// Threads run detached: nobody joins them, and their id needs no closing. A worker that is
// to be stopped watches a state word: OsStopThread sets it to OS_THREAD_STOP_REQUESTED, and
// the worker, seeing that, finishes and sets it to another value (normally
// OS_THREAD_STOPPED) before it ends.
#pragma once

#include <pthread.h>

#include <atomic>

using OsThreadId = pthread_t;

inline constexpr int OS_THREAD_STOPPED = 0;
inline constexpr int OS_THREAD_RUNNING = 1;
inline constexpr int OS_THREAD_STOP_REQUESTED = 3;

// Starts start(arg) on a new thread (stackSize 0: the default stack). *thread (when given)
// := its id. Result 1 on success.
int OsStartThread(OsThreadId* thread, void (*start)(void*), unsigned stackSize, void* arg);
// With a state word: starts the thread only when the word is OS_THREAD_STOPPED, setting it
// to OS_THREAD_RUNNING (back to OS_THREAD_STOPPED when the start fails, result 0). When the
// word was not OS_THREAD_STOPPED, nothing is started, *thread is not written and the result
// is 1. Without a state word: as OsStartThread.
int OsStartThreadOnce(OsThreadId* thread, std::atomic<int>* state, void (*start)(void*), void* arg);
// Asks a running worker to stop (state := OS_THREAD_STOP_REQUESTED), calls wake(wakeArg)
// when given to rouse a blocked worker, and waits up to polls x 100 ms (polls 0: without
// limit) for the worker to leave that state. Result 1 when it did (or never ran), 0 when the
// time ran out. A null state gives 1. thread is not used.
int OsStopThread(OsThreadId thread, std::atomic<int>* state, unsigned polls, void (*wake)(void*), void* wakeArg);
// Ends the calling thread.
[[noreturn]] void OsEndThread();
// Names the calling thread for debuggers (the first 15 characters). Result 1.
int OsSetThreadName(const char* name);
