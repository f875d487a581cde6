#include "board/library_state.h"

#include <cstring>

namespace board {

constinit LibraryState libraryState{};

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
