#include "board/library_lifecycle.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "board/board_open.h"
#include "board/console_handler.h"
#include "board/discovery.h"
#include "board/dma_buffers.h"
#include "board/driver_commands.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "locks/shared_lock_table.h"
#include "platform/console_control.h"
#include "platform/device.h"

namespace board {
namespace {

constexpr std::uint32_t kLockRegistryOwnerTag = 1;

// Counts the start-ups, so that a console event that waited for a capture
// can tell the library it found from one started after it.
constinit std::uint64_t openGeneration = 0;

// The start-up itself, run with the LibraryStateGuard held by its public
// entries.
std::uint32_t InitLibraryHeld(std::uint32_t vendor, std::uint32_t device, std::uint32_t* boardCountOut,
                              BoardListEntry** boardListOut);

// A per-board worker's wait is completed by VemoCancelWait; a worker that
// does not end within this long leaves the shutdown stopped at it, so a
// driver that never completes the wait cannot hang the host.
constexpr std::uint32_t kWorkerStopDeadlineMs = 10000;

template <class T>
void ReleaseArray(T*& array) {
    delete[] array;
    array = nullptr;
}

template <class T>
int AllocateArray(T*& array, std::uint32_t count) {
    array = new (std::nothrow) T[count]();
    return array != nullptr;
}

// Allocates the per-board arrays, zero-filled, and initialises their
// synchronisation records at once, so that any array that exists can be
// released the one way CloseLibrary releases it.
int AllocateBoardArrays(std::uint32_t count) {
    LibraryState& s = libraryState;
    if (!AllocateArray(s.boardStates, count) || !AllocateArray(s.boardHandles, count) ||
        !AllocateArray(s.barAddresses, count))
        return 0;
    if (!AllocateArray(s.boardConditions, count)) return 0;
    for (std::uint32_t i = 0; i < count; ++i) platform::InitializeConditionVariable(&s.boardConditions[i]);
    if (!AllocateArray(s.boardLocks, count)) return 0;
    for (std::uint32_t i = 0; i < count; ++i) platform::InitializeCriticalSection(&s.boardLocks[i]);
    if (!AllocateArray(s.boardScratch, count)) return 0;
    for (std::uint32_t i = 0; i < count; ++i) s.boardHandles[i] = platform::kInvalidHandle;
    return 1;
}

void ClearReservedWords(BoardState& state) { std::memset(state.reserved, 0, sizeof state.reserved); }

// A failed start-up is undone at once, so the next OpenLibrary finds the
// library stopped rather than refusing as "already started" for ever.
std::uint32_t AbandonStartUp(std::uint32_t result, std::uint32_t* boardCountOut, BoardListEntry** boardListOut) {
    CloseLibraryHeld();
    if (boardCountOut != nullptr) *boardCountOut = 0;
    if (boardListOut != nullptr) *boardListOut = nullptr;
    return result;
}

// One decimal number of a version text; advances text past it.
int ParseVersionNumber(char const*& text, std::uint64_t* value) {
    if (*text < '0' || *text > '9') return 0;
    *value = 0;
    for (int digits = 0; *text >= '0' && *text <= '9'; ++text, ++digits) {
        if (digits == 10) return 0;  // more than any 32-bit number has
        *value = *value * 10 + static_cast<std::uint64_t>(*text - '0');
    }
    return 1;
}

}  // namespace

bool IsDriverVersionCompatible(char const* text) {
    std::uint64_t major = 0, minor = 0, revision = 0;
    if (!ParseVersionNumber(text, &major) || *text++ != '.' || !ParseVersionNumber(text, &minor) || *text++ != '.' ||
        !ParseVersionNumber(text, &revision) || *text != '\0')
        return false;
    if (major != kMinDriverMajor) return major > kMinDriverMajor;
    if (minor != kMinDriverMinor) return minor > kMinDriverMinor;
    return revision >= kMinDriverRevision;
}

int GetDriverVersionText(std::uint32_t index, char* text) {
    if (text == nullptr || index >= kCatalogueCapacity) return 0;
    platform::Handle handle = libraryState.deviceHandles[index];
    // 0 is the state at process start, before any scan has reset the table.
    if (handle != nullptr && handle != platform::kInvalidHandle) return QueryDriverVersion(handle, text) == 0 ? 1 : 0;
    handle = OpenDevicePath(0, PathSource::enumeration);
    if (handle == platform::kInvalidHandle) return 0;
    int const result = QueryDriverVersion(handle, text);
    platform::deviceCalls.CloseHandle(handle);
    return result == 0 ? 1 : 0;
}

namespace {

std::uint32_t InitLibraryHeld(std::uint32_t vendor, std::uint32_t device, std::uint32_t* boardCountOut,
                              BoardListEntry** boardListOut) {
    LibraryState& s = libraryState;
    char current[kDriverVersionTextCapacity] = {};
    if (GetDriverVersionText(0, current) == 0) {
        std::printf("Please load the VEMO PCIe driver before using Ostrel API\n");
        return 1;
    }
    if (!IsDriverVersionCompatible(current)) {
        char minimum[kDriverVersionTextCapacity + 1];
        std::snprintf(minimum, sizeof minimum, "%d.%d.%d\n", static_cast<int>(kMinDriverMajor),
                      static_cast<int>(kMinDriverMinor), static_cast<int>(kMinDriverRevision));
        std::printf("Driver version is not compatible, please update.\n");
        std::printf("Min Driver version is %s\n", minimum);
        std::printf("Current Driver version is %s\n", current);
        return 1;
    }
    // Registering again at every start-up adds nothing: the platform keeps a
    // handler once.
    if (!platform::SetConsoleCtrlHandler(ConsoleControlHandler, true)) return 1;
    if (s.lockRegistry != nullptr) return 1;
    ++openGeneration;
    try {
        s.lockRegistry = locks::SharedLockTable::Create(kLockRegistryOwnerTag);
    } catch (locks::LockRegistryError const& error) {
        return static_cast<std::uint32_t>(error.code());
    } catch (...) {
        // No exception may reach the host through the exports.
        return 1;
    }

    if (vendor == 0) return AbandonStartUp(kBadArgument, boardCountOut, boardListOut);
    if (RescanCatalogue(vendor, device) != 0) return AbandonStartUp(kFailed, boardCountOut, boardListOut);

    std::uint32_t catalogued = 0;
    GetCatalogueCount(&catalogued);
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < catalogued; ++j) {
        BoardIds& ids = s.boardIdTable[count];
        if (GetCatalogueIds(j, &ids) == 1 && IsCountedBoard(ids.vendorId, ids.configFlags)) ++count;
    }
    s.boardCount = count;
    if (boardCountOut != nullptr) *boardCountOut = count;

