/*
 * Takes a board from its catalogue entry to an open device with mapped BARs, and back again.
 * OpenBoard claims a handle slot, opens the device path and lets RecordResources map the BARs and
 * compare them with configuration space; a failure on the way gives back what was taken.
 * CloseBoard asks the driver for the resources again and removes the mappings before closing the
 * handle those requests go through. Everything works on libraryState, including one shared scratch
 * record, and nothing here takes a lock, so calls must not overlap.
 */
#include "board/board_open.h"

#include <cstdio>
#include <cstring>

#include "board/discovery.h"
#include "board/driver_commands.h"
#include "board/library_state.h"
#include "board/register_access.h"
#include "platform/device.h"

namespace board {
namespace {

constexpr std::uint32_t kHeaderTypeRegister = 0x0C;
// The header type is the third byte of the dword at 0x0C. A multi-function device reading
// 0x00800010 still counts as type 0, since bit 23 is masked out.
constexpr std::uint32_t kHeaderTypeMask = 0x7F0000u;  // header type without the multi-function bit
constexpr std::uint32_t kBarRegisterBase = 0x10;

// Indexes here may run up to kCatalogueCapacity, while boardHandles is used only below boardCount
// and may not exist yet, so both tests must come before any access to it.
bool HasBoardEntry(std::uint32_t index) {
    return libraryState.boardHandles != nullptr && index < libraryState.boardCount;
}

// Closes the device's one handle, which deviceHandles and (once start-up has
// made the per-board arrays) boardHandles both hold.
void CloseDevice(std::uint32_t index) {
    LibraryState& s = libraryState;
    platform::Handle const handle = s.deviceHandles[index];
    s.deviceHandles[index] = platform::kInvalidHandle;
    // Exactly one branch closes the handle. Closing both stored copies would close the same handle
    // twice.
    if (HasBoardEntry(index) && s.boardHandles[index] != platform::kInvalidHandle)
        CloseBoardHandle(index);
    else if (handle != platform::kInvalidHandle)
        platform::deviceCalls.CloseHandle(handle);
}

void ClearBar(DeviceResources& r, int bar) {
    r.barValid[bar] = 0;
    r.barIsMemory[bar] = 0;
    r.barBusAddress[bar] = 0;
    r.barInfo64[bar] = 0;
    r.barUserAddress[bar] = 0;
    r.barInfo32[bar] = 0;
}

// Returns 0 on success and the error code otherwise. The record is cleared first so that nothing
// from another board's query remains in it.
std::uint32_t QueryResources(platform::Handle handle, proto::ResourceInfo* record) {
    std::memset(record, 0, sizeof *record);
    std::uint8_t request = proto::kResourceInfoRequest;
    return VemoGetResourceInfo(handle, &request, sizeof request, record, sizeof *record);
}

// Fetches the device's resources and maps or matches its BARs, once its
// handle is stored: 1 done, 0 failed (printed). Bit b of *mapped is set once
// BAR b is mapped.
int RecordResourcesMapping(std::uint32_t index, std::uint32_t* mapped) {
    LibraryState& s = libraryState;
    proto::ResourceInfo& record = s.resourceScratch;
    platform::Handle const handle = s.deviceHandles[index];

    if (std::uint32_t const error = QueryResources(handle, &record); error != 0) {
        std::printf("Failed to get resource info CODE=%u.\n", error);
        return 0;
    }
    // Any other kind counts as success with no BAR recorded, so the board still opens.
    if (record.resourceKind != proto::kResourceKindMapAll && record.resourceKind != proto::kResourceKindMatchOnly)
        return 1;

    // These carry over from one BAR to the next unless a mapping sets them.
    std::uint32_t isMemory = 0;
    std::uint64_t busAddress = 0;
    std::uint64_t userAddress = 0;
    std::uint32_t info32 = 0;
    for (int b = 0; b < kBarCount; ++b) {
        if (record.resourceKind == proto::kResourceKindMapAll) {
            if (record.barBusAddress[b] == 0) continue;
            // The call below uses the record as both input and output, so the bus address and
            // info32 are saved before it can overwrite them.
            std::uint64_t const reportedBus = record.barBusAddress[b];
            info32 = record.barInfo32[b];
            record.barIndex = static_cast<std::uint32_t>(b);
            // Here 0 means failure, the reverse of VemoGetResourceInfo.
            if (VemoUserModeAdd(handle, &record, sizeof record, &record, sizeof record) == 0) {
                std::printf(" Fail VemoUserModeAdd.\n");
                return 0;
            }
            *mapped |= 1u << b;
            busAddress = reportedBus;
            isMemory = 1;
            userAddress = record.barUserAddress[b];
        }
        std::uint32_t header = 0;
        if (ReadConfigDword(index, kHeaderTypeRegister, &header) == 0) {
            std::printf(" Failed to check if header type is 0.\n");
            return 0;
        }
        // Other header types lay out the registers after 0x10 differently, so matching stops here.
        // This is a success: BARs mapped so far stay mapped.
        if ((header & kHeaderTypeMask) != 0) return 1;
        std::uint32_t base = 0;
        if (ReadConfigDword(index, kBarRegisterBase + 4 * static_cast<std::uint32_t>(b), &base) == 0) {
            std::printf(" Failed to read m_status register.\n");
            return 0;
        }
        // The low bits of a BAR register are flags, four for memory and two for I/O. A memory BAR
        // reading 0xF7D0000C is compared as 0xF7D00000.
        std::uint64_t const masked = isMemory == 1 ? (base & ~0xFu) : (base & ~0x3u);
        // A mismatch is not an error: the BAR is left unrecorded and the loop goes on.
        if (masked == busAddress) {
            DeviceResources& r = s.resources[index];
            r.barValid[b] = 1;
            r.barIsMemory[b] = isMemory;
            r.barBusAddress[b] = busAddress;
            r.barUserAddress[b] = userAddress;
            r.barInfo32[b] = info32;
            r.barInfo64[b] = record.barInfo64[b];
        }
    }
    return 1;
}

// Undoes the mappings a failed open had added (bit b of `mapped`: BAR b),
// so nothing of the device stays mapped into the process without a record
// that would ever remove it. Results are ignored, as at close.
void RemoveMappings(platform::Handle handle, proto::ResourceInfo& record, std::uint32_t mapped) {
    for (int b = 0; b < kBarCount; ++b) {
        // A mask of 0x5, for example, removes BARs 0 and 2 only.
        if ((mapped & (1u << b)) == 0) continue;
        record.barIndex = static_cast<std::uint32_t>(b);
        VemoUserModeRemove(handle, &record, sizeof record, &record, sizeof record);
    }
}

// The same, undoing its own mappings on failure so that a board that did
// not open holds none: 1 done, 0 failed (printed); the caller closes the
// device on failure.
int RecordResources(std::uint32_t index) {
    std::uint32_t mapped = 0;
    int const result = RecordResourcesMapping(index, &mapped);
    // Has to happen before the caller closes the device, because the removal requests need the
    // open handle.
    if (result == 0) RemoveMappings(libraryState.deviceHandles[index], libraryState.resourceScratch, mapped);
    return result;
}

}  // namespace

int OpenBoard(std::uint32_t index) {
    LibraryState& s = libraryState;
    if (index >= kCatalogueCapacity) {
        std::printf("Invalid Agent index.\n");
        return 0;
    }
    if (s.handleSlots[index] != -1) {
        std::printf("Valid Handle Found[%u]=%u.\n", index, static_cast<std::uint32_t>(s.handleSlots[index]));
        return 0;
    }
    std::int32_t const entryIndex = s.matchIndex[index];
    // Without a match the board index itself picks the entry, but only for the id check below;
    // such a board is refused before anything is opened.
    CatalogueEntry const& entry =
        s.catalogue.entries[entryIndex != -1 ? static_cast<std::uint32_t>(entryIndex) : index];
    // Two zero ids mark a free catalogue entry.
    if (entry.vendorId == 0 && entry.deviceId == 0) {
        std::printf("Invalid VenID and DevID.\n");
        return 0;
    }
    std::int32_t* slot = nullptr;
    for (std::int32_t& candidate : s.handleSlots)
        if (candidate == -1) {
            // The first free slot is taken whatever the board index, and the index is stored in
            // it. That is why CloseBoard finds the slot by value. Every failure after this point
            // must set it back to -1.
            slot = &candidate;
            break;
        }
    if (slot == nullptr) {
        std::printf("Failed to assign the handle.\n");
        return 0;
    }
    *slot = static_cast<std::int32_t>(index);
    std::memset(&s.resourceScratch, 0, sizeof s.resourceScratch);

    // Storing a new handle over an open one would lose the old one for good.
    if (s.deviceHandles[index] != platform::kInvalidHandle) {
        std::printf("Device already open. [%u] = 0x%p\n", index, s.deviceHandles[index]);
        *slot = -1;
        return 0;
    }
    if (entryIndex == -1) {
        std::printf("Device is not for VEMO driver.\n");
        *slot = -1;
        return 0;
    }
    // The path comes from the catalogue entry but the handle is stored under the board index: with
    // matchIndex[0] = 3, entry 3 is opened and kept in deviceHandles[0].
    platform::Handle const handle = OpenDevicePath(static_cast<std::uint32_t>(entryIndex), PathSource::catalogue);
    s.deviceHandles[index] = handle;
    if (HasBoardEntry(index)) s.boardHandles[index] = handle;
    if (handle == platform::kInvalidHandle) {
        std::printf("Failed to open device.\n");
        *slot = -1;
        return 0;
    }

    // Needs the handle stored above, since the resource code looks it up by board index.
    if (RecordResources(index) == 0) {
        // The resource records keep what was matched before the failure.
        CloseDevice(index);
        *slot = -1;
        return 0;
    }
    return 1;
}

int CloseBoard(std::uint32_t index) {
    LibraryState& s = libraryState;
    if (index >= kCatalogueCapacity || s.deviceHandles[index] == platform::kInvalidHandle) return 0;
    platform::Handle const handle = s.deviceHandles[index];
    proto::ResourceInfo& record = s.resourceScratch;
    if (QueryResources(handle, &record) != 0) {
        std::printf("Fail VemoGetResourceInfo.\n");
        // With all bus addresses zero the loop below skips every BAR, so a failed query still lets
        // the slot and the handle be released.
        std::memset(&record, 0, sizeof record);
    }
    for (int b = 0; b < kBarCount; ++b) {
        // The same condition under which opening mapped a BAR.
        if (record.resourceKind != proto::kResourceKindMapAll || record.barBusAddress[b] == 0) continue;
        record.barIndex = static_cast<std::uint32_t>(b);
        VemoUserModeRemove(handle, &record, sizeof record, &record, sizeof record);
        ClearBar(s.resources[index], b);
    }
    for (std::int32_t& slot : s.handleSlots)
        if (slot == static_cast<std::int32_t>(index)) {
            slot = -1;
            break;
        }
    CloseDevice(index);
    return 1;
}

// Leaves the handle, slot and mappings in place; releasing them is CloseBoard's work.
int StopBoard(std::uint32_t index) {
    if (index >= kCatalogueCapacity || libraryState.deviceHandles[index] == platform::kInvalidHandle) return 0;
    VemoCancelWait(index);
    return 1;
}

// deviceHandles may hold the same handle and is not touched here. CloseDevice clears that copy
// first; any other caller has to as well, or a later CloseDevice would close the handle again.
void CloseBoardHandle(std::uint32_t index) {
    LibraryState& s = libraryState;
    platform::deviceCalls.CloseHandle(s.boardHandles[index]);
    s.boardHandles[index] = platform::kInvalidHandle;
}

}  // namespace board
