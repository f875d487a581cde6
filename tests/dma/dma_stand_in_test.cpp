// Buffers and channels on the stand-in, after the library's real start-up
// on the default world: a capture's whole DMA road, a channel that stays
// active while it stops, and the buffers that CloseLibrary gives back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "board/dma_buffers.h"
#include "board/dma_channel.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "buffer_tables.h"
#include "support/output_capture.h"
#include "support/lock_support.h"
#include "sim/host_ring.h"

namespace board::test {
namespace {

using sim::test::AtomicLoad;
using sim::test::CounterBreak;
using sim::test::WaitFor;

constexpr std::uint32_t kBufferBytes = 0x400000;
constexpr std::uint32_t kHalfBytes = kBufferBytes / 2;
constexpr std::uint32_t kDescriptors = 1024;
constexpr std::uint32_t kHalfDescriptors = kDescriptors / 2;

void WriteCaptureControl(std::uint32_t value) { ASSERT_EQ(WriteBar(0, 0, reg::kCaptureControl, 4, &value, 4), kDone); }

bool ChannelLockHeld(std::uint32_t channel) {
    char name[kDmaLockNameCapacity];
    FormatDmaLockName(name, 0, channel);
    return libraryState.lockRegistry->IsHeld(locks::MakeLockKey(name));
}

class DmaStandInTest : public WorldTest {
protected:
    // The default world with one change to its board; the library started.
    template <class Change>
    void Start(Change change) {
        sim::WorldConfig world = sim::DefaultWorld();
        change(world.boards.at(0));
        ASSERT_NO_FATAL_FAILURE(Use(world));
        ASSERT_NO_FATAL_FAILURE(Open());
    }
    // Whatever a test left, the stand-in holds nothing once the library is
    // closed, and its board saw nothing that would have harmed real memory.
    void TearDown() override {
        EXPECT_EQ(CloseLibrary(), 0u);
        EXPECT_EQ(sim::Resources().pageLocks, 0u);
        EXPECT_EQ(sim::Resources().dmaBlocks, 0u);
        std::vector<std::string> const anomalies = sim::Anomalies();
        EXPECT_TRUE(anomalies.empty()) << anomalies.front();
        WorldTest::TearDown();
    }

