// Host memory as the stand-in driver hands it to the board: locked page
// lists, DMA memory blocks, and bus addresses that differ from host
// addresses by a fixed page-aligned offset.
#include <set>

#include "host_ring.h"

namespace sim::test {
namespace {

class MemoryTest : public SimTest {
protected:
    void Open(WorldConfig const& world) {
        Use(world);
        h_ = OpenBoard();
        ASSERT_NE(h_, platform::kInvalidHandle);
    }
    // Opens board 0 of a world described in JSON, closing the last one.
    void OpenJson(std::string const& json) {
        if (h_ != platform::kInvalidHandle) Dev().CloseHandle(h_);
        UseJson(json);
        h_ = OpenBoard();
        ASSERT_NE(h_, platform::kInvalidHandle);
    }
    void TearDown() override {
        if (h_ != platform::kInvalidHandle) Dev().CloseHandle(h_);
        for (void* b : buffers_) platform::VirtualFree(b, 0, platform::kMemRelease);
        SimTest::TearDown();
    }
    std::uint8_t* Buffer(std::size_t size) {
        void* b = platform::VirtualAlloc(nullptr, size, platform::kMemReserve | platform::kMemCommit,
                                         platform::kPageReadWrite);
        buffers_.push_back(b);
        return static_cast<std::uint8_t*>(b);
    }
    // Locks [address, address + size) with pageCount entries of room.
    std::uint32_t Lock(void* address, std::uint32_t size, std::uint32_t pageCount,
                       std::vector<proto::PageListEntry>& list, std::uint32_t room = 0) {
        proto::PageLockRequest request{};
        request.userAddress = reinterpret_cast<std::uintptr_t>(address);
        request.size = size;
        request.pageCount = pageCount;
        request.byte17 = 1;
        list.assign(room ? room : pageCount, proto::PageListEntry{});
        return Command(h_, proto::kVemoLockPageList, &request, sizeof request, list.data(),
                       static_cast<std::uint32_t>(list.size() * sizeof(proto::PageListEntry)));
    }
    std::uint32_t Unlock(std::vector<proto::PageListEntry>& list) {
        proto::PageLockRequest request{};
        return Command(h_, proto::kVemoClearPageList, list.data(),
                       static_cast<std::uint32_t>(list.size() * sizeof(proto::PageListEntry)), &request,
                       sizeof request);
    }
    std::uint32_t Alloc(std::uint32_t bytes, proto::DmaMemoryRecord& reply) {
        proto::DmaMemoryRecord request{};
        request.byteCount = bytes;
        return Command(h_, proto::kVemoAllocDmaMemory, request, reply);
    }
    std::uint32_t Free(proto::DmaMemoryRecord const& reply) {
        proto::DmaMemoryRecord record = reply, out{};
        return Command(h_, proto::kVemoFreeDmaMemory, record, out);
    }

