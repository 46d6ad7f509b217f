// A plain POSIX mutex, a scoped lock over it, and the process-wide lock that
// serialises calls into the platform SDK.
//
// Mutex is the system's default, non-recursive kind: a thread that holds it
// must not lock it again, directly or through a call, and the thread that
// locked it unlocks it. Neither class can be copied. Both carry clang's
// thread-safety attributes (<orvex/thread_annotations.h>): data guarded by a
// Mutex says so with ORVEX_GUARDED_BY, and clang's -Wthread-safety checks
// every access.

#ifndef ORVEX_MUTEX_H_
#define ORVEX_MUTEX_H_

#include <pthread.h>

#include "orvex/export.h"
#include "orvex/thread_annotations.h"

namespace orvex {

class Mutex;
namespace sdk {
ORVEX_EXPORT Mutex& SDKMutex();
}  // namespace sdk

class ORVEX_EXPORT ORVEX_CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Each returns true when the system call returned 0. None throws, logs or
  // sets errno. TryLock() is false at once when another owner holds the mutex.
  bool Lock() ORVEX_ACQUIRE();
  bool TryLock() ORVEX_TRY_ACQUIRE(true);
  bool Unlock() ORVEX_RELEASE();

 private:
  // The SDK lock's own kind, non-recursive as well (see mutex.cc).
  enum class Kind { kSpinsBeforeSleeping };
  explicit Mutex(Kind kind);
  friend Mutex& sdk::SDKMutex();

  pthread_mutex_t mutex_;
};

// Holds a Mutex locked for the lifetime of a scope, also when the scope is
// left by an exception.
//
//   {
//     LockMutex lock(sdk::SDKMutex());
//     ... calls into the platform SDK ...
//   }
//
// Should Lock() fail (a mutex already destroyed at process exit; a valid one
// never fails), the scope runs without the lock rather than abort the host
// program.
class ORVEX_EXPORT ORVEX_SCOPED_CAPABILITY LockMutex {
 public:
  explicit LockMutex(Mutex& mutex) ORVEX_ACQUIRE(mutex);
  ~LockMutex() ORVEX_RELEASE();

  LockMutex(const LockMutex&) = delete;
  LockMutex& operator=(const LockMutex&) = delete;

 private:
  Mutex& mutex_;
};

namespace sdk {

// The process-wide lock for calls into the platform SDK, built on first use
// (safely, also when several threads call at once) and destroyed at exit.
// Functions that must not be called with it held say
// ORVEX_EXCLUDES(sdk::SDKMutex()).
ORVEX_EXPORT Mutex& SDKMutex();

}  // namespace sdk
}  // namespace orvex

#endif  // ORVEX_MUTEX_H_
