// Scatter-gather DMA buffers: a host buffer whose locked pages the board's
// DMA engine fills through a chain of SgDescriptors in driver memory, kept in
// a registry under its user address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/driver_protocol.h"
#include "board/results.h"
#include "platform/platform.h"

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
// The capture loop and ConfigureDma read these fields; keep the record as the
// callers lay it out (64-bit).
static_assert(sizeof(DmaBufferDesc) == 40);
static_assert(offsetof(DmaBufferDesc, userAddress) == 8);
static_assert(offsetof(DmaBufferDesc, direction) == 16);
static_assert(offsetof(DmaBufferDesc, chainBusLow) == 20);
static_assert(offsetof(DmaBufferDesc, chainBusHigh) == 24);
static_assert(offsetof(DmaBufferDesc, descriptorCount) == 28);
static_assert(offsetof(DmaBufferDesc, chain) == 32);

struct SgSlot {
    std::uint32_t marker;  // kSgSlotFree, or the slot's own number
    proto::PageLockRequest request;
    proto::PageListEntry* pageList;  // heap block of request.pageCount entries
};
static_assert(sizeof(SgSlot) == 40);
static_assert(offsetof(SgSlot, request) == 8);
static_assert(offsetof(SgSlot, pageList) == 32);

struct DmaBufferEntry {
    void* userAddress;   // null: entry free
    std::uint32_t kind;  // 1: scatter-gather buffer
    void* reserved;
    DmaBufferDesc* bufferDesc;
    std::uint32_t slot;
    std::uint32_t board;
};
static_assert(sizeof(DmaBufferEntry) == 40);
static_assert(offsetof(DmaBufferEntry, kind) == 8);
static_assert(offsetof(DmaBufferEntry, reserved) == 16);
static_assert(offsetof(DmaBufferEntry, bufferDesc) == 24);
static_assert(offsetof(DmaBufferEntry, slot) == 32);
static_assert(offsetof(DmaBufferEntry, board) == 36);

inline constexpr std::uint32_t kDmaBufferKindScatterGather = 1;

// Process-wide tables, zero at load. A slot number indexes the first three
// alike: sgAllocRequests[n] is slot n's allocation request, sgAllocReplies[n]
// the allocation reply it holds (adjusted, see BuildSgDescriptors).
extern SgSlot sgSlots[kSgSlotCount];
extern proto::DmaMemoryRecord sgAllocRequests[kSgSlotCount];
extern proto::DmaMemoryRecord sgAllocReplies[kSgSlotCount];
extern DmaBufferEntry dmaBufferRegistry[kDmaRegistryCapacity];

// Marks every page-list slot free (library start-up, after a scan).
void MarkAllSgSlotsFree();

// Releases every buffer still registered, in registry order, each through
// its own board; returns 1, or 0 at the first failed release (that entry and
// every later one stay registered). Used by CloseLibrary.
int ReleaseAllRegisteredBuffers();

// Allocates size bytes, locks their pages, builds one descriptor per page
// entry the driver reports and registers the buffer under its user address.
// Result codes: 0 success, 2 bad argument (board index, size 0, null
// address or desc), 6 board not open, 8 no memory, no device handle, no free
// slot, no free registry entry, or a driver step failed. On any result but 0
// everything acquired is released again and neither *address nor *desc is
// written. The registry keeps desc; the caller keeps it alive until the
// buffer is freed. An entry left registered by a release that failed at the
// user memory is dropped once its slot or its address goes to the new buffer.
std::uint32_t AllocSgBuffer(std::uint32_t board, std::uint32_t size, void** address, std::uint32_t direction,
                            DmaBufferDesc* desc);

// Releases every registered buffer of that board with that user address.
// 0 success (also when nothing matched, e.g. a null address), 1 a release
// failed or the buffer belongs to another board (it stays registered), 2
// board index out of range, 6 board not open.
std::uint32_t FreeDmaBuffer(std::uint32_t board, void* address);

// Gives a built slot back through the board's driver: descriptor memory
// first, then the pages, then the user memory. A failed unlock prints a
// message and does not fail the release; 1 when the user memory was
// released. 0 without any effect when the board has no device handle
// or the slot is free.
int ReleaseSgSlot(std::uint32_t board, std::uint32_t slot);

// ---- internal steps, exposed for the tests -------------------------------------

// Takes the lowest free slot for a buffer at memory and builds its chain.
// Returns 1 with *slot the slot number; on failure 0, the slot free again
// and nothing stays locked or allocated (the buffer memory is the caller's).
int ClaimSgSlot(std::uint32_t board, std::uint32_t size, void* memory, std::uint32_t* slot);

// Locks the slot's pages, obtains the descriptor memory and writes the
// chain into it; 1 when done. On failure (0) nothing stays locked or
// allocated and both DmaMemoryRecords of the slot are zero; the page list
// is the caller's.
int BuildSgDescriptors(platform::Handle device, std::uint32_t slot);

// Returns the slot's descriptor memory (when it holds any) and unlocks its
// pages; 1 when the unlock succeeded, else 0.
int ClearSgSlot(platform::Handle device, std::uint32_t slot);

}  // namespace board
