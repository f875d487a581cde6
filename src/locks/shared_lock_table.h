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

// The two named objects' names. Tests point later Create calls at objects
// of their own, so that a test that needs a table no one else holds does not
// disturb other users of the real ones; the product never calls this. Null
// restores the real names. The strings must outlive the tables created.
void SetNamedObjectNamesForTesting(char const* mutexName, char const* sectionName);

struct LockTableHeader;
struct LockSlot;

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
    // Throws LockRegistryError (1 to 4; 1 also when the table object itself
    // cannot be allocated); a failed creation leaves no handle open and
    // nothing allocated.
    static SharedLockTable* Create(std::uint32_t ownerTag);
    // Frees the calling thread's slots, closes the named objects and deletes
    // the table. Never throws: when the mutex is not obtained within 3000 ms
    // the calling thread's slots are freed without it (a held slot is written
    // by its holder alone) and the objects are closed all the same. Null does
    // nothing.
    static void Destroy(SharedLockTable* table);

    // True when the calling thread holds the lock afterwards (newly claimed
    // or already held); false when another thread or a running process holds
    // it, no slot is free, the header is not the table's format, or name is
    // null, or the slot cannot be marked as this process's. A slot of the
    // key whose process is known to have ended is taken over. Throws code 2.
    bool TryAcquire(char const* name);
    // Frees the calling thread's slots of that name; a lock the caller does
    // not hold, or a null name, changes nothing. Throws code 2.
    void Release(char const* name);
    // Some slot holds the key / a slot of the calling thread holds it.
    // Throw code 2.
    bool IsHeld(LockKey const& key);
    bool IsHeldByCaller(LockKey const& key);

    std::uint32_t ownerTag() const { return ownerTag_; }

private:
    SharedLockTable() = default;
    // Slots IsHeld visits: the header's slot-area size over 32, never more
    // than the view holds. Call under the mutex.
    std::uint32_t SlotCount() const;
    // The header's format word and slot-area size are the ones this table
    // writes. Call under the mutex.
    bool HeaderIsTheFormat() const;
    // Index of a slot of the calling thread that holds the key, or -1.
    // Call under the mutex.
    int CallersSlot(LockKey const& key) const;
    // The slot is the calling thread's: its ids, and no other process's
    // mark on it. Call under the mutex.
    bool IsCallers(std::uint32_t index, std::uint32_t processId, std::uint32_t threadId) const;
    // The slot's holder, not the caller's process, is known to have ended.
    // Call under the mutex.
    bool HolderHasEnded(std::uint32_t index, std::uint32_t processId) const;
    // Frees the slot and takes the caller's mark off it. Call under the mutex.
    void Free(std::uint32_t index);

    platform::Handle section_ = nullptr;
    platform::Handle mutex_ = nullptr;
    void* view_ = nullptr;
    LockTableHeader* header_ = nullptr;
    LockSlot* slots_ = nullptr;
    std::uint32_t ownerTag_ = 0;
};

}  // namespace locks
