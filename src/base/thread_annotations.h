// Clang's thread-safety attributes under short names: a field names the lock
// that guards it, a function the locks it needs or takes, and a clang build
// with -Wthread-safety checks every access against them. Other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define PLOZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLOZ_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#ifndef CAPABILITY
#define CAPABILITY(name) PLOZ_THREAD_ANNOTATION(capability(name))
#endif

// An object that holds a lock from its construction to its destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY PLOZ_THREAD_ANNOTATION(scoped_lockable)
#endif

// The field is read and written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) PLOZ_THREAD_ANNOTATION(guarded_by(x))
#endif

// What the pointer points to is read and written only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) PLOZ_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// Whoever holds both takes this lock before (after) the named ones.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) PLOZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) PLOZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// The caller holds the locks (and still holds them on return).
#ifndef REQUIRES
#define REQUIRES(...) PLOZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// The caller must not hold the locks: the function takes them itself.
#ifndef EXCLUDES
#define EXCLUDES(...) PLOZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// The function takes (gives up) the locks and returns with them held (free).
#ifndef ACQUIRE
#define ACQUIRE(...) PLOZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) PLOZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// The function checks, or promises, that the lock is held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) PLOZ_THREAD_ANNOTATION(assert_capability(x))
#endif

// The function returns a reference to the lock.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) PLOZ_THREAD_ANNOTATION(lock_returned(x))
#endif

// The function's body is not checked. Kept for the few accessors that hand
// out a guarded object's parts that need no lock (atomics); each says why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS PLOZ_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
