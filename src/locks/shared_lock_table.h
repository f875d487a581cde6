// A table of named locks in the named shared-memory section
// "/VEMO_LOCKS_FILE", guarded by the named mutex "/VEMO_LOCKS_DEVICE", shared
// by every thread of every process that uses the library. A lock is keyed by
// the MD5 digest of its name and held by a (process id, thread id) pair; a
// claim succeeds at once or fails, nothing waits.
//
// Failures of the named objects throw LockRegistryError with a code:
//   1 mutex neither created nor opened, 2 mutex not obtained within 3000 ms,
//   3 section neither created nor opened, 4 section not mapped.
#pragma once

#include <array>
#include <cstdint>
#include <exception>

#include "platform/platform.h"

namespace locks {

using LockKey = std::array<std::uint8_t, 16>;

// MD5 (RFC 1321) of the name's bytes, without the terminating zero.
LockKey MakeLockKey(char const* name);

class LockRegistryError : public std::exception {
public:
    explicit LockRegistryError(int code) : code_(code) {}
    int code() const { return code_; }
    char const* what() const noexcept override { return "lock registry failure"; }

private:
    int code_;
};

class SharedLockTable {
public:
    // Creates or opens the named objects; a new section gets its header.
    // Throws LockRegistryError (1 to 4); a failed creation leaves no handle
    // open and nothing allocated.
    static SharedLockTable* Create(std::uint32_t ownerTag);
    // Frees the calling thread's slots, closes the named objects and deletes
    // the table. Never throws (see the implementation for a mutex time-out).
    static void Destroy(SharedLockTable* table);

    // True when the calling thread holds the lock afterwards. Throws code 2.
    bool TryAcquire(char const* name);
    // Frees the calling thread's slots of that name. Throws code 2.
    void Release(char const* name);
    // Throw code 2.
    bool IsHeld(LockKey const& key);
    bool IsHeldByCaller(LockKey const& key);

    std::uint32_t ownerTag() const { return ownerTag_; }

private:
    SharedLockTable() = default;

    platform::Handle section_ = nullptr;
    platform::Handle mutex_ = nullptr;
    void* view_ = nullptr;
    struct LockTableHeader* header_ = nullptr;
    struct LockSlot* slots_ = nullptr;
    std::uint32_t ownerTag_ = 0;
};

}  // namespace locks
