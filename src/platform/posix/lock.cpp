// The lock: only POSIX specific code.
#include "lock.h"

// A mutex of the default kind, taken and given back by its owner, cannot fail.
void Lock::lock() { pthread_mutex_lock(&mutex_); }
void Lock::unlock() { pthread_mutex_unlock(&mutex_); }
