// The ring's memory: the capture's block through its resources table, and
// the platform call beneath it on both systems. That the pages are resident
// is a matter of speed, shown by bench/ring_memory_bench.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/capture.h"
#include "engine/ring_memory.h"
#include "engine/sample_ring.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kPage = 4096;

TEST(RingMemory, TheCapturesBlockIsZeroFilledWritableThroughoutAndReleased) {
    auto* const ring = static_cast<std::uint8_t*>(engine::defaultCaptureResources.AllocateRing(engine::kRingBytes, engine::kRingBytes));
    ASSERT_NE(ring, nullptr);
    std::size_t nonZero = 0;
    for (std::size_t offset = 0; offset < engine::kRingBytes; offset += kPage) nonZero += ring[offset] != 0;
    EXPECT_EQ(nonZero, 0u);
    // The first and last bytes of every slot keep what was stored there.
    for (std::size_t slot = 0; slot < engine::kSessionSlotCount; ++slot) {
        ring[slot * engine::kSlotBytes] = static_cast<std::uint8_t>(slot);
        ring[(slot + 1) * engine::kSlotBytes - 1] = static_cast<std::uint8_t>(~slot);
    }
    std::size_t wrong = 0;
    for (std::size_t slot = 0; slot < engine::kSessionSlotCount; ++slot)
        wrong += ring[slot * engine::kSlotBytes] != static_cast<std::uint8_t>(slot) ||
                 ring[(slot + 1) * engine::kSlotBytes - 1] != static_cast<std::uint8_t>(~slot);
    EXPECT_EQ(wrong, 0u);
    engine::defaultCaptureResources.ReleaseRing(ring);
    // Released: the address is no live reservation any more.
    EXPECT_FALSE(platform::VirtualFree(ring, 0, platform::kMemRelease));
}

TEST(RingMemory, ABlockThatCannotBeHadIsNull) {
    EXPECT_EQ(engine::AllocateRingMemory(std::size_t{1} << 60, engine::kRingBytes), nullptr);
    EXPECT_NE(platform::GetLastError(), platform::kErrorSuccess);
}

// A size that is no whole number of pages, large or small: usable up to its
// last byte, and released whole by its address alone.
TEST(RingMemory, AResidentBlockOfAnOddSizeIsUsableToItsLastByteAndReleasedOnce) {
    std::size_t const size = 3 * kPage + 1;
    platform::ResidentPages pages{};
    auto* const block = static_cast<std::uint8_t*>(platform::AllocateResident(size, size, &pages));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(pages == platform::ResidentPages::large || pages == platform::ResidentPages::transparent ||
                pages == platform::ResidentPages::base);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[size - 1], 0);
    std::memset(block, 0xA5, size);
    EXPECT_EQ(block[size - 1], 0xA5);
    EXPECT_TRUE(platform::VirtualFree(block, 0, platform::kMemRelease));
    EXPECT_FALSE(platform::VirtualFree(block, 0, platform::kMemRelease));
}

TEST(RingMemory, AResidentBlockOfNoBytesIsRefused) {
    platform::SetLastError(platform::kErrorSuccess);
    EXPECT_EQ(platform::AllocateResident(0, 0, nullptr), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

}  // namespace
