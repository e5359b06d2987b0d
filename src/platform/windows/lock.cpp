// The lock: only Win32 specific code.
#include "lock.h"

#include <windows.h>

static_assert(sizeof(SRWLOCK) == sizeof(void*), "the lock holds an SRWLOCK in a pointer");

void Lock::lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&srw_)); }
void Lock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&srw_)); }
