/*
 * Points the lock registry at names made from the process id and a counter, and undoes this on
 * destruction.
 */
#include "private_lock_objects.h"

#include <atomic>

#include "locks/shared_lock_table.h"
#include "platform/platform.h"

namespace board::test {

namespace {
std::atomic<int> counter{0};
}

PrivateLockObjects::PrivateLockObjects() {
    // In process 4242 the first stem is /vemo_dma_test_4242_0 and the next ends in _1, so
    // instances share no objects.
    std::string const stem = "/vemo_dma_test_" + std::to_string(platform::GetCurrentProcessId()) + "_" +
                             std::to_string(counter.fetch_add(1));
    mutexName_ = stem + "_DEVICE";
    sectionName_ = stem + "_FILE";
    locks::SetNamedObjectNamesForTesting(mutexName_.c_str(), sectionName_.c_str());
}

PrivateLockObjects::~PrivateLockObjects() {
    locks::SetNamedObjectNamesForTesting(nullptr, nullptr);
    RemoveNamedObject(mutexName_);
    RemoveNamedObject(sectionName_);
}

}  // namespace board::test
