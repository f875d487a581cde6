#include "engine/sample_ring.h"

#include <cstring>

namespace engine {

constinit SampleRing sampleRing{};

bool RingIsFull() {
    SampleRing& ring = sampleRing;
    // writeIndex is the producer's own; readIndex is the writer's and its
    // acquire keeps the producer off a slot the writer still reads.
    std::int32_t const next = (ring.writeIndex.load(std::memory_order_relaxed) + 1) % ring.slotCount;
    return next == ring.readIndex.load(std::memory_order_acquire);
}

void CopyIntoRing(void const* half) {
    SampleRing& ring = sampleRing;
    std::int32_t const write = ring.writeIndex.load(std::memory_order_relaxed);
    std::memcpy(ring.slots + static_cast<std::size_t>(write) * kSlotBytes, half, kSlotBytes);
    ring.pendingSlots.fetch_add(1, std::memory_order_acq_rel);
    ring.writeIndex.store((write + 1) % ring.slotCount, std::memory_order_release);
    // The writer ignores a negative readIndex, so this one store of the
    // producer cannot meet one of the writer's.
    if (ring.readIndex.load(std::memory_order_acquire) == -1) ring.readIndex.store(0, std::memory_order_release);
}

bool GetFirstWriteFailure(WriteFailure& failure) {
    if (sampleRing.writeFailed.load(std::memory_order_acquire) == 0) return false;
    failure = sampleRing.firstWriteFailure;
    return true;
}

}  // namespace engine
