// Scatter-gather buffers against a driver whose replies the tests script,
// for what no stand-in world gives: bus addresses known in advance (tagged
// host addresses) so every descriptor word is checked exactly, a command
// that fails from a chosen call on and recovers within the test, and boards
// whose only device is that driver. The records sent, the descriptor words,
// the failures and the release order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/dma_buffers.h"
#include "buffer_tables.h"
#include "support/output_capture.h"
#include "scripted_driver.h"

namespace board::test {
namespace {

using proto::kVemoAllocDmaMemory;
using support::Printed;
using proto::kVemoClearPageList;
using proto::kVemoFreeDmaMemory;
using proto::kVemoLockPageList;

// The registry entry points at desc itself, not at a copy, so where a Buffer lives matters while
// its buffer is registered.
struct Buffer {
    void* address = nullptr;
    DmaBufferDesc desc{};
};

// Reads a command's input bytes back as the record the library sent. The size check is non-fatal
// because a function that returns a value cannot use ASSERT.
template <class Record>
Record RecordOf(DriverCommand const& command) {
    Record r;
    EXPECT_EQ(command.input.size(), sizeof r);
    std::memcpy(&r, command.input.data(), sizeof r);
    return r;
}

class DmaBufferTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so leftover buffers are still released through the
    // scripted driver and the open boards. The registry is then zeroed for entries that a release
    // could not remove, and badRequests is read last to cover the commands of this release too.
    ~DmaBufferTest() override {
        ReleaseAllRegisteredBuffers();
        std::memset(dmaBufferRegistry, 0, sizeof dmaBufferRegistry);
        EXPECT_EQ(driver.badRequests, 0);
    }

    std::uint32_t Alloc(Buffer& b, std::uint32_t size, std::uint32_t direction = 1, std::uint32_t board = 0) {
        return AllocSgBuffer(board, size, &b.address, direction, &b.desc);
    }

    // The driver holds nothing and the library's tables are empty again.
    void ExpectNothingHeld() {
        EXPECT_EQ(driver.lockedLists(), 0u);
        EXPECT_EQ(driver.liveBlocks(), 0u);
        EXPECT_TRUE(AllSlotsFree());
        EXPECT_EQ(RegisteredCount(), 0);
    }

    // Two boards, 0 and 1, so index 2 is the first one out of range. Declared before driver,
    // boards is also destroyed after it.
    OpenBoards boards{2, 4};
    ScriptedDriver driver;
};

// Every word of every descriptor, from the user address, the size and the
// driver's page bus addresses alone.
void ExpectChain(Buffer const& b, std::uint32_t size, bool directionBit) {
    std::uint64_t const chainBus = (std::uint64_t{b.desc.chainBusHigh} << 32) | b.desc.chainBusLow;
    std::uint32_t const count = b.desc.descriptorCount;
    ASSERT_EQ(count, proto::PageCount(size));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.desc.chain) % 32, 0u);
    // The driver's bus addresses are host addresses with a tag mixed in, so this holds only if the
    // library moved the chain's host and bus address by the same amount when it aligned the chain.
    ASSERT_EQ(chainBus, reinterpret_cast<std::uintptr_t>(b.desc.chain) ^ kBlockBusTag);
    // Bytes in the last page, where 0 means that the page is full: 5000 & 0xFFF is 904, while
    // 0x400000 & 0xFFF is 0 and the last length stays 4096.
    std::uint32_t const residual = size & 0xFFF;
    for (std::uint32_t j = 0; j < count; ++j) {
        SCOPED_TRACE(j);
        proto::SgDescriptor const& d = b.desc.chain[j];
        bool const last = j + 1 == count;
        std::uint64_t const page = (reinterpret_cast<std::uintptr_t>(b.address) + 4096ull * j) ^ kPageBusTag;
        // The last descriptor also gets a next address, 32 bytes past its own start; only the mark
        // in the low bits, 0x01 instead of 0x10, tells that the chain ends there.
        std::uint64_t const next = chainBus + 32ull * (j + 1);
        std::uint32_t const length = last && residual != 0 ? residual : 4096;
        EXPECT_EQ(d.status, 0u);
        // The length sits above the low eight bits and the direction in bit 0: 904 bytes with the
        // bit clear give 0x38800.
        EXPECT_EQ(d.length, (length << 8) | (directionBit ? 1u : 0u));
        EXPECT_EQ(d.nextLow, static_cast<std::uint32_t>(next) | (last ? 0x01u : 0x10u));
        EXPECT_EQ(d.nextHigh, static_cast<std::uint32_t>(next >> 32));
        EXPECT_EQ(d.addressLow, static_cast<std::uint32_t>(page));
        EXPECT_EQ(d.addressHigh, static_cast<std::uint32_t>(page >> 32));
        EXPECT_EQ(d.address2Low, d.addressLow);
        EXPECT_EQ(d.address2High, d.addressHigh);
    }
}

