// Another process that uses the lock registry, for the tests: it takes a
// channel lock or the registry's mutex itself, says "held" (or "refused")
// on its output and keeps it until its input ends.
//   dma_lock_holder MUTEX SECTION lock NAME    claims the named lock
//   dma_lock_holder MUTEX SECTION mutex        holds the registry's mutex
// MUTEX and SECTION name the registry's objects (the test's own ones).
#include <cstdio>
#include <cstring>

#include "locks/shared_lock_table.h"
#include "platform/named_objects.h"
#include "platform/platform.h"

namespace {

void Say(char const* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

void WaitForEndOfInput() {
    while (std::fgetc(stdin) != EOF) {
    }
}

int HoldLock(char const* name) {
    locks::SharedLockTable* table = nullptr;
    try {
        table = locks::SharedLockTable::Create(1);
        Say(table->TryAcquire(name) ? "held" : "refused");
    } catch (locks::LockRegistryError const& e) {
        std::printf("registry error %d\n", e.code());
        return 3;
    }
    WaitForEndOfInput();
    locks::SharedLockTable::Destroy(table);
    return 0;
}

int HoldMutex(char const* name) {
    platform::Handle const mutex = platform::CreateMutexA(nullptr, false, name);
    std::uint32_t const wait = mutex != nullptr ? platform::WaitForSingleObject(mutex, 10000) : platform::kWaitFailed;
    if (wait != platform::kWaitObject0 && wait != platform::kWaitAbandoned) {
        Say("refused");
        return 3;
    }
    Say("held");
    WaitForEndOfInput();
    platform::ReleaseMutex(mutex);
    platform::CloseHandle(mutex);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    locks::SetNamedObjectNamesForTesting(argv[1], argv[2]);
    if (std::strcmp(argv[3], "lock") == 0 && argc == 5) return HoldLock(argv[4]);
    if (std::strcmp(argv[3], "mutex") == 0 && argc == 4) return HoldMutex(argv[1]);
    return 2;
}
