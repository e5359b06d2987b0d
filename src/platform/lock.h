// A lock for the few places where threads meet (a cancellation and the run it
// cancels): the system's own primitive, ready as it stands, so that taking it
// never needs memory or a handle that may be short by then.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // For std::lock_guard.
  void lock();
  void unlock();

 private:
#ifdef _WIN32
  void* srw_ = nullptr;  // an SRWLOCK, at SRWLOCK_INIT
#else
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};
