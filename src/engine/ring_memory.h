// The memory of the capture's ring, behind CaptureResources (capture.h).
#pragma once

#include <cstddef>

namespace engine {

// A block of bytes whose first residentBytes are made resident before the
// capture starts (large pages where the system grants them;
// AllocateResident in platform.h), so that the first lap through the ring
// copies as fast as the later ones instead of faulting in a page at every
// 4 KiB. Only the slots a capture can reach need to be: a short capture
// does not pay for the whole ring. Null when the block cannot be had.
// Blocks while the pages are faulted in.
void* AllocateRingMemory(std::size_t bytes, std::size_t residentBytes);

// Releases a block of AllocateRingMemory; null is ignored.
void ReleaseRingMemory(void* ring);

}  // namespace engine