// Page count and last length are written out by hand, because ExpectChain takes its count from
// proto::PageCount and could not notice an error there.
struct ChainCase {
    char const* name;
    std::uint32_t size;
    std::uint32_t direction;
    std::uint32_t pages;
    std::uint32_t lastLength;
};

TEST_F(DmaBufferTest, BuildsOneDescriptorPerPageWithResidualAndEndMark) {
    // An exact multiple of the page size, a residual after a full page, and a buffer below one
    // page. Direction 2 shows that a value other than 1 also sets the descriptor's direction bit,
    // while desc keeps the 2 as it was passed.
    ChainCase const cases[] = {
        {"4 MiB", 0x400000, 1, 1024, 4096},
        {"one page plus 904 bytes", 4096 + 904, 0, 2, 904},
        {"one byte", 1, 2, 1, 1},
    };
    for (ChainCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // Commands pile up across passes; cleared here, indexes 0 and 1 below belong to this
        // buffer.
        driver.commands.clear();
        Buffer b;
        ASSERT_EQ(Alloc(b, c.size, c.direction), 0u);
        EXPECT_EQ(b.desc.userAddress, b.address);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.address) % 4096, 0u);
        EXPECT_EQ(b.desc.bufferSize, c.size);
        EXPECT_EQ(b.desc.direction, c.direction);
        ASSERT_EQ(b.desc.descriptorCount, c.pages);
        EXPECT_EQ(b.desc.chain[c.pages - 1].length >> 8, c.lastLength);
        ExpectChain(b, c.size, c.direction != 0);

        // The whole list is compared, so a further command or the reverse order fails as well.
        ASSERT_EQ(driver.Codes(), (std::vector<std::uint32_t>{kVemoLockPageList, kVemoAllocDmaMemory}));
        auto const lock = RecordOf<proto::PageLockRequest>(driver.commands[0]);
        EXPECT_EQ(lock.userAddress, reinterpret_cast<std::uintptr_t>(b.address));
        EXPECT_EQ(lock.size, c.size);
        EXPECT_EQ(lock.pageCount, c.pages);
        EXPECT_EQ(lock.byte16, 0);
        EXPECT_EQ(lock.byte17, 1);
        EXPECT_EQ(std::memcmp(lock.reserved, "\0\0\0\0\0\0", 6), 0);
        auto const alloc = RecordOf<proto::DmaMemoryRecord>(driver.commands[1]);
        // One descriptor's room more than the chain needs, since its start is moved up to a
        // boundary: two pages ask for 96 bytes, not 64.
        EXPECT_EQ(alloc.byteCount, (c.pages + 1) * 32);
        // With the one expected field zeroed, a single comparison finds a stray value anywhere
        // else in the record.
        proto::DmaMemoryRecord zeroElsewhere = alloc;
        zeroElsewhere.byteCount = 0;
        EXPECT_TRUE(IsZero(zeroElsewhere));
        for (DriverCommand const& command : driver.commands) EXPECT_EQ(command.device, OpenBoards::DeviceOf(0));

        DmaBufferEntry const& entry = dmaBufferRegistry[0];
        EXPECT_EQ(entry.userAddress, b.address);
        EXPECT_EQ(entry.kind, 1u);
        EXPECT_EQ(entry.reserved, nullptr);
        EXPECT_EQ(entry.bufferDesc, &b.desc);
        EXPECT_EQ(entry.board, 0u);
        // Freeing within the pass lets the next buffer land in registry entry 0 again, where the
        // checks above look.
        EXPECT_EQ(FreeDmaBuffer(0, b.address), 0u);
    }
}

