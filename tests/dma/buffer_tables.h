// The library's scatter-gather tables as the buffer tests look at them,
// whichever driver stands behind the library.
#pragma once

#include <cstring>

#include "board/dma_buffers.h"

namespace board::test {

inline bool IsZero(proto::DmaMemoryRecord const& record) {
    static proto::DmaMemoryRecord const zero{};
    return std::memcmp(&record, &zero, sizeof record) == 0;
}

inline bool AllSlotsFree() {
    for (SgSlot const& slot : sgSlots)
        if (slot.marker != kSgSlotFree) return false;
    return true;
}

inline int RegisteredCount() {
    int n = 0;
    for (DmaBufferEntry const& e : dmaBufferRegistry) n += e.userAddress != nullptr;
    return n;
}

}  // namespace board::test
