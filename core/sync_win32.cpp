#include <windows.h>

#include <algorithm>

#include "core/sync.h"

namespace tavrin::core {

static_assert(sizeof(SRWLOCK) == sizeof(void*));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*));

namespace {

PSRWLOCK srw(void*& lock) {
  return reinterpret_cast<PSRWLOCK>(&lock);
}

PCONDITION_VARIABLE condition(void*& cv) {
  return reinterpret_cast<PCONDITION_VARIABLE>(&cv);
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

void CondVar::notify_one() {
  WakeConditionVariable(condition(cv_));
}

void CondVar::notify_all() {
  WakeAllConditionVariable(condition(cv_));
}

void CondVar::wait(std::unique_lock<Mutex>& lock) {
  waitMs(lock, -1);
}

void CondVar::waitMs(std::unique_lock<Mutex>& lock, long long ms) {
  // INFINITE is the largest DWORD; a longer finite wait is cut below it and
  // the caller waits again.
  const DWORD limit = ms < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
  // A timeout is reported by the caller's clock, not by the return value.
  (void)SleepConditionVariableSRW(condition(cv_), srw(lock.mutex()->lock_), limit, 0);
}

}  // namespace tavrin::core