TEST_F(DmaBufferTest, FourMegabyteBufferAsksFor32800BytesOfDescriptorMemory) {
    Buffer b;
    ASSERT_EQ(Alloc(b, 0x400000), 0u);
    // 1024 page descriptors and one spare make 1025 * 32 = 32800.
    EXPECT_EQ(RecordOf<proto::DmaMemoryRecord>(driver.commands[1]).byteCount, 32800u);
    EXPECT_EQ(b.desc.descriptorCount, 1024u);
    EXPECT_EQ(b.desc.chain[1023].length, (4096u << 8) | 1u);
}

// The chain always starts 1 to 32 bytes into the driver's block, so an
// aligned block loses a whole descriptor's room, and page-count descriptors
// still fit inside the block.
TEST_F(DmaBufferTest, ChainStartsAtTheNext32ByteBoundaryEvenFromAnAlignedBlock) {
    // The remainder is how far the driver's block lies past a 32-byte boundary. The chain moves on
    // by 32, 31, 24 and 1 bytes in turn, never by 0.
    for (std::uint32_t remainder : {0u, 1u, 8u, 31u}) {
        SCOPED_TRACE(remainder);
        driver.blockRemainder = remainder;
        Buffer b;
        ASSERT_EQ(Alloc(b, 3 * 4096), 0u);
        std::uint32_t const slot = dmaBufferRegistry[0].slot;
        // savedHost keeps the address as the driver returned it, apart from the aligned chain
        // start in desc.
        std::uint64_t const returned = sgAllocReplies[slot].savedHost;
        std::uint64_t const chain = reinterpret_cast<std::uintptr_t>(b.desc.chain);
        EXPECT_EQ(chain - returned, 32u - remainder);
        // Three descriptors were given 4 * 32 = 128 bytes. From an aligned block the chain takes
        // bytes 32 to 128 and ends exactly with the block.
        EXPECT_LE(chain + 3 * 32, returned + 4 * 32);
        ExpectChain(b, 3 * 4096, true);
        ASSERT_EQ(FreeDmaBuffer(0, b.address), 0u);
    }
}

TEST_F(DmaBufferTest, ReleaseReturnsDescriptorMemoryThenPagesThenUserMemory) {
    // With remainder 8 the chain starts 24 bytes into the block, so sending back the chain's
    // address instead of the block's would show.
    driver.blockRemainder = 8;
    Buffer b;
    ASSERT_EQ(Alloc(b, 5 * 4096, 1, 1), 0u);
    std::uint32_t const slot = dmaBufferRegistry[0].slot;
    // Both addresses are read before the free, which gives the slot back.
    std::uint64_t const returnedHost = sgAllocReplies[slot].savedHost;
    std::uint64_t const adjustedBus = sgAllocReplies[slot].busAddress;
    driver.commands.clear();

    ASSERT_EQ(FreeDmaBuffer(1, b.address), 0u);
    ASSERT_EQ(driver.Codes(), (std::vector<std::uint32_t>{kVemoFreeDmaMemory, kVemoClearPageList}));
    auto const freed = RecordOf<proto::DmaMemoryRecord>(driver.commands[0]);
    EXPECT_EQ(freed.hostAddress, returnedHost);
    EXPECT_EQ(freed.busAddress, adjustedBus);
    // The unlock carries one list entry for each locked page, five here.
    EXPECT_EQ(driver.commands[1].input.size(), 5 * sizeof(proto::PageListEntry));
    for (DriverCommand const& command : driver.commands) EXPECT_EQ(command.device, OpenBoards::DeviceOf(1));
    // The user memory went last: it is no longer a live reservation.
    EXPECT_FALSE(platform::VirtualFree(b.address, 0, platform::kMemRelease));
    ExpectNothingHeld();
}

