/*
 * Obtains and returns the ring's block through the platform layer.
 */
#include "engine/ring_memory.h"

#include "platform/platform.h"

namespace engine {

void* AllocateRingMemory(std::size_t bytes, std::size_t residentBytes) {
    return platform::AllocateResident(bytes, residentBytes, nullptr);
}

void ReleaseRingMemory(void* ring) {
    // Size 0 releases the whole block, so ring must be its base.
    if (ring != nullptr) platform::VirtualFree(ring, 0, platform::kMemRelease);
}

}  // namespace engine