    platform::Handle h_ = platform::kInvalidHandle;
    std::vector<void*> buffers_;
};

std::uint64_t Host(void const* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST_F(MemoryTest, PageListHasOneEntryPerPageAtBusAddressesOffsetFromTheHost) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::uint64_t const offset = DefaultWorld().driver.busOffset;
    struct Case {
        char const* what;
        std::uint32_t start, size;
        std::vector<std::uint32_t> lengths;
    };
    Case const cases[] = {
        {"one byte", 0, 1, {1}},
        {"a page and 904 bytes", 0, 4096 + 904, {4096, 904}},
        {"three whole pages", 0, 3 * 4096, {4096, 4096, 4096}},
        {"starting inside a page", 100, 8192, {3996, 4096, 100}},
    };
    for (Case const& c : cases) {
        std::uint8_t* buffer = Buffer(4 * 4096) + c.start;
        std::vector<proto::PageListEntry> list;
        ASSERT_EQ(Lock(buffer, c.size, static_cast<std::uint32_t>(c.lengths.size()), list), 0u) << c.what;
        EXPECT_EQ(list[0].count, c.lengths.size()) << c.what;
        std::uint64_t host = Host(buffer);
        for (std::size_t j = 0; j < c.lengths.size(); ++j) {
            EXPECT_EQ(list[j].length, c.lengths[j]) << c.what << " entry " << j;
            EXPECT_EQ(list[j].busAddress, host + offset) << c.what << " entry " << j;
            host += c.lengths[j];
        }
        EXPECT_EQ(Resources().pageLocks, 1u);
        EXPECT_EQ(Unlock(list), 0u) << c.what;
        EXPECT_EQ(Resources().pageLocks, 0u);
    }
}

TEST_F(MemoryTest, PageListRequestsThatDoNotAddUpAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::uint8_t* buffer = Buffer(2 * 4096);
    std::vector<proto::PageListEntry> list;
    EXPECT_EQ(Lock(buffer, 8192, 1, list, 2), platform::kErrorInvalidParameter) << "page count too small";
    EXPECT_EQ(Lock(buffer, 8192, 2, list, 1), platform::kErrorInvalidParameter) << "no room for the list";
    EXPECT_EQ(Lock(nullptr, 8192, 2, list), platform::kErrorInvalidParameter) << "no buffer";
    EXPECT_EQ(Lock(buffer, 0, 1, list), platform::kErrorInvalidParameter) << "no bytes";
    EXPECT_EQ(Resources().pageLocks, 0u);
    ASSERT_EQ(Lock(buffer, 8192, 2, list, 3), 0u) << "more room than needed is fine";
    std::vector<proto::PageListEntry> other(list.begin(), list.begin() + 2);
    other[0].busAddress += 4096;
    EXPECT_EQ(Unlock(other), platform::kErrorInvalidParameter) << "a list the driver did not hand out";
    EXPECT_EQ(Resources().pageLocks, 1u);
}

TEST_F(MemoryTest, PageListShapesCanBeConfigured) {
    std::uint64_t const offset = DefaultWorld().driver.busOffset;
    struct Case {
        char const* driver;
        std::vector<std::uint32_t> lengths;
        std::uint32_t count;
        bool zeroFirst;
    };
    Case const cases[] = {
        {R"({"pageEntryBytes": 8192})", {8192, 8192}, 2, false},
        {R"({"pageCountOverride": 0})", {4096, 4096, 4096, 4096}, 0, false},
        {R"({"pageCountOverride": 5000})", {4096, 4096, 4096, 4096}, 5000, false},
        {R"({"zeroFirstBusAddress": true})", {4096, 4096, 4096, 4096}, 4, true},
    };
    for (Case const& c : cases) {
        ASSERT_NO_FATAL_FAILURE(OpenJson(std::string(R"({"boards": [{}], "driver": )") + c.driver + "}"));
        std::uint8_t* buffer = Buffer(4 * 4096);
        std::vector<proto::PageListEntry> list;
        ASSERT_EQ(Lock(buffer, 4 * 4096, 4, list), 0u) << c.driver;
        EXPECT_EQ(list[0].count, c.count) << c.driver;
        for (std::size_t j = 0; j < c.lengths.size(); ++j) {
            EXPECT_EQ(list[j].length, c.lengths[j]) << c.driver << " entry " << j;
            std::uint64_t bus = (j == 0 && c.zeroFirst) ? 0 : Host(buffer) + offset + c.lengths[0] * j;
            EXPECT_EQ(list[j].busAddress, bus) << c.driver << " entry " << j;
        }
        EXPECT_EQ(Unlock(list), 0u) << c.driver;
    }
}

TEST_F(MemoryTest, DmaMemoryHostAddressesGoThroughEveryRemainderModulo32) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::uint64_t const offset = DefaultWorld().driver.busOffset;
    std::set<std::uint64_t> remainders;
    std::vector<proto::DmaMemoryRecord> blocks;
    for (int i = 0; i < 8; ++i) {
        proto::DmaMemoryRecord reply{};
        ASSERT_EQ(Alloc(32800, reply), 0u);
        EXPECT_EQ(reply.busAddress - reply.hostAddress, offset);
        EXPECT_EQ(reply.byteCount, 32800u);
        remainders.insert(reply.hostAddress % 32);
        // The whole block is the process's to write.
        std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(reply.hostAddress)), 0x5A, 32800);
        blocks.push_back(reply);
    }
    EXPECT_EQ(remainders, (std::set<std::uint64_t>{0, 4, 8, 12, 16, 20, 24, 28}));
    EXPECT_EQ(Resources().dmaBlocks, 8u);
    proto::DmaMemoryRecord wrong = blocks[0];
    wrong.hostAddress += 32;
    EXPECT_EQ(Free(wrong), platform::kErrorInvalidParameter);
    for (auto const& b : blocks) EXPECT_EQ(Free(b), 0u);
    EXPECT_EQ(Free(blocks[0]), platform::kErrorInvalidParameter) << "freed twice";
    EXPECT_EQ(Resources().dmaBlocks, 0u);
}

