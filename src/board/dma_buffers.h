// Scatter-gather DMA buffers: a host buffer whose locked pages the board's
// DMA engine fills through a chain of SgDescriptors in driver memory, kept in
// a registry under its user address.
#pragma once

#include <cstdint>

#include "board/driver_protocol.h"

namespace board {

inline constexpr std::uint32_t kSgSlotCount = 1024;
inline constexpr std::uint32_t kDmaRegistryCapacity = 1024;
inline constexpr std::uint32_t kSgSlotFree = 0xFFFFFFFFu;

// The caller's view of an allocated buffer; the registry keeps a pointer to
// it, so the caller keeps it alive until the buffer is freed.
struct DmaBufferDesc {
    std::uint32_t bufferSize;
    void* userAddress;
    std::uint32_t direction;
    std::uint32_t chainBusLow;
    std::uint32_t chainBusHigh;
    std::uint32_t descriptorCount;
    proto::SgDescriptor* chain;  // host address of descriptor 0, a multiple of 32
};

struct SgSlot {
    std::uint32_t marker;  // kSgSlotFree, or the slot's own number
    proto::PageLockRequest request;
    proto::PageListEntry* pageList;
};

struct DmaBufferEntry {
    void* userAddress;  // null: entry free
    std::uint32_t kind;  // 1: scatter-gather buffer
    void* reserved;
    DmaBufferDesc* bufferDesc;
    std::uint32_t slot;
    std::uint32_t board;
};

inline constexpr std::uint32_t kDmaBufferKindScatterGather = 1;

// Process-wide tables, zero at load.
extern SgSlot sgSlots[kSgSlotCount];
extern proto::DmaMemoryRecord sgAllocRequests[kSgSlotCount];
extern proto::DmaMemoryRecord sgAllocReplies[kSgSlotCount];
extern DmaBufferEntry dmaBufferRegistry[kDmaRegistryCapacity];

// Marks every page-list slot free (library start-up, after a scan).
void MarkAllSgSlotsFree();

// Releases every buffer still registered, in registry order, each on its own
// board; returns false at the first failed release (that entry stays).
bool ReleaseAllRegisteredBuffers();

// Result codes: 0 success, 2 bad argument, 6 board not open, 8 allocation
// or driver failure.
std::uint32_t AllocSgBuffer(std::uint32_t board, std::uint32_t size, void** address, std::uint32_t direction,
                            DmaBufferDesc* desc);
// 0 success (also when nothing matched), 1 release failed, 2 bad board, 6 not open.
std::uint32_t FreeDmaBuffer(std::uint32_t board, void* address);
// true when the slot was released.
bool ReleaseSgSlot(std::uint32_t board, std::uint32_t slot);

}  // namespace board
