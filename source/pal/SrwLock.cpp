/*
 * Wraps a pthread reader/writer lock set to prefer writers. Any non-zero pthread result becomes an
 * OsError through the errno mapping.
 */
#include "pal/SrwLock.h"

#include "pal/OsError.h"
#include "pal/SyncApi.h"

namespace qel {
namespace {

void check(int rc) {
  if (rc != 0) {
    throw OsError(winErrorFromErrno(rc));
  }
}

}  // namespace

SrwLock::SrwLock() {
  ensureSrwLockApi();
  pthread_rwlockattr_t attributes;
  check(::pthread_rwlockattr_init(&attributes));
  int rc = ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (rc == 0) {
    rc = ::pthread_rwlock_init(&lock_, &attributes);
  }
  ::pthread_rwlockattr_destroy(&attributes);
  check(rc);
}

SrwLock::~SrwLock() { ::pthread_rwlock_destroy(&lock_); }

void SrwLock::lockShared() { check(::pthread_rwlock_rdlock(&lock_)); }

void SrwLock::lockExclusive() { check(::pthread_rwlock_wrlock(&lock_)); }

void SrwLock::unlock() { check(::pthread_rwlock_unlock(&lock_)); }

}  // namespace qel
