#include "library/lock_table.h"

#include <cstdint>
#include <cstdio>

#include "locks/shared_lock_table.h"

namespace vemo {

namespace {

// The tag of the host's own opening of the lock table, which only looks and
// claims nothing.
constexpr std::uint32_t kLookerTag = 0x766D7374;

}  // namespace

std::vector<unsigned> HeldChannels(std::vector<unsigned> const& boards) {
    std::vector<unsigned> held;
    locks::SharedLockTable* table = nullptr;
    try {
        table = locks::SharedLockTable::Create(kLookerTag);
        for (unsigned board : boards) {
            char name[32];
            std::snprintf(name, sizeof name, "dma_lock.%u.0", board);
            if (table->IsHeld(locks::MakeLockKey(name))) held.push_back(board);
        }
    } catch (locks::LockRegistryError const&) {
        held.clear();
    }
    locks::SharedLockTable::Destroy(table);
    return held;
}

}  // namespace vemo
