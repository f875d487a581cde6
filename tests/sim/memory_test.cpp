// Host memory as the stand-in driver hands it to the board: locked page
// lists whose pages lie scattered on the bus, DMA memory blocks that are
// contiguous at a fixed page-aligned offset from the host, and an engine
// that reaches each only through its own bus addresses.
#include <algorithm>
#include <set>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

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

std::uint64_t const kPageMask = proto::kPageSize - 1;

// Bus addresses of locked pages: an entry starts at the host's offset within
// its page, never at the host address nor at host + busOffset (where DMA
// memory goes), and no two entries share a bus page.
void ExpectOwnBusAddresses(std::vector<proto::PageListEntry> const& list, std::uint64_t host, std::string const& what) {
    std::uint64_t const offset = DefaultWorld().driver.busOffset;
    std::set<std::uint64_t> pages;
    for (std::size_t j = 0; j < list.size(); ++j) {
        SCOPED_TRACE(what + " entry " + std::to_string(j));
        EXPECT_EQ(list[j].busAddress & kPageMask, host & kPageMask);
        EXPECT_NE(list[j].busAddress, host);
        EXPECT_NE(list[j].busAddress, host + offset);
        EXPECT_TRUE(pages.insert(list[j].busAddress & ~kPageMask).second) << "a bus page given twice";
        host += list[j].length;
    }
}

TEST_F(MemoryTest, PageListHasOneEntryPerPageEachAtABusAddressOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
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
        for (std::size_t j = 0; j < c.lengths.size(); ++j)
            EXPECT_EQ(list[j].length, c.lengths[j]) << c.what << " entry " << j;
        ExpectOwnBusAddresses(list, Host(buffer), c.what);
        EXPECT_EQ(Resources().pageLocks, 1u);
        EXPECT_EQ(Unlock(list), 0u) << c.what;
        EXPECT_EQ(Resources().pageLocks, 0u);
    }
}

