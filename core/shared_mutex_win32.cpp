/*
 * Implements the Windows reader/writer lock by handing its one pointer member to the system's
 * SRWLOCK calls; a hold must be released in the mode it was taken.
 */
#include <windows.h>

#include "core/shared_mutex.h"

namespace tavrin::core {

// The member is used in place as an SRWLOCK, so the sizes must agree.
static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {

PSRWLOCK srw(void*& lock) {
  return reinterpret_cast<PSRWLOCK>(&lock);
}

}  // namespace

void SharedMutex::lock() {
  AcquireSRWLockExclusive(srw(lock_));
}

bool SharedMutex::try_lock() {
  return TryAcquireSRWLockExclusive(srw(lock_)) != 0;
}

void SharedMutex::unlock() {
  ReleaseSRWLockExclusive(srw(lock_));
}

void SharedMutex::lock_shared() {
  AcquireSRWLockShared(srw(lock_));
}

bool SharedMutex::try_lock_shared() {
  return TryAcquireSRWLockShared(srw(lock_)) != 0;
}

void SharedMutex::unlock_shared() {
  ReleaseSRWLockShared(srw(lock_));
}

}  // namespace tavrin::core
