// Clang's thread-safety attributes, under names of our own: a lock is a
// capability, the data it guards says so, and a function says which locks it
// needs, takes or lets go. Clang checks them at compile time with
// -Wthread-safety; other compilers see nothing, and nothing changes at run
// time.
//
//   class Account {
//     Mutex mutex_;
//     int balance_ ORVEX_GUARDED_BY(mutex_);
//     void Add(int amount) ORVEX_REQUIRES(mutex_);
//   };

#ifndef ORVEX_THREAD_ANNOTATIONS_H_
#define ORVEX_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ORVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVEX_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks ("mutex" names the kind in warnings).
#define ORVEX_CAPABILITY(x) ORVEX_THREAD_ANNOTATION(capability(x))

// A class whose objects hold a lock for their lifetime.
#define ORVEX_SCOPED_CAPABILITY ORVEX_THREAD_ANNOTATION(scoped_lockable)

// A member that may be read or written only with the lock held; for a
// pointer, the data it points to.
#define ORVEX_GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(guarded_by(x))
#define ORVEX_PT_GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(pt_guarded_by(x))

// A function that the caller must call with the locks held (exclusively, or
// at least shared), or without them.
#define ORVEX_REQUIRES(...) ORVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORVEX_REQUIRES_SHARED(...) ORVEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ORVEX_EXCLUDES(...) ORVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes the locks (or `this`, without arguments) and returns
// holding them; one that lets them go; one that takes them when it returns
// `x`.
#define ORVEX_ACQUIRE(...) ORVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVEX_ACQUIRE_SHARED(...) ORVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ORVEX_RELEASE(...) ORVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORVEX_RELEASE_SHARED(...) ORVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ORVEX_TRY_ACQUIRE(...) ORVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function that returns a reference to the lock `x`.
#define ORVEX_RETURN_CAPABILITY(x) ORVEX_THREAD_ANNOTATION(lock_returned(x))

// A function whose locking the analysis cannot follow; every use says why.
#define ORVEX_NO_THREAD_SAFETY_ANALYSIS ORVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // ORVEX_THREAD_ANNOTATIONS_H_
