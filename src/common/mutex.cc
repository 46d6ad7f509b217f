// The SDK lock is of its own kind: non-recursive like every Mutex, but a
// thread that finds it held spins before it sleeps. It is held only for an
// account lookup, a microsecond or two, so threads that look up accounts one
// after another (opens on a daemon's threads, the tool's work over every
// account) take turns without the cost of sleeping and being woken for each
// lookup: a sleep and a wake cost more than the wait, and the lock's holder
// pays for the wake. The spin is long enough for a few holders in turn
// (pthread's adaptive kind alone gives up after about a hundred tries, and
// eight threads opening at once then spend most of their time asleep). A
// LockMutex whose Lock() failed lets its scope run and its Unlock() fail
// harmlessly.

#include "orvex/mutex.h"

#include <cstring>

namespace orvex {
namespace {

// Tries of the SDK lock before its waiter sleeps: some tens of microseconds.
constexpr int kSdkLockSpins = 2000;

void PauseBetweenTries() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Mutex::Mutex() {
  std::memset(&mutex_, 0, sizeof(mutex_));
  pthread_mutex_init(&mutex_, nullptr);
}

Mutex::Mutex(Kind) {
  std::memset(&mutex_, 0, sizeof(mutex_));
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

// The analysis cannot see into pthreads: these three are where the
// capability is taken and let go, as their declarations say.
bool Mutex::Lock() ORVEX_NO_THREAD_SAFETY_ANALYSIS {
  if (this == &sdk::SDKMutex()) {
    for (int tries = 0; tries < kSdkLockSpins; ++tries) {
      if (pthread_mutex_trylock(&mutex_) == 0) return true;
      PauseBetweenTries();
    }
  }
  return pthread_mutex_lock(&mutex_) == 0;
}

bool Mutex::TryLock() ORVEX_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_trylock(&mutex_) == 0;
}

bool Mutex::Unlock() ORVEX_NO_THREAD_SAFETY_ANALYSIS { return pthread_mutex_unlock(&mutex_) == 0; }

LockMutex::LockMutex(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }

LockMutex::~LockMutex() { mutex_.Unlock(); }

namespace sdk {

Mutex& SDKMutex() {
  // A function-local static: built once, also when threads race to the first
  // call, and destroyed at exit.
  static Mutex mutex(Mutex::Kind::kSpinsBeforeSleeping);
  return mutex;
}

}  // namespace sdk
}  // namespace orvex