    if (!AllocateBoardArrays(count) || !AllocateArray(s.boardList, count))
        return AbandonStartUp(kFailed, boardCountOut, boardListOut);
    for (std::uint32_t i = 0; i < count; ++i)
        s.boardList[i] = {s.boardIdTable[i].bus, s.boardIdTable[i].device, s.boardIdTable[i].function, 0};
    if (boardListOut != nullptr) *boardListOut = s.boardList;
    return 0;
}

}  // namespace

std::uint32_t InitLibrary(std::uint32_t vendor, std::uint32_t device, std::uint32_t* boardCountOut,
                          BoardListEntry** boardListOut) {
    LibraryStateGuard guard;
    return InitLibraryHeld(vendor, device, boardCountOut, boardListOut);
}

std::uint32_t OpenLibrary(std::uint32_t vendor, std::uint32_t device, std::uint32_t* boardCountOut,
                          BoardListEntry** boardListOut) {
    LibraryStateGuard guard;
    std::uint32_t const started = InitLibraryHeld(vendor, device, boardCountOut, boardListOut);
    if (started != 0) return started;

    LibraryState& s = libraryState;
    for (std::uint32_t i = 0; i < s.boardCount; ++i) {
        if (s.boardList[i].opened == 1) continue;
        BoardState& state = s.boardStates[i];
        state.workerThread = nullptr;
        state.firstWord = -1;
        s.boardHandles[i] = platform::kInvalidHandle;
        OpenBoard(i);
        for (int b = 0; b < kBarCount; ++b)
            s.barAddresses[i][b] =
                reinterpret_cast<void*>(static_cast<std::uintptr_t>(s.resourceScratch.barUserAddress[b]));
        ClearReservedWords(state);
        if (s.boardHandles[i] == platform::kInvalidHandle || s.barAddresses[i][0] == nullptr) {
            // The board is not flagged opened, so the shutdown below would
            // pass it by: a device left open without BAR 0 is closed here.
            CloseBoard(i);
            return AbandonStartUp(kFailed, boardCountOut, boardListOut);
        }
        std::uint8_t top = 0;
        ReadBar(i, 0, reg::kBridgeInfoChannelCountByte, 1, &top, 1);
        state.channelCount = top & reg::kBridgeChannelCountMask;
        state.busyChannels = 0;
        s.boardList[i].opened = 1;
    }
    return kDone;
}

std::uint64_t LibraryOpenGeneration() { return openGeneration; }

std::uint32_t CloseLibraryHeld() {
    LibraryState& s = libraryState;
    std::uint32_t const count = s.boardCount;
    for (std::uint32_t i = 0; s.boardList != nullptr && i < count; ++i) {
        if (s.boardList[i].opened == 0) continue;
        // The walk covers the whole registry, so only the first open board
        // finds buffers to release.
        if (!ReleaseAllRegisteredBuffers()) return kFailed;
        BoardState& state = s.boardStates[i];
        if (state.workerRunning != 0) {
            if (state.workerThread != nullptr) {
                state.workerRunning = 0;
                if (StopBoard(i) == 0) return kFailed;
                if (platform::WaitForSingleObject(state.workerThread, kWorkerStopDeadlineMs) != platform::kWaitObject0)
                    return kFailed;
                state.workerThread = nullptr;
            }
            if (IsBar0Mapped(i))
                WriteRegister(i, reg::kCloseClearRegister,
                              ReadRegister(i, reg::kCloseClearRegister) & ~state.closeClearMask);
        }
        state.closeClearMask = 0;
        ClearReservedWords(state);
        if (CloseBoard(i) == 0) return kFailed;
        for (void*& address : s.barAddresses[i]) address = nullptr;
        s.boardList[i].opened = 0;
    }
    ResetBoardTables();
    // No board index may reach the arrays once their release begins.
    s.boardCount = 0;
    ReleaseArray(s.boardStates);
    ReleaseArray(s.boardHandles);
    ReleaseArray(s.barAddresses);
    ReleaseArray(s.boardList);
    if (s.lockRegistry != nullptr) {
        locks::SharedLockTable::Destroy(s.lockRegistry);
        s.lockRegistry = nullptr;
    }
    ReleaseArray(s.boardConditions);
    if (s.boardLocks != nullptr)
        for (std::uint32_t i = 0; i < count; ++i) platform::DeleteCriticalSection(&s.boardLocks[i]);
    ReleaseArray(s.boardLocks);
    ReleaseArray(s.boardScratch);
    return kDone;
}

std::uint32_t CloseLibrary() {
    LibraryStateGuard guard;
    return CloseLibraryHeld();
}

}  // namespace board
