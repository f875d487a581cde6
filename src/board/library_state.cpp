#include "board/library_state.h"

#include <atomic>
#include <cstring>

namespace board {

constinit LibraryState libraryState{};

namespace {
// Constant-initialised on both systems (mingw's std::mutex is not), so
// loading runs no code.
constinit std::atomic_flag stateBusy = ATOMIC_FLAG_INIT;
}  // namespace

LibraryStateGuard::LibraryStateGuard() {
    while (stateBusy.test_and_set(std::memory_order_acquire)) platform::Sleep(1);
}

LibraryStateGuard::~LibraryStateGuard() { stateBusy.clear(std::memory_order_release); }

int GetCatalogueCount(std::uint32_t* count) {
    *count = libraryState.catalogue.count;
    return 1;
}

int GetCatalogueIds(std::uint32_t index, BoardIds* ids) {
    if (index >= kCatalogueCapacity) return 0;
    CatalogueEntry const& e = libraryState.catalogue.entries[index];
    ids->vendorId = e.vendorId;
    ids->deviceId = e.deviceId;
    ids->bus = e.bus;
    ids->device = e.device;
    ids->function = e.function;
    ids->configFlags = e.configFlags;
    return 1;
}

int ResetBoardTables() {
    LibraryState& s = libraryState;
    for (std::uint32_t i = 0; i < kCatalogueCapacity; ++i) {
        std::memset(&s.resources[i], 0, sizeof s.resources[i]);
        s.handleSlots[i] = -1;
        s.deviceHandles[i] = platform::kInvalidHandle;
    }
    return 1;
}

}  // namespace board