TEST_F(DmaBufferTest, FreeingUnknownNullOrAlreadyFreedAddressesChangesNothing) {
    Buffer b;
    ASSERT_EQ(Alloc(b, 4096), 0u);
    int unknown = 0;
    driver.commands.clear();
    // An address without an entry counts as already released: the result is 0 and no command goes
    // out.
    EXPECT_EQ(FreeDmaBuffer(0, &unknown), 0u);
    EXPECT_EQ(FreeDmaBuffer(0, nullptr), 0u);
    EXPECT_TRUE(driver.commands.empty());
    EXPECT_EQ(RegisteredCount(), 1);

    EXPECT_EQ(FreeDmaBuffer(0, b.address), 0u);
    driver.commands.clear();
    EXPECT_EQ(FreeDmaBuffer(0, b.address), 0u);
    EXPECT_TRUE(driver.commands.empty());
    ExpectNothingHeld();
}

TEST_F(DmaBufferTest, FreeRefusesBadOrClosedBoardAndAnotherBoardsBuffer) {
    Buffer b;
    ASSERT_EQ(Alloc(b, 4096, 1, 0), 0u);
    driver.commands.clear();
    // The refusals differ: 2 for an index out of range, 1 for a buffer of another board and 6 for
    // a closed board. None of them may touch the buffer, which the last free still has to find.
    EXPECT_EQ(FreeDmaBuffer(2, b.address), 2u);
    // Its pages and descriptor memory are known only to board 0's driver.
    EXPECT_EQ(FreeDmaBuffer(1, b.address), 1u);
    libraryState.boardHandles[0] = platform::kInvalidHandle;
    EXPECT_EQ(FreeDmaBuffer(0, b.address), 6u);
    libraryState.boardHandles[0] = OpenBoards::DeviceOf(0);
    EXPECT_TRUE(driver.commands.empty());
    EXPECT_EQ(RegisteredCount(), 1);
    EXPECT_EQ(FreeDmaBuffer(0, b.address), 0u);
    ExpectNothingHeld();
}