    // Before the library starts, so its registry uses them.
    support::PrivateObjects lockObjects;
};

// The capture's road, with the capture's calls and values: the stream on,
// a 4 MiB buffer whose chain is closed into a ring, channel 0 claimed,
// programmed and started, halves polled by the completion bit of their last
// descriptor and handed back. The lossless stream makes the content exact
// whatever the machine's pace.
TEST_F(DmaStandInTest, CaptureRoadDeliversTheCountingStreamHalfAfterHalf) {
    ASSERT_NO_FATAL_FAILURE(Start([](sim::BoardConfig& b) { b.data.mode = sim::DataMode::Lossless; }));
    ASSERT_NO_FATAL_FAILURE(WriteCaptureControl(reg::kCaptureStreamEnable));
    ASSERT_NO_FATAL_FAILURE(WriteCaptureControl(reg::kCaptureStreamEnable | reg::kCaptureRearm));

    void* address = nullptr;
    DmaBufferDesc desc{};
    ASSERT_EQ(AllocSgBuffer(0, kBufferBytes, &address, 1, &desc), 0u);
    ASSERT_EQ(desc.descriptorCount, kDescriptors);
    proto::SgDescriptor* const chain = desc.chain;
    chain[kDescriptors - 1].nextLow = chain[0].nextLow - 0x20;
    chain[kDescriptors - 1].nextHigh = chain[0].nextHigh;

    ASSERT_EQ(ConfigureDma(0, 0, 1, address, 4, 0, nullptr), 0u);
    ASSERT_TRUE(ChannelLockHeld(0));
    ASSERT_EQ(StartDma(0, 0, kBufferBytes, 8, 0, 2), 0u);

    auto const* const bytes = static_cast<std::uint8_t const*>(address);
    constexpr std::uint32_t kHalves = 300;
    for (std::uint32_t n = 0; n < kHalves; ++n) {
        std::uint32_t const half = n % 2;
        std::uint32_t const first = half * kHalfDescriptors;
        std::uint32_t& flag = chain[first + kHalfDescriptors - 1].status;
        ASSERT_TRUE(WaitFor([&] { return (AtomicLoad(flag) & proto::kSgStatusComplete) != 0; })) << "half " << n;
        ASSERT_EQ(CounterBreak(bytes + half * kHalfBytes, kHalfBytes, n * (kHalfBytes / 4)), -1) << "half " << n;
        std::uint32_t status = 0;
        ASSERT_EQ(ReadBar(0, 0, reg::kCaptureStatus, 4, &status, 4), kDone);
        EXPECT_EQ(status & reg::kCaptureStatusDataError, 0u) << "half " << n;
        for (std::uint32_t j = first; j < first + kHalfDescriptors; ++j)
            std::atomic_ref<std::uint32_t>(chain[j].status).fetch_and(proto::kSgStatusRearmMask);
        if (n == 1) {
            // The pulse that ends the capture's warm-up; the stream goes on.
            ASSERT_NO_FATAL_FAILURE(WriteCaptureControl(reg::kCaptureStreamEnable));
            ASSERT_NO_FATAL_FAILURE(WriteCaptureControl(reg::kCaptureStreamEnable | reg::kCaptureRearm));
            ASSERT_NO_FATAL_FAILURE(WriteCaptureControl(reg::kCaptureStreamEnable));
        }
    }

    std::uint32_t released = 0;
    EXPECT_TRUE(WaitFor([&] { return (released = ReleaseDmaChannel(0, 0)) != 10; }));
    EXPECT_EQ(released, 0u);
    EXPECT_FALSE(ChannelLockHeld(0));
    EXPECT_EQ(FreeDmaBuffer(0, address), 0u);
    EXPECT_EQ(sim::Resources().pageLocks, 0u);
    EXPECT_EQ(sim::Resources().dmaBlocks, 0u);
    sim::BoardStats const stats = sim::Stats(0);
    EXPECT_EQ(stats.bytesLost, 0u);
    EXPECT_EQ(stats.dataErrors, 0u);
    EXPECT_GE(stats.bytesDelivered, std::uint64_t{kHalves} * kHalfBytes);
}

// A board whose status stays active a while after the engine stopped: the
// first release stops the channel and keeps the lock, a later one frees it.
// The while is long beside the step from the release's stop to its look at
// the status, and the wait for the idle status is bounded only as a guard.
// A driver whose page-list entries each join several pages: a buffer that
// ends inside a page still gets descriptors that cover every byte of it, the
// last one its whole pages and the part of the page in use.
TEST_F(DmaStandInTest, DescriptorsCoverTheWholeBufferWhenEntriesJoinPages) {
    struct Case {
        std::uint32_t entryBytes;
        std::uint32_t size;
        std::vector<std::uint32_t> lengths;
    };
    Case const cases[] = {
        {8192, 3 * 4096 + 904, {8192, 4096 + 904}},
        {8192, 4096 + 904, {4096 + 904}},
        {16384, 5 * 4096 + 1, {16384, 4096 + 1}},
        {4096, 4096 + 904, {4096, 904}},
        {8192, 4 * 4096, {8192, 8192}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        sim::WorldConfig world = sim::DefaultWorld();
        world.driver.pageEntryBytes = c.entryBytes;
        ASSERT_NO_FATAL_FAILURE(Use(world));
        ASSERT_NO_FATAL_FAILURE(Open());
        void* address = nullptr;
        DmaBufferDesc desc{};
        ASSERT_EQ(AllocSgBuffer(0, c.size, &address, 1, &desc), 0u);
        std::vector<std::uint32_t> lengths;
        for (std::uint32_t j = 0; j < desc.descriptorCount; ++j) lengths.push_back(desc.chain[j].length >> 8);
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(FreeDmaBuffer(0, address), 0u);
        EXPECT_EQ(CloseLibrary(), 0u);
    }
}

TEST_F(DmaStandInTest, ReleaseOfAChannelStillActiveKeepsTheLockUntilItIsIdle) {
    ASSERT_NO_FATAL_FAILURE(Start([](sim::BoardConfig& b) {
        b.data.mode = sim::DataMode::Lossless;
        // Far longer than any stall of a loaded machine between the stop and
        // the status read, so the first release always sees the channel
        // active; the test ends the stop itself below.
        b.stopDelayMs = 60000;
    }));
    void* address = nullptr;
    DmaBufferDesc desc{};
    ASSERT_EQ(AllocSgBuffer(0, kBufferBytes, &address, 1, &desc), 0u);
    ASSERT_EQ(ConfigureDma(0, 1, 1, address, 4, 0, nullptr), 0u);
    // With the stream off the running channel waits for data.
    ASSERT_EQ(StartDma(0, 1, kBufferBytes, 8, 0, 2), 0u);
    std::uint32_t const control = reg::DmaChannelOffset(1, reg::kDmaControl);
    std::uint32_t const status = reg::DmaChannelOffset(1, reg::kDmaStatus);
    ASSERT_NE(sim::PeekRegister(0, status) & reg::kDmaStatusActiveMask, 0u);

    EXPECT_EQ(ReleaseDmaChannel(0, 1), 10u);
    EXPECT_EQ(sim::PeekRegister(0, control) & reg::kDmaControlStart, 0u);
    EXPECT_TRUE(ChannelLockHeld(1));

    // The board finishes its stop.
    sim::PokeRegister(0, status, 0);
    EXPECT_EQ(ReleaseDmaChannel(0, 1), 0u);
    EXPECT_EQ(sim::PeekRegister(0, status) & reg::kDmaStatusActiveMask, 0u);
    EXPECT_FALSE(ChannelLockHeld(1));
    EXPECT_EQ(FreeDmaBuffer(0, address), 0u);
}

TEST_F(DmaStandInTest, CloseLibraryReleasesEveryBufferStillRegistered) {
    ASSERT_NO_FATAL_FAILURE(Start([](sim::BoardConfig&) {}));
    struct Buffer {
        void* address = nullptr;
        DmaBufferDesc desc{};
    } buffers[4];
    std::uint32_t const sizes[] = {kBufferBytes, 1, 4096 + 904, 3 * 4096};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(AllocSgBuffer(0, sizes[i], &buffers[i].address, 1, &buffers[i].desc), 0u);
    // A free entry between registered ones does not end the walk.
    ASSERT_EQ(FreeDmaBuffer(0, buffers[1].address), 0u);
    ASSERT_EQ(sim::Resources().pageLocks, 3u);
    ASSERT_EQ(sim::Resources().dmaBlocks, 3u);
    sim::ClearIoctlLog();

    EXPECT_EQ(CloseLibrary(), 0u);
    EXPECT_EQ(sim::Resources().pageLocks, 0u);
    EXPECT_EQ(sim::Resources().dmaBlocks, 0u);
    EXPECT_EQ(Commands(proto::kVemoFreeDmaMemory).size(), 3u);
    EXPECT_EQ(Commands(proto::kVemoClearPageList).size(), 3u);
    for (DmaBufferEntry const& entry : dmaBufferRegistry) EXPECT_EQ(entry.userAddress, nullptr);
    for (SgSlot const& slot : sgSlots) EXPECT_EQ(slot.marker, kSgSlotFree);
    // The user memory went too: none of it is a live reservation any more.
    for (Buffer const& b : buffers) EXPECT_FALSE(platform::VirtualFree(b.address, 0, platform::kMemRelease));
}

}  // namespace
// Every failed step of the set-up leaves nothing locked, allocated, claimed
// or registered, and writes neither the desc nor the address: the driver's
// refusals and its hostile page lists as worlds give them.
TEST_F(DmaStandInTest, FailedSetUpReleasesEverything) {
    using proto::kVemoAllocDmaMemory;
    using proto::kVemoClearPageList;
    using proto::kVemoLockPageList;
    struct Case {
        char const* name;
        std::function<void(sim::WorldConfig&)> change;
        std::uint32_t failCode;  // 0: none
        std::vector<std::uint32_t> codes;
    };
    auto fail = [](sim::Call call) {
        return [call](sim::WorldConfig& w) {
            sim::FaultConfig fault = Fault(call);
            fault.error = platform::kErrorGenFailure;
            w.faults.push_back(fault);
        };
    };
    std::vector<std::uint32_t> const lockThenUnlock{kVemoLockPageList, kVemoClearPageList};
    constexpr std::uint32_t kPages = 3;
    Case const cases[] = {
        {"page lock fails", fail(sim::Call::VemoLockPageList), kVemoLockPageList, {kVemoLockPageList}},
        {"descriptor memory refused",
         fail(sim::Call::VemoAllocDmaMemory),
         kVemoAllocDmaMemory,
         {kVemoLockPageList, kVemoAllocDmaMemory, kVemoClearPageList}},
        {"first page at bus address 0", [](sim::WorldConfig& w) { w.driver.zeroFirstBusAddress = true; }, 0,
         lockThenUnlock},
        {"no descriptors", [](sim::WorldConfig& w) { w.driver.pageCountOverride = 0; }, 0, lockThenUnlock},
        {"more descriptors than pages", [](sim::WorldConfig& w) { w.driver.pageCountOverride = kPages + 1; }, 0,
         lockThenUnlock},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        sim::WorldConfig world = sim::DefaultWorld();
        c.change(world);
        ASSERT_NO_FATAL_FAILURE(Use(world));
        ASSERT_NO_FATAL_FAILURE(Open());
        void* address = nullptr;
        DmaBufferDesc desc;
        std::memset(&desc, 0x5A, sizeof desc);
        DmaBufferDesc const before = desc;
        std::string const printed =
            support::Printed([&] { EXPECT_EQ(AllocSgBuffer(0, kPages * 4096, &address, 1, &desc), 8u); });
        EXPECT_EQ(address, nullptr);
        EXPECT_EQ(std::memcmp(&desc, &before, sizeof desc), 0);
        std::vector<std::uint32_t> codes;
        for (sim::IoctlRecord const& r : sim::IoctlLog()) {
            codes.push_back(r.code);
            // Nothing the library sent named what the driver had not handed
            // out: only the injected failure fails.
            if (r.error != 0) {
                EXPECT_EQ(r.code, c.failCode);
            }
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(sim::Resources().pageLocks, 0u);
        EXPECT_EQ(sim::Resources().dmaBlocks, 0u);
        EXPECT_TRUE(AllSlotsFree());
        EXPECT_EQ(RegisteredCount(), 0);
        for (std::uint32_t n = 0; n < kSgSlotCount; ++n) {
            EXPECT_TRUE(IsZero(sgAllocRequests[n])) << n;
            EXPECT_TRUE(IsZero(sgAllocReplies[n])) << n;
        }
        if (c.failCode != 0) {
            EXPECT_NE(printed.find("=31 "), std::string::npos) << printed;
        }
        EXPECT_EQ(CloseLibrary(), 0u);
    }
}

}  // namespace board::test