// A driver's lock makes the pages resident before it reports them, so the
// engine's first lap does not wait for the host to fault them in; their
// bytes stay as the host left them.
TEST_F(MemoryTest, LockedPagesAreResidentAndKeepTheirBytes) {
#if defined(_WIN32)
    GTEST_SKIP() << "residency is asked with mincore, which Windows has not";
#else
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    constexpr std::size_t kPages = 64;
    std::uint8_t* const buffer = Buffer(kPages * 4096);
    auto resident = [&] {
        std::vector<unsigned char> pages(kPages);
        EXPECT_EQ(mincore(buffer, kPages * 4096, pages.data()), 0);
        return static_cast<std::size_t>(
            std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
    };
    buffer[5 * 4096 + 7] = 0x5A;
    ASSERT_LT(resident(), kPages) << "a fresh buffer is not resident before the lock";
    std::vector<proto::PageListEntry> list;
    ASSERT_EQ(Lock(buffer, kPages * 4096, kPages, list), 0u);
    EXPECT_EQ(resident(), kPages);
    EXPECT_EQ(buffer[5 * 4096 + 7], 0x5A);
    EXPECT_EQ(std::count(buffer, buffer + kPages * 4096, 0), static_cast<std::ptrdiff_t>(kPages * 4096 - 1));
    EXPECT_EQ(Unlock(list), 0u);
#endif
}

// A machine's memory gives a buffer's pages wherever it has them: pages next
// to each other in the host are not next to each other on the bus, in one
// lock or across two, so a chain that pairs a page with its neighbour's bus
// address is caught.
TEST_F(MemoryTest, AdjacentHostPagesAreNotAdjacentOnTheBus) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    constexpr std::uint32_t kPages = 256;
    std::uint8_t* buffer = Buffer(2 * kPages * 4096);
    std::vector<proto::PageListEntry> first, second;
    ASSERT_EQ(Lock(buffer, kPages * 4096, kPages, first), 0u);
    ASSERT_EQ(Lock(buffer + kPages * 4096, kPages * 4096, kPages, second), 0u);
    std::vector<proto::PageListEntry> both = first;
    both.insert(both.end(), second.begin(), second.end());
    ExpectOwnBusAddresses(both, Host(buffer), "two locks");
    std::uint32_t ascending = 0;
    for (std::size_t j = 0; j + 1 < both.size(); ++j) {
        EXPECT_NE(both[j + 1].busAddress, both[j].busAddress + 4096) << "pages " << j << " and " << j + 1;
        EXPECT_NE(both[j + 1].busAddress + 4096, both[j].busAddress) << "pages " << j << " and " << j + 1;
        ascending += both[j + 1].busAddress > both[j].busAddress;
    }
    // Not one stride either: the order on the bus is scrambled.
    EXPECT_GT(ascending, both.size() / 4);
    EXPECT_LT(ascending, both.size() * 3 / 4);
    EXPECT_EQ(Unlock(first), 0u);
    EXPECT_EQ(Unlock(second), 0u);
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
        list.resize(c.lengths.size());
        for (std::size_t j = 0; j < c.lengths.size(); ++j)
            EXPECT_EQ(list[j].length, c.lengths[j]) << c.driver << " entry " << j;
        if (c.zeroFirst) {
            EXPECT_EQ(list[0].busAddress, 0u) << c.driver;
            ExpectOwnBusAddresses({list.begin() + 1, list.end()}, Host(buffer) + 4096, c.driver);
        } else {
            ExpectOwnBusAddresses(list, Host(buffer), c.driver);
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

class BusAddressTest : public SimTest {
protected:
    // A board with a lossless stream, opened and with BAR 0 mapped, in the
    // world whose driver object is the given JSON.
    void Open(std::string const& driver = "{}") {
        UseJson(std::string(R"({"driver": )") + driver + R"(, "boards": [{"data": {"mode": "lossless"}}]})");
        h_ = OpenBoard();
        ASSERT_NE(h_, platform::kInvalidHandle);
        bar0_ = MapBar(h_, 0);
        ASSERT_NE(bar0_, nullptr);
    }
    void TearDown() override {
        if (h_ != platform::kInvalidHandle) Dev().CloseHandle(h_);
        SimTest::TearDown();
    }
    platform::Handle h_ = platform::kInvalidHandle;
    std::uint8_t* bar0_ = nullptr;
};

void SetDataAddress(proto::SgDescriptor& d, std::uint64_t bus) {
    d.addressLow = d.address2Low = static_cast<std::uint32_t>(bus);
    d.addressHigh = d.address2High = static_cast<std::uint32_t>(bus >> 32);
}

bool AllZero(std::uint8_t const* data, std::size_t bytes) {
    return std::all_of(data, data + bytes, [](std::uint8_t b) { return b == 0; });
}

TEST_F(BusAddressTest, TheEngineRefusesHostAddressesAndWritesNothing) {
    struct Case {
        char const* what;
        bool chainAsHost;          // else descriptor 0's data address is wrong
        std::uint64_t dataOffset;  // added to the buffer's host address
        std::uint32_t status;
    };
    std::uint64_t const busOffset = DefaultWorld().driver.busOffset;
    Case const cases[] = {
        {"chain address", true, 0, 1u << 1},
        {"data address", false, 0, 1u << 2},
        // Where the page would be if locked pages lay at a fixed offset from
        // the host, as DMA memory does.
        {"data address at host + busOffset", false, busOffset, 1u << 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Open());
        {
            HostRing ring(h_, bar0_, 16);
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
                SetDataAddress(ring.chain()[0], Host(ring.buffer()) + c.dataOffset);
                ring.Stream(0);
                ring.Start();
            }
            ASSERT_TRUE(WaitFor([&] { return !ring.Active(); }));
            EXPECT_EQ(ring.ChannelReg(reg::kDmaStatus), c.status);
            EXPECT_EQ(ring.Status(0), 0u);
            EXPECT_EQ(Stats(0).bytesDelivered, 0u);
            EXPECT_TRUE(AllZero(ring.buffer(), 4096));
            EXPECT_EQ(Anomalies().size(), 1u);
        }
        Dev().CloseHandle(h_);
        h_ = platform::kInvalidHandle;
    }
}

// A bus address reaches the host bytes of its own page-list entry and no
// further: the page it names (a chain that pairs a page with another page's
// bus address fills the other page), and across a page boundary only where
// the driver's entry describes the pages as one contiguous run.
TEST_F(BusAddressTest, ABusAddressReachesOnlyTheBytesOfItsOwnPageListEntry) {
    struct Case {
        char const* what;
        char const* driver;
        std::uint32_t length;      // of descriptor 0, the only one
        std::uint32_t busPage;     // whose bus address it sends to
        std::uint32_t status;      // DmaStatus once stopped
        std::uint32_t filledPage;  // the host page the bytes land in (with status 1)
    };
    Case const cases[] = {
        {"its own page", "{}", 4096, 0, 1u << 0, 0},
        {"another page's bus address", "{}", 4096, 5, 1u << 0, 5},
        {"two pages at one page's bus address", "{}", 8192, 0, 1u << 2, 0},
        {"a page and a byte at one page's bus address", "{}", 4097, 3, 1u << 2, 0},
        {"two pages at an entry of two", R"({"pageEntryBytes": 8192})", 8192, 0, 1u << 0, 0},
        {"three pages at an entry of two", R"({"pageEntryBytes": 8192})", 12288, 0, 1u << 2, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Open(c.driver));
        {
            HostRing ring(h_, bar0_, 16);
            ASSERT_TRUE(ring.ok());
            proto::SgDescriptor& d = ring.chain()[0];
            SetDataAddress(d, ring.page(c.busPage).busAddress);
            d.length = c.length << proto::kSgLengthShift | proto::kSgLengthDirection;
            d.nextLow = (d.nextLow & ~0x1Eu) | proto::kSgNextEndOfChain;
            ring.Stream(0);
            ring.Start();
            ASSERT_TRUE(WaitFor([&] { return !ring.Active(); }));
            EXPECT_EQ(ring.ChannelReg(reg::kDmaStatus), c.status);
            // The completion bit, as the host reads it, says the bytes are there.
            EXPECT_EQ(ring.Status(0), c.status == 1u ? proto::kSgStatusComplete : 0u);
            std::size_t const size = 16 * proto::kPageSize;
            if (c.status != 1u) {
                EXPECT_TRUE(AllZero(ring.buffer(), size));
                EXPECT_EQ(Anomalies().size(), 1u);
                ClearAnomalies();
            } else {
                std::size_t const at = std::size_t{c.filledPage} * proto::kPageSize;
                EXPECT_EQ(CounterBreak(ring.buffer() + at, c.length, 0), -1);
                EXPECT_TRUE(AllZero(ring.buffer(), at));
                EXPECT_TRUE(AllZero(ring.buffer() + at + c.length, size - at - c.length));
                EXPECT_TRUE(Anomalies().empty());
            }
        }
        Dev().CloseHandle(h_);
        h_ = platform::kInvalidHandle;
    }
}

}  // namespace
}  // namespace sim::test
