#include "board/dma_buffers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/driver_commands.h"
#include "board/library_state.h"

namespace board {

constinit SgSlot sgSlots[kSgSlotCount]{};
constinit proto::DmaMemoryRecord sgAllocRequests[kSgSlotCount]{};
constinit proto::DmaMemoryRecord sgAllocReplies[kSgSlotCount]{};
constinit DmaBufferEntry dmaBufferRegistry[kDmaRegistryCapacity]{};

namespace {

std::uint32_t PageListBytes(SgSlot const& slot) {
    return slot.request.pageCount * static_cast<std::uint32_t>(sizeof(proto::PageListEntry));
}

void ZeroDmaMemoryRecords(std::uint32_t slot) {
    std::memset(&sgAllocRequests[slot], 0, sizeof sgAllocRequests[slot]);
    std::memset(&sgAllocReplies[slot], 0, sizeof sgAllocReplies[slot]);
}

// Unlocks the slot's pages; 0 or the driver's error code.
std::uint32_t UnlockPages(platform::Handle device, SgSlot& slot) {
    return SendDriverCommand(device, proto::kVemoClearPageList, slot.pageList, PageListBytes(slot), &slot.request,
                             sizeof slot.request);
}

void FreeSlot(SgSlot& slot) {
    std::free(slot.pageList);
    slot.pageList = nullptr;
    slot.marker = kSgSlotFree;
}

// The device handle a board's buffers are locked through; the board index is
// the catalogue index.
platform::Handle DeviceHandle(std::uint32_t board) {
    return board < kCatalogueCapacity ? libraryState.deviceHandles[board] : platform::kInvalidHandle;
}

int FreeRegistryEntry() {
    for (std::uint32_t i = 0; i < kDmaRegistryCapacity; ++i)
        if (dmaBufferRegistry[i].userAddress == nullptr) return static_cast<int>(i);
    return -1;
}

// An entry whose release failed at the user memory stays registered, but its
// slot is free by then. Once a new buffer has been given that slot, or that
// user address (the system only hands an address out again when the old
// memory is gone), the old entry can never be released any more: it would
// only release the new buffer in its place, under the engine, and then block
// the new entry's own release. It goes when the new buffer is registered.
void DropEntriesLeftBehind(std::uint32_t slotNumber, void const* memory) {
    for (DmaBufferEntry& entry : dmaBufferRegistry)
        if (entry.userAddress != nullptr && (entry.slot == slotNumber || entry.userAddress == memory))
            entry.userAddress = nullptr;
}

}  // namespace

void MarkAllSgSlotsFree() {
    for (SgSlot& slot : sgSlots) slot.marker = kSgSlotFree;
}

int BuildSgDescriptors(platform::Handle device, std::uint32_t slotNumber) {
    SgSlot& slot = sgSlots[slotNumber];
    proto::DmaMemoryRecord& request = sgAllocRequests[slotNumber];
    proto::DmaMemoryRecord& reply = sgAllocReplies[slotNumber];
    std::uint32_t const pageCount = slot.request.pageCount;

    if (SendDriverCommand(device, proto::kVemoLockPageList, &slot.request, sizeof slot.request, slot.pageList,
                          PageListBytes(slot)) != 0) {
        ZeroDmaMemoryRecords(slotNumber);
        return 0;
    }
    // The pages are locked from here on; every refusal below unlocks them, or
    // they would stay locked with nothing left that names them. A first page
    // at bus address 0 is none the engine could be pointed at; a count of 0
    // leaves no descriptor to end the chain with, and one above the page
    // count would read page entries and write descriptors past the room the
    // page list and the descriptor block have.
    std::uint32_t const count = slot.pageList[0].count;
    if (slot.pageList[0].busAddress == 0 || count == 0 || count > pageCount) {
        UnlockPages(device, slot);
        ZeroDmaMemoryRecords(slotNumber);
        return 0;
    }

    ZeroDmaMemoryRecords(slotNumber);
    // One descriptor more than pages: the alignment below may skip up to 32 bytes.
    request.byteCount = (pageCount + 1) * static_cast<std::uint32_t>(sizeof(proto::SgDescriptor));
    if (SendDriverCommand(device, proto::kVemoAllocDmaMemory, &request, sizeof request, &reply, sizeof reply) != 0) {
        UnlockPages(device, slot);
        ZeroDmaMemoryRecords(slotNumber);
        return 0;
    }

    // Always move forward to the next 32-byte boundary, even from one: the
    // engine needs aligned descriptors, and host and bus view move alike.
    std::uint64_t const align = ~std::uint64_t{proto::kSgAlignment - 1};
    reply.savedHost = reply.hostAddress;
    reply.hostAddress = (reply.hostAddress + proto::kSgAlignment) & align;
    reply.busAddress = (reply.busAddress + proto::kSgAlignment) & align;

    auto* chain = reinterpret_cast<proto::SgDescriptor*>(static_cast<std::uintptr_t>(reply.hostAddress));
    for (std::uint32_t j = 0; j < count; ++j) {
        proto::PageListEntry const& page = slot.pageList[j];
        std::uint64_t const next = reply.busAddress + std::uint64_t{sizeof(proto::SgDescriptor)} * (j + 1);
        proto::SgDescriptor d{};
        d.status = 0;
        d.length = page.length << proto::kSgLengthShift;
        d.nextLow = static_cast<std::uint32_t>(next) | proto::kSgNextMore;
        d.nextHigh = static_cast<std::uint32_t>(next >> 32);
        d.addressLow = d.address2Low = static_cast<std::uint32_t>(page.busAddress);
        d.addressHigh = d.address2High = static_cast<std::uint32_t>(page.busAddress >> 32);
        chain[j] = d;
    }
    proto::SgDescriptor& last = chain[count - 1];
    // A buffer that ends inside a page: the last descriptor covers what the
    // entries before it leave of the buffer. With one entry per page that is
    // the part of the last page in use; an entry of several pages also
    // keeps its whole pages before that part.
    std::uint32_t const residual = slot.request.size & (proto::kPageSize - 1);
    std::uint64_t before = 0;
    for (std::uint32_t j = 0; j + 1 < count; ++j) before += slot.pageList[j].length;
    // Never beyond the last entry's own bytes, whatever the list claims.
    std::uint64_t rest = slot.request.size > before ? slot.request.size - before : residual;
    if (rest > slot.pageList[count - 1].length) rest = slot.pageList[count - 1].length;
    if (residual != 0) last.length = static_cast<std::uint32_t>(rest) << proto::kSgLengthShift;
    last.nextLow = (last.nextLow & ~0x1Eu) | proto::kSgNextEndOfChain;
    return 1;
}

int ClaimSgSlot(std::uint32_t board, std::uint32_t size, void* memory, std::uint32_t* slotOut) {
    platform::Handle const device = DeviceHandle(board);
    if (device == platform::kInvalidHandle) return 0;

    std::uint32_t number = 0;
    while (number < kSgSlotCount && sgSlots[number].marker != kSgSlotFree) ++number;
    if (number == kSgSlotCount) return 0;

    SgSlot& slot = sgSlots[number];
    slot.marker = number;
    slot.request = {};
    slot.request.userAddress = reinterpret_cast<std::uintptr_t>(memory);
    slot.request.size = size;
    slot.request.pageCount = proto::PageCount(size);
    slot.request.byte16 = 0;
    slot.request.byte17 = 1;

    slot.pageList =
        static_cast<proto::PageListEntry*>(std::calloc(slot.request.pageCount, sizeof(proto::PageListEntry)));
    if (slot.pageList == nullptr) {
        slot.marker = kSgSlotFree;
        return 0;
    }
    if (!BuildSgDescriptors(device, number)) {
        FreeSlot(slot);
        return 0;
    }
    *slotOut = number;
    return 1;
}

std::uint32_t AllocSgBuffer(std::uint32_t board, std::uint32_t size, void** address, std::uint32_t direction,
                            DmaBufferDesc* desc) {
    if (board >= libraryState.boardCount || size == 0 || address == nullptr || desc == nullptr) return kBadArgument;
    if (!IsBoardOpen(board)) return kNotOpen;

    // A buffer that could not be registered could never be found again to be
    // freed, so a full registry refuses before anything is allocated.
    if (FreeRegistryEntry() < 0) return kNoMemory;
    void* const memory =
        platform::VirtualAlloc(nullptr, size, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite);
    if (memory == nullptr) return kNoMemory;
    std::uint32_t slotNumber = 0;
    if (!ClaimSgSlot(board, size, memory, &slotNumber)) {
        platform::VirtualFree(memory, 0, platform::kMemRelease);
        return kNoMemory;
    }

    proto::DmaMemoryRecord const& reply = sgAllocReplies[slotNumber];
    desc->bufferSize = size;
    desc->userAddress = memory;
    desc->direction = direction;
    desc->chain = reinterpret_cast<proto::SgDescriptor*>(static_cast<std::uintptr_t>(reply.hostAddress));
    desc->chainBusLow = static_cast<std::uint32_t>(reply.busAddress);
    desc->chainBusHigh = static_cast<std::uint32_t>(reply.busAddress >> 32);
    desc->descriptorCount = sgSlots[slotNumber].pageList[0].count;
    *address = memory;

    if (direction != 0)
        for (std::uint32_t j = 0; j < desc->descriptorCount; ++j) desc->chain[j].length |= proto::kSgLengthDirection;

    DropEntriesLeftBehind(slotNumber, memory);
    DmaBufferEntry& entry = dmaBufferRegistry[FreeRegistryEntry()];
    entry.userAddress = memory;
    entry.kind = kDmaBufferKindScatterGather;
    entry.reserved = nullptr;
    entry.bufferDesc = desc;
    entry.slot = slotNumber;
    entry.board = board;
    return kDone;
}

int ClearSgSlot(platform::Handle device, std::uint32_t slotNumber) {
    proto::DmaMemoryRecord& reply = sgAllocReplies[slotNumber];
    if (reply.hostAddress != 0) {
        // The driver knows the block by the address it handed out, not the
        // aligned one.
        reply.hostAddress = reply.savedHost;
        SendDriverCommand(device, proto::kVemoFreeDmaMemory, &reply, sizeof reply, &sgAllocRequests[slotNumber],
                          sizeof sgAllocRequests[slotNumber]);
    }
    return UnlockPages(device, sgSlots[slotNumber]) == 0;
}

int ReleaseSgSlot(std::uint32_t board, std::uint32_t slotNumber) {
    platform::Handle const device = DeviceHandle(board);
    if (device == platform::kInvalidHandle || slotNumber >= kSgSlotCount) return 0;
    SgSlot& slot = sgSlots[slotNumber];
    if (slot.marker == kSgSlotFree) return 0;

    // Taken before the unlock: the driver answers VemoClearPageList into the
    // request record.
    void* const memory = reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot.request.userAddress));
    if (!ClearSgSlot(device, slotNumber)) std::printf("Fail to clear page list board%u index%u\n", board, slotNumber);
    ZeroDmaMemoryRecords(slotNumber);
    FreeSlot(slot);

    if (!platform::VirtualFree(memory, 0, platform::kMemRelease)) {
        std::printf("Fail to free SG-buffer#%u Addr= %p Err= %u.\n", slotNumber, memory, platform::GetLastError());
        return 0;
    }
    return 1;
}

std::uint32_t FreeDmaBuffer(std::uint32_t board, void* address) {
    if (board >= libraryState.boardCount) return kBadArgument;
    if (!IsBoardOpen(board)) return kNotOpen;
    if (address == nullptr) return kDone;
    for (DmaBufferEntry& entry : dmaBufferRegistry) {
        if (entry.userAddress != address) continue;
        // Its pages and descriptor memory belong to another board's driver;
        // releasing them through this board would leak them there.
        if (entry.board != board) return kFailed;
        if (!ReleaseSgSlot(board, entry.slot)) return kFailed;
        entry.userAddress = nullptr;
    }
    return kDone;
}

int ReleaseAllRegisteredBuffers() {
    for (DmaBufferEntry& entry : dmaBufferRegistry) {
        if (entry.userAddress == nullptr) continue;
        if (!ReleaseSgSlot(entry.board, entry.slot)) return 0;
        entry.userAddress = nullptr;
    }
    return 1;
}

}  // namespace board