TEST_F(MemoryTest, DmaMemoryRemainderCanBeFixedAndSizesAreBounded) {
    ASSERT_NO_FATAL_FAILURE(OpenJson(R"({"boards": [{}], "driver": {"dmaMemoryShift": 0}})"));
    for (int i = 0; i < 3; ++i) {
        proto::DmaMemoryRecord reply{};
        ASSERT_EQ(Alloc(64, reply), 0u);
        EXPECT_EQ(reply.hostAddress % 32, 0u);
    }
    proto::DmaMemoryRecord reply{};
    EXPECT_EQ(Alloc(0, reply), platform::kErrorInvalidParameter);
    EXPECT_EQ(Alloc(0xFFFFFFFFu, reply), platform::kErrorNotEnoughMemory);
}

TEST_F(MemoryTest, ClosingTheHandleGivesBackItsPagesAndBlocks) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::vector<proto::PageListEntry> list;
    ASSERT_EQ(Lock(Buffer(4096), 4096, 1, list), 0u);
    proto::DmaMemoryRecord reply{};
    ASSERT_EQ(Alloc(64, reply), 0u);
    EXPECT_EQ(Resources().pageLocks, 1u);
    EXPECT_EQ(Resources().dmaBlocks, 1u);
    ASSERT_TRUE(Dev().CloseHandle(h_));
    h_ = platform::kInvalidHandle;
    EXPECT_EQ(Resources().pageLocks, 0u);
    EXPECT_EQ(Resources().dmaBlocks, 0u);
}

// ---- the engine meets host addresses where bus addresses belong --------------------------

class BusAddressTest : public SimTest {};

TEST_F(BusAddressTest, TheEngineRefusesHostAddressesAndWritesNothing) {
    struct Case {
        char const* what;
        bool chainAsHost;  // else descriptor 0's data address is a host address
        std::uint32_t status;
    };
    Case const cases[] = {
        {"chain address", true, 1u << 1},
        {"data address", false, 1u << 2},
    };
    for (Case const& c : cases) {
        WorldConfig world = DefaultWorld();
        world.boards[0].data.mode = DataMode::Lossless;
        Use(world);
        platform::Handle h = OpenBoard();
        ASSERT_NE(h, platform::kInvalidHandle);
        std::uint8_t* bar0 = MapBar(h, 0);
        {
            HostRing ring(h, bar0, 16);
            ASSERT_TRUE(ring.ok());
            if (c.chainAsHost) {
                std::uint64_t host = Host(ring.chain());
                ring.Stream(0);
                // Start by hand with the chain's host address.
                ring.SetChannelReg(reg::kDmaControl, reg::kDmaControlScatterGather | reg::kDmaControlChainInB);
                ring.SetChannelReg(reg::kDmaAddressBLow, static_cast<std::uint32_t>(host));
                ring.SetChannelReg(reg::kDmaAddressBHigh, static_cast<std::uint32_t>(host >> 32));
                ring.SetChannelReg(reg::kDmaControl, ring.ChannelReg(reg::kDmaControl) | reg::kDmaControlStart);
            } else {
                std::uint64_t host = Host(ring.buffer());
                ring.chain()[0].addressLow = ring.chain()[0].address2Low = static_cast<std::uint32_t>(host);
                ring.chain()[0].addressHigh = ring.chain()[0].address2High = static_cast<std::uint32_t>(host >> 32);
                ring.Stream(0);
                ring.Start();
            }
            ASSERT_TRUE(WaitFor([&] { return !ring.Active(); })) << c.what;
            EXPECT_EQ(ring.ChannelReg(reg::kDmaStatus), c.status) << c.what;
            EXPECT_EQ(ring.Status(0), 0u) << c.what;
            EXPECT_EQ(Stats(0).bytesDelivered, 0u) << c.what;
            std::uint8_t const* data = ring.buffer();
            EXPECT_TRUE(std::all_of(data, data + 4096, [](std::uint8_t b) { return b == 0; })) << c.what;
            EXPECT_EQ(Anomalies().size(), 1u) << c.what;
        }
        Dev().CloseHandle(h);
    }
}

}  // namespace
}  // namespace sim::test
