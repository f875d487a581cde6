// The shared lock table as it lies in the named section, a format shared by
// every process and every build of the library (all integers little-endian):
// a 32-byte header, then 32,767 slots of 32 bytes to the end of the 1 MiB
// section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "locks/shared_lock_table.h"

namespace locks {

inline constexpr char kMutexName[] = "/VEMO_LOCKS_DEVICE";
inline constexpr char kSectionName[] = "/VEMO_LOCKS_FILE";
inline constexpr std::uint32_t kMutexTimeoutMs = 3000;

inline constexpr std::uint32_t kSectionSize = 0x100000;
inline constexpr std::uint32_t kFormatWord = 1;
inline constexpr std::uint32_t kSlotAreaSize = kSectionSize - 32;  // 0xFFFE0
inline constexpr std::uint32_t kSlotCount = kSlotAreaSize >> 5;    // 32,767

// Written once, by the process that creates the section.
struct LockTableHeader {
    std::uint32_t formatWord;     // kFormatWord
    std::uint32_t reserved4;      // 0
    std::uint32_t slotAreaSize;   // kSlotAreaSize; the scans visit slotAreaSize >> 5 slots
    std::uint32_t reserved12;     // 0
    std::uint8_t reserved16[16];  // never written
};
static_assert(sizeof(LockTableHeader) == 32);
static_assert(offsetof(LockTableHeader, slotAreaSize) == 8);

// Free when processId is 0.
struct LockSlot {
    std::uint32_t processId;
    std::uint32_t threadId;
    std::uint32_t ownerTag;  // the claiming table's tag, not interpreted
    std::uint32_t reserved;  // 0
    LockKey key;
};
static_assert(sizeof(LockSlot) == 32);
static_assert(offsetof(LockSlot, threadId) == 4);
static_assert(offsetof(LockSlot, ownerTag) == 8);
static_assert(offsetof(LockSlot, reserved) == 12);
static_assert(offsetof(LockSlot, key) == 16);
static_assert(sizeof(LockTableHeader) + std::size_t{kSlotCount} * sizeof(LockSlot) == kSectionSize);

}  // namespace locks
