// Timed locking of pthread mutexes, shared by the named mutexes and the
// process lock of the POSIX layer.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::posix {

// The ThreadSanitizer flag of a recursive mutex, for LockUntil.
#if defined(__SANITIZE_THREAD__)
inline constexpr unsigned kTsanRecursive = __tsan_mutex_write_reentrant;
#else
inline constexpr unsigned kTsanRecursive = 0;
#endif

// Now plus the given milliseconds on the monotonic clock: setting the
// system clock neither stretches nor cuts a wait for it.
inline timespec MonotonicDeadline(std::uint32_t milliseconds) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// pthread_mutex_clocklock on the monotonic clock: 0, EOWNERDEAD (a robust
// mutex whose owner died), ETIMEDOUT or another error number. tsanFlags
// describe the mutex to ThreadSanitizer (__tsan_mutex_write_reentrant for a
// recursive one), which does not intercept this call: told of the lock here
// it knows what the next unlock gives back, instead of taking it for the
// unlock of a mutex no one held.
//
// Under ThreadSanitizer a try comes first. A robust mutex whose owner ended
// is free to take, and the intercepted try repairs the sanitizer's view of
// it (which the annotations below cannot), so its next owner is not taken
// for a second one.
inline int LockUntil(pthread_mutex_t* mutex, timespec const& deadline, unsigned tsanFlags) {
#if defined(__SANITIZE_THREAD__)
    int const tried = ::pthread_mutex_trylock(mutex);
    if (tried != EBUSY) return tried;
    unsigned const flags = __tsan_mutex_try_lock | tsanFlags;
    __tsan_mutex_pre_lock(mutex, flags);
    int const rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    bool const locked = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return rc;
#else
    (void)tsanFlags;
    return ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

}  // namespace platform::posix