TEST_F(DmaBufferTest, BadArgumentsAndClosedBoardWriteNothing) {
    struct Case {
        char const* name;
        std::uint32_t board;
        std::uint32_t size;
        bool address;
        bool desc;
        std::uint32_t result;
    } const cases[] = {
        {"board beyond count", 2, 4096, true, true, 2},
        {"size 0", 0, 0, true, true, 2},
        {"no address out", 0, 4096, false, true, 2},
        {"no desc", 0, 4096, true, false, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable points at itself, a value that is not null, so even a null written by a
        // refused call would be noticed.
        void* address = &address;
        DmaBufferDesc desc;
        // A fill pattern instead of zeros, so that clearing desc would count as a write too.
        std::memset(&desc, 0x5A, sizeof desc);
        DmaBufferDesc const before = desc;
        EXPECT_EQ(AllocSgBuffer(c.board, c.size, c.address ? &address : nullptr, 1, c.desc ? &desc : nullptr),
                  c.result);
        EXPECT_EQ(address, &address);
        EXPECT_EQ(std::memcmp(&desc, &before, sizeof desc), 0);
    }
    // With only the board handle closed the result is 6; with that handle back and the device
    // handle gone it is 8.
    libraryState.boardHandles[1] = platform::kInvalidHandle;
    Buffer b;
    EXPECT_EQ(Alloc(b, 4096, 1, 1), 6u);
    // A board whose device handle is gone has nothing to lock pages through.
    libraryState.boardHandles[1] = OpenBoards::DeviceOf(1);
    libraryState.deviceHandles[1] = platform::kInvalidHandle;
    EXPECT_EQ(Alloc(b, 4096, 1, 1), 8u);
    EXPECT_EQ(b.address, nullptr);
    EXPECT_TRUE(driver.commands.empty());
    ExpectNothingHeld();
}

TEST_F(DmaBufferTest, With1024BuffersAliveTheNextIsRefused) {
    // Sized once and never grown, so the desc addresses held by the registry stay valid.
    std::vector<Buffer> buffers(kSgSlotCount);
    // One byte still takes a slot and a locked page. Alternating the boards shows that both draw
    // on the same slots.
    for (std::uint32_t i = 0; i < kSgSlotCount; ++i) ASSERT_EQ(Alloc(buffers[i], 1, 0, i % 2), 0u) << i;
    Buffer one_more;
    EXPECT_EQ(Alloc(one_more, 1), 8u);
    EXPECT_EQ(one_more.address, nullptr);
    // The count is still that of the live buffers, so the refused call left no pages locked.
    EXPECT_EQ(driver.lockedLists(), kSgSlotCount);
    for (std::uint32_t i = 0; i < kSgSlotCount; ++i) ASSERT_EQ(FreeDmaBuffer(i % 2, buffers[i].address), 0u) << i;
    ExpectNothingHeld();
}

// A buffer that could not be registered could never be found to be freed.
TEST_F(DmaBufferTest, FullRegistryRefusesBeforeLockingAnything) {
    static int placeholders[kDmaRegistryCapacity];
    // An entry counts as taken by its userAddress alone, so distinct non-null addresses are enough
    // to fill the registry.
    for (std::uint32_t i = 0; i < kDmaRegistryCapacity; ++i) dmaBufferRegistry[i].userAddress = &placeholders[i];
    Buffer b;
    EXPECT_EQ(Alloc(b, 4096), 8u);
    EXPECT_TRUE(driver.commands.empty());
    EXPECT_TRUE(AllSlotsFree());
    // Must happen before the fixture's destructor, whose release would take the placeholders for
    // real buffers.
    std::memset(dmaBufferRegistry, 0, sizeof dmaBufferRegistry);
}

TEST_F(DmaBufferTest, FailedUnlockIsReportedAndTheReleaseGoesOn) {
    // Two buffers, so that the message has to name index 1 and the entry that remains can be told
    // from the one released.
    Buffer first, second;
    ASSERT_EQ(Alloc(first, 4096), 0u);
    ASSERT_EQ(Alloc(second, 2 * 4096), 0u);
    driver.Fail(kVemoClearPageList, platform::kErrorGenFailure);
    // No result expected of the free in these tests, so a call that never ran would not pass for
    // success.
    std::uint32_t result = 99;
    std::string const printed = Printed([&] { result = FreeDmaBuffer(0, second.address); });
    EXPECT_EQ(result, 0u);
    EXPECT_NE(printed.find("(Cmd=813, "), std::string::npos) << printed;
    EXPECT_NE(printed.find(")=31 Fail to clear page list board0 index1\n"), std::string::npos) << printed;
    EXPECT_EQ(RegisteredCount(), 1);
    EXPECT_EQ(sgSlots[1].marker, kSgSlotFree);
    EXPECT_FALSE(platform::VirtualFree(second.address, 0, platform::kMemRelease));
    // The first buffer is still registered, and the fixture's destructor needs the unlock to work
    // again to release it.
    driver.Recover(kVemoClearPageList);
}

TEST_F(DmaBufferTest, UnreleasableUserMemoryFailsTheFreeAndKeepsTheEntry) {
    Buffer b;
    ASSERT_EQ(Alloc(b, 4096), 0u);
    ASSERT_TRUE(platform::VirtualFree(b.address, 0, platform::kMemRelease));  // gone behind the library's back
    std::uint32_t result = 99;
    std::string const printed = Printed([&] { result = FreeDmaBuffer(0, b.address); });
    EXPECT_EQ(result, 1u);
    // The system's own code for the same failure (Windows and POSIX differ).
    ASSERT_FALSE(platform::VirtualFree(b.address, 0, platform::kMemRelease));
    char expected[128];
    // The failed call just above set the error code read here, so no other system call may come
    // between them.
    std::snprintf(expected, sizeof expected, "Fail to free SG-buffer#0 Addr= %p Err= %u.\n", b.address,
                  platform::GetLastError());
    EXPECT_EQ(printed, expected);
    // The entry stays although the pages and the descriptor memory are already given back, as the
    // next two checks show.
    EXPECT_EQ(dmaBufferRegistry[0].userAddress, b.address);
    EXPECT_EQ(driver.lockedLists(), 0u);
    EXPECT_EQ(driver.liveBlocks(), 0u);
    // Dropped by hand, or the fixture's destructor would try to release the vanished memory once
    // more.
    dmaBufferRegistry[0].userAddress = nullptr;
}

// The entry that a release failed at the user memory leaves behind names a
// slot that is free again; the next buffer takes that slot, and the old entry
// must release neither it nor block its own release, whether the buffer is
// freed by FreeDmaBuffer or by CloseLibrary's walk.
TEST_F(DmaBufferTest, EntryLeftByAFailedReleaseNeverReleasesTheNextBufferInItsSlot) {
    for (bool const closeWalk : {false, true}) {
        SCOPED_TRACE(closeWalk ? "release walk" : "FreeDmaBuffer");
        Buffer old;
        ASSERT_EQ(Alloc(old, 4096), 0u);
        ASSERT_TRUE(platform::VirtualFree(old.address, 0, platform::kMemRelease));
        Printed([&] { EXPECT_EQ(FreeDmaBuffer(0, old.address), 1u); });
        ASSERT_EQ(RegisteredCount(), 1);

        Buffer next;
        ASSERT_EQ(Alloc(next, 2 * 4096), 0u);
        ASSERT_EQ(sgSlots[0].marker, 0u);
        // One entry, not two: the new buffer took over the stale entry, which now holds its
        // address and desc.
        EXPECT_EQ(RegisteredCount(), 1);
        EXPECT_EQ(dmaBufferRegistry[0].userAddress, next.address);
        EXPECT_EQ(dmaBufferRegistry[0].bufferDesc, &next.desc);
        // The system may hand the freed address out again. Then old.address names the new buffer,
        // and freeing it here would release that one.
        if (old.address != next.address) {
            // The old address is now unknown, so the free answers 0 and the new buffer's pages
            // stay locked.
            EXPECT_EQ(FreeDmaBuffer(0, old.address), 0u);
            EXPECT_EQ(driver.lockedLists(), 1u);
        }
        if (closeWalk)
            EXPECT_TRUE(ReleaseAllRegisteredBuffers());
        else
            EXPECT_EQ(FreeDmaBuffer(0, next.address), 0u);
        ExpectNothingHeld();
    }
}

TEST_F(DmaBufferTest, ReleaseAllReleasesEveryBufferThroughItsOwnBoard) {
    Buffer a, b, c;
    // Boards 1, 0, 1 in turn, so a walk that used one fixed board, or grouped the buffers by
    // board, would give another device order.
    ASSERT_EQ(Alloc(a, 4096, 1, 1), 0u);
    ASSERT_EQ(Alloc(b, 4096, 1, 0), 0u);
    ASSERT_EQ(Alloc(c, 4096, 1, 1), 0u);
    driver.commands.clear();
    EXPECT_TRUE(ReleaseAllRegisteredBuffers());
    std::vector<platform::Handle> devices;
    for (DriverCommand const& command : driver.commands) devices.push_back(command.device);
    platform::Handle const d0 = OpenBoards::DeviceOf(0), d1 = OpenBoards::DeviceOf(1);
    // Each release sends two commands, descriptor memory and then page list, so every device
    // appears twice in a row, in the order of allocation.
    EXPECT_EQ(devices, (std::vector<platform::Handle>{d1, d1, d0, d0, d1, d1}));
    ExpectNothingHeld();
}

}  // namespace
}  // namespace board::test
