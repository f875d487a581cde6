// The sizes of the board's stream as the library cuts it, and the words the
// user is told sizes and rates in: one home, so that a figure printed in two
// places is the same figure.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sample_ring.h"

namespace vemo {

// One half of a DMA buffer: a ring slot, and what the writer writes at a time.
inline constexpr std::uint64_t kHalfBytes = engine::kSlotBytes;
// One DMA buffer, two halves: what --size counts.
inline constexpr std::uint64_t kBufferBytes = 2 * kHalfBytes;
// The library's ring, whole (engine::kRingBytes is its bytes).
inline constexpr std::uint64_t kRingSlots = engine::kSessionSlotCount;
// What the capture loop may be ahead of the disk before it must wait: 511 of
// the ring's 512 slots, since the slot it fills next must be free.
inline constexpr std::uint64_t kRingBacklogSlots = kRingSlots - 1;
inline constexpr std::uint64_t kRingBacklogBytes = kRingBacklogSlots * kHalfBytes;
static_assert(kBufferBytes == 4u << 20 && kRingBacklogBytes == 511ull * (2u << 20));

inline constexpr double kBytesPerMiB = 1024.0 * 1024.0;

// "12.0 MiB", as the user is told sizes.
std::string Mebibytes(std::uint64_t bytes);

// MB/s (10^6 bytes a second, the board's unit) in MiB/s, as rates are shown.
double MiBps(double MBps);

// The board's rate for a bandwidth setting: code (200 - clamped) / 10
// truncated, (200 - 10 x code) MB/s, which is the stand-in's default board.
double BandwidthMBps(int bandwidth);
// The bandwidth code of a setting, as the library writes it to the board.
int BandwidthCode(int bandwidth);
// The setting, its code and the board's nominal rate at it, in words:
// "bandwidth 155 (code 4: nominally 160 MB/s, 152.6 MiB/s)".
std::string BandwidthText(int bandwidth);

}  // namespace vemo
