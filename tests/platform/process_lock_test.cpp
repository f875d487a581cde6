// The platform's process lock: constant-initialised storage that is a
// ready lock, mutual exclusion, and a bounded wait that gives up while
// another thread holds it.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

using platform::ProcessLock;

constinit ProcessLock staticLock;

#if !defined(_WIN32)
TEST(ProcessLock, ZeroedStorageIsTheDefaultMutex) {
    // The lock relies on it to be constant-initialised.
    pthread_mutex_t const initialiser = PTHREAD_MUTEX_INITIALIZER;
    unsigned char zeros[sizeof initialiser] = {};
    EXPECT_EQ(std::memcmp(&initialiser, zeros, sizeof initialiser), 0);
}
#endif

TEST(ProcessLock, ABoundedWaitGivesUpWhileAnotherThreadHoldsIt) {
    platform::AcquireProcessLock(staticLock);
    // The holder lets go only after the waiter has answered, so the wait
    // ends by its deadline however the threads are scheduled.
    EXPECT_FALSE(std::async(std::launch::async, [] { return platform::AcquireProcessLockFor(staticLock, 20); }).get());
    platform::ReleaseProcessLock(staticLock);
    EXPECT_TRUE(std::async(std::launch::async, [] {
                    bool const got = platform::AcquireProcessLockFor(staticLock, 60000);
                    if (got) platform::ReleaseProcessLock(staticLock);
                    return got;
                }).get());
}

TEST(ProcessLock, TheGuardKeepsTwoThreadsApart) {
    ProcessLock lock;
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 100000; ++i) {
            platform::ProcessLockGuard guard(lock);
            ++counter;
        }
    };
    std::thread other(add);
    add();
    other.join();
    EXPECT_EQ(counter, 200000);
}

}  // namespace
