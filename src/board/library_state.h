// The board access library's one process-wide state: the device catalogue,
// the static tables indexed by catalogue index, the per-board arrays indexed
// by board index, the board count and the lock registry.
//
// The tables that describe open devices (deviceHandles, handleSlots,
// resources) are addressed by board index, and so are the per-board arrays;
// matchIndex[board] names the board's catalogue entry. When every catalogued
// device is counted the two indices are the same number. Callers keep one
// open-to-close span at a time (the exports take care of that). Start-up,
// shutdown, board information and the console control handler hold
// LibraryStateGuard, so that an event cannot close the library under one of
// the others; a running session registers with it (BeginSession), so that
// the handler stops the session and waits for it to end before closing.
//
// Everything here is zero at load (constant initialisation only), so loading
// the library runs no code of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "board/driver_protocol.h"
#include "platform/platform.h"

namespace locks {
class SharedLockTable;
}

namespace board {

inline constexpr std::uint32_t kCatalogueCapacity = 100;
inline constexpr int kBarCount = proto::kBarCount;
inline constexpr std::uint32_t kVemoVendorId = 0x1556;
inline constexpr std::uint32_t kDevicePathCapacity = 256;
inline constexpr std::uint32_t kConfigFlagDisabled = 1u << 0;

// A catalogued device counts as a board when it carries the library's vendor
// id and is not disabled. InitLibrary counts the boards and RescanCatalogue
// builds matchIndex by this one rule, in catalogue order, so board k and
// matchIndex[k] name the same device even when the catalogue also holds
// devices that are not counted.
inline bool IsCountedBoard(std::uint32_t vendorId, std::uint32_t configFlags) {
    return vendorId == kVemoVendorId && (configFlags & kConfigFlagDisabled) == 0;
}

struct CatalogueEntry {
    std::uint32_t bus;
    std::uint32_t device;
    std::uint32_t function;
    std::uint32_t vendorId;
    std::uint32_t deviceId;
    std::uint32_t subsystemVendorId;
    std::uint32_t subsystemId;
    std::uint32_t configFlags;  // bit 0 set: device disabled
    char devicePath[kDevicePathCapacity];
};

struct DeviceCatalogue {
    std::uint32_t count;
    std::uint32_t vendorFilter;                  // 0 = any
    std::uint32_t deviceFilter;                  // 0 = any
    CatalogueEntry entries[kCatalogueCapacity];  // free: vendorId and deviceId both 0
};

// What OpenBoard learned about the six BARs of one device.
struct DeviceResources {
    std::uint32_t unused;
    std::uint32_t barValid[kBarCount];
    std::uint32_t barIsMemory[kBarCount];
    std::uint64_t barBusAddress[kBarCount];
    std::uint64_t barInfo64[kBarCount];
    std::uint64_t barUserAddress[kBarCount];
    std::uint32_t barInfo32[kBarCount];
};

struct BoardIds {
    std::uint32_t vendorId;
    std::uint32_t deviceId;
    std::uint32_t bus;
    std::uint32_t device;
    std::uint32_t function;
    std::uint32_t configFlags;
};

inline constexpr int kBoardStateReservedWords = 8;

struct BoardState {
    std::int32_t firstWord;  // -1 once opened; not read
    std::uint64_t reserved[kBoardStateReservedWords];
    platform::Handle workerThread;  // 0 = none
    std::uint32_t closeClearMask;   // bits cleared in register 0x188 at shutdown
    std::uint32_t busyChannels;     // bit k: channel k busy
    std::uint32_t channelCount;     // 0..15
    std::int32_t workerRunning;
};

struct BoardListEntry {
    std::uint32_t bus;
    std::uint32_t device;
    std::uint32_t function;
    std::uint32_t opened;
};
static_assert(sizeof(BoardListEntry) == 16);

inline constexpr std::uint32_t kBoardScratchBytes = 128;
struct BoardScratch {
    std::uint8_t bytes[kBoardScratchBytes];
};

using BarAddressRow = void* [kBarCount];

struct LibraryState {
    DeviceCatalogue catalogue;

