/*
 * Holds the library's one state object, the lock guard around it and the hand-over between a
 * session and whoever must stop it. A session registers its stop flag under the lock; a stop
 * request clears that flag, and a waiter then polls until the session withdraws its registration.
 * The catalogue lookups and the table reset take no lock themselves.
 */
#include "board/library_state.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace board {

constinit LibraryState libraryState{};

namespace {
constinit platform::ProcessLock stateLock;

// The registered session's stop flag; null while none is registered.
// Stored under the guard, read without it by WaitForSessionEnd.
constinit std::atomic<std::atomic<std::uint8_t>*> sessionFlag{nullptr};
}  // namespace

LibraryStateGuard::LibraryStateGuard() : held_(true) { platform::AcquireProcessLock(stateLock); }

LibraryStateGuard::LibraryStateGuard(std::uint32_t milliseconds)
    : held_(platform::AcquireProcessLockFor(stateLock, milliseconds)) {}

LibraryStateGuard::~LibraryStateGuard() {
    if (held_) platform::ReleaseProcessLock(stateLock);
}

int BeginSession(std::atomic<std::uint8_t>* stopFlag) {
    LibraryStateGuard guard;
    // The guard makes this test and the store one step, so of two sessions beginning together only
    // one registers.
    if (stopFlag == nullptr || sessionFlag.load() != nullptr) return 0;
    sessionFlag.store(stopFlag);
    return 1;
}

void EndSession() {
    LibraryStateGuard guard;
    sessionFlag.store(nullptr);
}

bool RequestSessionStop() {
    std::atomic<std::uint8_t>* const flag = sessionFlag.load();
    if (flag == nullptr) return false;
    flag->store(0);
    return true;
}

// EndSession needs the guard, so a caller still holding it would block the very session it waits
// for. With 0 milliseconds the registration is still looked at once.
bool WaitForSessionEnd(std::uint32_t milliseconds) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (sessionFlag.load() != nullptr) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        platform::Sleep(1);
    }
    return true;
}

int GetCatalogueCount(std::uint32_t* count) {
    *count = libraryState.catalogue.count;
    return 1;
}

int GetCatalogueIds(std::uint32_t index, BoardIds* ids) {
    // The limit is the capacity, not the count: index 5 with 3 devices catalogued still returns 1.
    if (index >= kCatalogueCapacity) return 0;
    CatalogueEntry const& e = libraryState.catalogue.entries[index];
    ids->vendorId = e.vendorId;
    ids->deviceId = e.deviceId;
    ids->bus = e.bus;
    ids->device = e.device;
    ids->function = e.function;
    ids->configFlags = e.configFlags;
    return 1;
}

int ResetBoardTables() {
    LibraryState& s = libraryState;
    for (std::uint32_t i = 0; i < kCatalogueCapacity; ++i) {
        std::memset(&s.resources[i], 0, sizeof s.resources[i]);
        s.handleSlots[i] = -1;
        s.deviceHandles[i] = platform::kInvalidHandle;
    }
    return 1;
}

}  // namespace board