    // Indexed by board index (the same as the catalogue index while every
    // catalogued device is counted).
    platform::Handle deviceHandles[kCatalogueCapacity];  // closed: kInvalidHandle (0 before the first scan)
    std::int32_t handleSlots[kCatalogueCapacity];        // free: -1
    std::int32_t matchIndex[kCatalogueCapacity];         // catalogue index of board k, or -1
    DeviceResources resources[kCatalogueCapacity];

    BoardIds boardIdTable[kCatalogueCapacity];
    proto::ResourceInfo resourceScratch;

    // Per-board arrays, boardCount elements each; null when absent.
    BoardState* boardStates;
    platform::Handle* boardHandles;
    BarAddressRow* barAddresses;
    platform::ConditionVariable* boardConditions;
    platform::CriticalSection* boardLocks;
    BoardScratch* boardScratch;
    BoardListEntry* boardList;

    std::uint32_t boardCount;
    locks::SharedLockTable* lockRegistry;  // non-null: the library is started
};

// The process's one state (zero at load).
extern LibraryState libraryState;

// Held for the length of one start-up, shutdown, console event or board
// information call, so that they run one at a time. The console control
// handler runs on a thread of the system's and closes the library; without
// this it could release the per-board arrays while the host's thread is
// still opening, closing or reading them. The waiter sleeps in the
// platform's lock: the holder may be waiting for the driver or the lock
// registry.
class LibraryStateGuard {
public:
    // Waits as long as the holder takes (the host's own calls).
    LibraryStateGuard();
    // Waits at most the given milliseconds; held() tells whether it got the
    // state.
    explicit LibraryStateGuard(std::uint32_t milliseconds);
    ~LibraryStateGuard();
    LibraryStateGuard(LibraryStateGuard const&) = delete;
    LibraryStateGuard& operator=(LibraryStateGuard const&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// A stream session in progress, as the console control handler must know
// it: from before its OpenLibrary to after its CloseLibrary, the board
// prompt, the set-up, the capture and its clean-up included. The handler
// asks a registered session to stop and lets it end by itself before it
// closes the library, instead of releasing the DMA buffer, the ring and the
// per-board arrays under the running loop, its writer or a session that is
// still to read the board report.
//
// BeginSession registers the calling session (1; 0 when one is registered
// already or the flag is null); stopFlag is the flag its every step
// watches, which a stop request clears. EndSession, once the session has
// closed the library, takes the registration back. Both hold
// LibraryStateGuard for a moment.
int BeginSession(std::atomic<std::uint8_t>* stopFlag);
void EndSession();

// For the console control handler, with LibraryStateGuard held: asks the
// registered session to stop (its flag cleared); false when none is
// registered.
bool RequestSessionStop();
// Without the guard held: waits at most the given milliseconds for the
// registered session, if any, to end; true when none is registered by then.
bool WaitForSessionEnd(std::uint32_t milliseconds);

// Board open test shared by the public operations: index below boardCount
// and boardHandles[board] not all ones.
inline bool IsBoardOpen(std::uint32_t board) {
    LibraryState const& s = libraryState;
    return board < s.boardCount && s.boardHandles != nullptr && s.boardHandles[board] != platform::kInvalidHandle;
}

// GetCatalogueCount: writes DeviceCatalogue.count; returns 1.
int GetCatalogueCount(std::uint32_t* count);
// GetCatalogueIds: 0 when index >= 100; otherwise copies the ids of entry
// index and returns 1.
int GetCatalogueIds(std::uint32_t index, BoardIds* ids);
// ResetBoardTables: clears every DeviceResources record, frees every handle
// slot and marks every device handle closed; returns 1.
int ResetBoardTables();

}  // namespace board
