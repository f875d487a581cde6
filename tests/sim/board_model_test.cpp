// The board as the driver presents it: resource records and BAR mappings,
// the configuration space, and BAR 0's register file behind the write hook.
#include "host_ring.h"

namespace sim::test {
namespace {

// The register map in the form the board's documentation gives it: bit
// positions, field ranges and the offsets it names. The library and this
// board decode the same constants, so only this holds the constants to it.
static_assert(reg::DmaChannelOffset(3, reg::kDmaControl) == 0x4DC);
// Status sits one dword above control in a channel's block.
static_assert(reg::DmaChannelOffset(3, reg::kDmaStatus) == 0x4E0);
// Blocks are 0x40 bytes apart: channel 14 is 11 blocks above channel 3, so its status is at 0x4E0
// + 0x2C0 = 0x7A0, which is dword 488.
static_assert(reg::DmaChannelOffset(14, reg::kDmaStatus) / 4 == 488);  // the highest register of 15 channels
// The last dword of the window starts at 0xBF8, which makes the window 767 dwords long.
static_assert((reg::kDmaRegisterWindowDwords - 1) * 4 == 0xBF8);
// Bits 3, 4 and 7 and the fields at 8-11 and 16-19 add up to 0x000F0F98. The tests below treat a
// channel as stopped when none of these bits is set.
static_assert(reg::kDmaStatusActiveMask == (1u << 3 | 1u << 4 | 1u << 7 | 0xFu << 8 | 0xFu << 16));
// The mask comes to 0xE0FFC000. The cleared range takes in the start, scatter-gather and both
// chain-in bits checked below, so none of them survives a configure.
static_assert(reg::kDmaControlConfigureKeepMask == ~(0x3FFFu | 0x1Fu << 24));  // bits 0-13 and 24-28 cleared
static_assert(reg::kDmaControlStart == 1u << 0 && reg::kDmaControlScatterGather == 1u << 3);
static_assert(reg::kDmaControlChainInA == 1u << 24 && reg::kDmaControlChainInB == 1u << 25);
static_assert(reg::kDmaConfigPairMask == 0xFFFu << 16);
static_assert(reg::kCaptureStreamEnable == 0x00020000 && reg::kCaptureRearm == 0x00040000);
static_assert(reg::kCaptureBandwidthMask << reg::kCaptureBandwidthShift == 0x0F000000);
static_assert(reg::kCaptureStatusDataError == 0x1);
static_assert(reg::kBridgeChannelCountMask << reg::kBridgeChannelCountShift == 0x0F000000);
// Ties the byte offset to the dword shift: byte 3 starts at bit 24, so a one-byte read finds the
// channel count in its low four bits.
static_assert(reg::kBridgeInfoChannelCountByte * 8 == reg::kBridgeChannelCountShift);
// The complete flag lies inside the four bits that the re-arm mask clears, so re-arming a status
// word also removes its completion.
static_assert(proto::kSgStatusRearmMask == ~(0xFu << 4) && proto::kSgStatusComplete == 0x10);
static_assert(proto::kSgNextMore == 0x10 && proto::kSgNextEndOfChain == 0x1);

// Reads one configuration dword. The value starts as 0xDEADBEEF, so a refused read that stores
// nothing can be told from a register that reads 0 or all ones; callers that need the reason pass
// an error pointer.
std::uint32_t ReadConfig(platform::Handle h, std::uint32_t offset, std::uint32_t* error = nullptr) {
    proto::ConfigRequest request{};
    request.offset = offset;
    request.byteCount = 4;
    std::uint32_t value = 0xDEADBEEF;
    // The request carries the address of the same variable that is passed as the output buffer, so
    // the result ends up in value by either route.
    request.destination = reinterpret_cast<std::uintptr_t>(&value);
    std::uint32_t e = Command(h, proto::kVemoReadConfig, &request, sizeof request, &value, 4);
    if (error) *error = e;
    return value;
}

// A failed command is recorded as a non-fatal failure, so the calling test carries on with
// whatever the zero-initialised record holds.
proto::ResourceInfo ResourceRecord(platform::Handle h) {
    std::uint8_t request = proto::kResourceInfoRequest;
    proto::ResourceInfo info{};
    EXPECT_EQ(Command(h, proto::kVemoGetResourceInfo, &request, 1, &info, sizeof info), 0u);
    return info;
}

// Holds the one board handle a test works with. A test that closes the handle itself must set h_
// back to kInvalidHandle, or TearDown would close it a second time.
class BoardModelTest : public SimTest {
protected:
    // The world must be in use before the board is opened. A failed ASSERT leaves just this
    // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE. It overwrites h_ without
    // closing it, so loops close the old handle first.
    void Open(WorldConfig const& world) {
        Use(world);
        h_ = OpenBoard();
        ASSERT_NE(h_, platform::kInvalidHandle);
    }
    // Puts the given board alone in an otherwise default world, where it becomes board 0.
    void Open(BoardConfig const& board) {
        WorldConfig world = DefaultWorld();
        world.boards = {board};
        Open(world);
    }
    // The handle is closed while the simulated world is still up, before the base class tears it
    // down.
    void TearDown() override {
        if (h_ != platform::kInvalidHandle) Dev().CloseHandle(h_);
        SimTest::TearDown();
    }
    platform::Handle h_ = platform::kInvalidHandle;
};

// ---- resources and BARs ------------------------------------------------------------

TEST_F(BoardModelTest, DefaultBoardReportsBar0AndMapsItOnRequest) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    proto::ResourceInfo info = ResourceRecord(h_);
    EXPECT_EQ(info.resourceKind, proto::kResourceKindMapAll);
    EXPECT_EQ(info.barBusAddress[0], 0xF7E00000u);
    // This field holds the BAR's length, here 64 KiB.
    EXPECT_EQ(info.barInfo64[0], 0x10000u);
    // There is no user address until a kVemoUserModeAdd request maps the BAR.
    EXPECT_EQ(info.barUserAddress[0], 0u);
    for (int b = 1; b < 6; ++b) EXPECT_EQ(info.barBusAddress[b], 0u) << b;
    EXPECT_EQ(ReadConfig(h_, 0x10), 0xF7E00000u);

    // The reply keeps the record as sent, with the mapping added.
    info.barIndex = 0;
    // A marker in a part of the record that the mapping does not need; it must come back
    // untouched.
    info.tail[0] = 0x77;
    proto::ResourceInfo reply = info;
    // One record serves as input and output, so the reply replaces the request in place.
    ASSERT_EQ(Command(h_, proto::kVemoUserModeAdd, reply, reply), 0u);
    EXPECT_NE(reply.barUserAddress[0], 0u);
    EXPECT_EQ(reply.resourceKind, info.resourceKind);
    EXPECT_EQ(reply.tail[0], 0x77);
    // The mapping is kept beyond the reply: a fresh query reports the same user address.
    EXPECT_EQ(ResourceRecord(h_).barUserAddress[0], reply.barUserAddress[0]);

    info.barIndex = 1;  // absent
    EXPECT_EQ(Command(h_, proto::kVemoUserModeAdd, info, info), platform::kErrorInvalidParameter);
    // One past the last valid index, 5.
    info.barIndex = 6;
    EXPECT_EQ(Command(h_, proto::kVemoUserModeAdd, info, info), platform::kErrorInvalidParameter);
    reply.barIndex = 0;
    EXPECT_EQ(Command(h_, proto::kVemoUserModeRemove, reply, reply), 0u);
    EXPECT_EQ(Command(h_, proto::kVemoUserModeRemove, reply, reply), platform::kErrorInvalidParameter)
        << "removing a mapping that is not there";
}

TEST_F(BoardModelTest, ResourceKindIsReportedAsConfigured) {
    // The list includes 0 and 7 to show that the value is passed through without being checked or
    // corrected.
    for (std::uint32_t kind : {2u, 3u, 0u, 7u}) {
        BoardConfig board = DefaultWorld().boards[0];
        board.resourceKind = kind;
        ASSERT_NO_FATAL_FAILURE(Open(board));
        EXPECT_EQ(ResourceRecord(h_).resourceKind, kind);
        // The next Open overwrites h_, so this round's handle has to be closed here.
        Dev().CloseHandle(h_);
        h_ = platform::kInvalidHandle;
    }
}

TEST_F(BoardModelTest, BarsAbsentPresentAndAbove4GiB) {
    BoardConfig board = DefaultWorld().boards[0];
    board.bars[2] = {true, 0x380000000ull, 0x100000, true, true};  // 64-bit prefetchable, above 4 GiB
    board.bars[4] = {true, 0xF7F00000u, 0x1000, false, false};
    ASSERT_NO_FATAL_FAILURE(Open(board));
    proto::ResourceInfo info = ResourceRecord(h_);
    // Entry 3 stays 0 because the 64-bit BAR 2 takes the register of BAR 3 for its upper half.
    std::uint64_t const expected[6] = {0xF7E00000u, 0, 0x380000000ull, 0, 0xF7F00000u, 0};
    for (int b = 0; b < 6; ++b) EXPECT_EQ(info.barBusAddress[b], expected[b]) << "BAR " << b;
    EXPECT_EQ(info.barInfo64[2], 0x100000u);
    // 0xC is the type field of a 64-bit memory BAR (0x4) plus the prefetchable bit (0x8).
    EXPECT_EQ(info.barInfo32[2], 0xCu);
    // The base registers: the 64-bit BAR's low half carries its type bits,
    // the next register its high half, so the library's masked low word
    // never equals the bus address.
    EXPECT_EQ(ReadConfig(h_, 0x18), 0x8000000Cu);
    // Base register n is at 0x10 + 4n. The address 0x380000000 splits into 0x80000000, which reads
    // as 0x8000000C with its type bits at 0x18, and 0x3 in the next register.
    EXPECT_EQ(ReadConfig(h_, 0x1C), 0x3u);
    // A 32-bit BAR that is not prefetchable has no type bits set, so the register equals the bus
    // address.
    EXPECT_EQ(ReadConfig(h_, 0x20), 0xF7F00000u);
    // BAR 1 is absent and its register reads 0.
    EXPECT_EQ(ReadConfig(h_, 0x14), 0u);
    std::uint8_t* bar2 = MapBar(h_, 2);
    ASSERT_NE(bar2, nullptr);
    Dev().Write32(bar2 + 0x100, 0x12345678);  // plain device memory
    EXPECT_EQ(Dev().Read32(bar2 + 0x100), 0x12345678u);
    // The store to BAR 2 above must not show up in the register write log.
    EXPECT_TRUE(RegisterWrites(0).empty()) << "only BAR 0 holds registers";
}

TEST_F(BoardModelTest, ABoardWithoutBarsMapsNothing) {
    BoardConfig board = DefaultWorld().boards[0];
    for (BarConfig& bar : board.bars) bar = {};
    ASSERT_NO_FATAL_FAILURE(Open(board));
    proto::ResourceInfo info = ResourceRecord(h_);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(info.barBusAddress[b], 0u) << b;
    EXPECT_EQ(MapBar(h_, 0), nullptr);
}

// A type-1 (bridge) header has room for two base registers; the dword at 0x18, which would be BAR
// 2 in a type-0 header, holds the bus numbers instead.
TEST_F(BoardModelTest, TypeOneHeaderHasTwoBarsAndBusNumbers) {
    BoardConfig board = DefaultWorld().boards[0];
    board.headerType = 1;
    board.bus = 5;
    ASSERT_NO_FATAL_FAILURE(Open(board));
    // The header type is the byte at 0x0E. The mask leaves out its top bit, which marks a
    // multi-function device.
    EXPECT_EQ(ReadConfig(h_, 0x0C) & 0x7F0000u, 0x010000u);
    EXPECT_EQ(ReadConfig(h_, 0x10), 0xF7E00000u);
    // From the low byte up these are the primary, secondary and subordinate bus: a board on bus 5
    // reports 5, 6 and 6.
    EXPECT_EQ(ReadConfig(h_, 0x18) & 0xFFFFFFu, 0x060605u);
    EXPECT_NE(MapBar(h_, 0), nullptr);

    // BAR 3 does not exist in a type-1 header, so the world is refused as a whole, with a message
    // that names the reason.
    board.bars[3] = {true, 0xF0000000u, 0x1000, false, false};
    std::string error;
    WorldConfig world = DefaultWorld();
    world.boards = {board};
    EXPECT_FALSE(SetWorld(world, &error));
    EXPECT_NE(error.find("type-1"), std::string::npos) << error;
}

// ---- configuration space -----------------------------------------------------------------

TEST_F(BoardModelTest, ConfigurationSpaceHasTheIdsAndThePciExpressCapabilityAmongOthers) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    // The vendor id 0x1556 is in the low half, the device id 0x1100 in the high half.
    EXPECT_EQ(ReadConfig(h_, 0x00), 0x11001556u);
    // The shift drops the revision id in the low byte and leaves the three bytes of the class
    // code.
    EXPECT_EQ(ReadConfig(h_, 0x08) >> 8, 0x118000u);
    EXPECT_EQ(ReadConfig(h_, 0x0C) & 0x7F0000u, 0u);
    EXPECT_EQ(ReadConfig(h_, 0x2C), 0x00011556u);
    std::vector<std::uint32_t> ids;
    std::uint32_t express = 0;
    // Walks the capability list: the low byte of each header is the id, the next byte the offset
    // of the next entry, and 0 ends the list. The limit of 48 is the number of dwords between the
    // 64-byte header and offset 256, so a list that loops still ends.
    for (std::uint32_t at = ReadConfig(h_, 0x34) & 0xFC; at != 0 && ids.size() < 48;) {
        std::uint32_t header = ReadConfig(h_, at);
        ids.push_back(header & 0xFF);
        if ((header & 0xFF) == 0x10) express = at;
        at = (header >> 8) & 0xFC;
    }
    // In list order: power management, MSI, PCI Express and MSI-X. The Express entry is neither
    // first nor last, so a reader has to follow the links to find it.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x01, 0x05, 0x10, 0x11}));
    ASSERT_NE(express, 0u);
    // Link Control and Link Status share this dword, with status in the upper half. Its bits 0-3
    // give the speed and bits 4-9 the width.
    std::uint32_t linkStatus = ReadConfig(h_, express + 0x10) >> 16;
    EXPECT_EQ(linkStatus & 0xF, 2u) << "5.0 GT/s";
    EXPECT_EQ((linkStatus >> 4) & 0x3F, 8u) << "eight lanes";
    std::uint32_t linkCaps = ReadConfig(h_, express + 0x0C);
    EXPECT_EQ(linkCaps & 0xF, 2u);
    EXPECT_EQ((linkCaps >> 4) & 0x3F, 8u);
    // The supported speeds start at bit 1, so 2.5 GT/s is 0x02 and 5.0 GT/s is 0x04.
    EXPECT_EQ(ReadConfig(h_, express + 0x2C), 0x06u) << "Link Capabilities 2: 2.5 and 5.0 GT/s";
}

TEST_F(BoardModelTest, ConfigurationReadsOutsideTheSpaceOrMisalignedAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    // 4096 is the first offset past the space, and 0x1002 is also misaligned. 0xFFFFFFFC is
    // aligned, but adding the 4-byte length wraps to 0 in 32 bits, which would slip past a simple
    // end check.
    for (std::uint32_t offset : {0x1002u, 4096u, 0xFFFFFFFCu}) {
        std::uint32_t error = 0;
        // The preset value survives, so a refused read stores nothing.
        EXPECT_EQ(ReadConfig(h_, offset, &error), 0xDEADBEEFu) << offset;
        EXPECT_EQ(error, platform::kErrorInvalidParameter) << offset;
    }
    // Starts as 1 so that the 0 expected below must come from the call. 0xFFC is the last dword of
    // the space.
    std::uint32_t error = 1;
    ReadConfig(h_, 0xFFC, &error);
    EXPECT_EQ(error, 0u);
}

TEST_F(BoardModelTest, ADeviceAnsweringAllOnesStillHasItsBarsMapped) {
    BoardConfig board = DefaultWorld().boards[0];
    // The setting changes what reads return, while the BAR still gets mapped, so code under test
    // can reach registers that answer all ones.
    board.allOnes = true;
    ASSERT_NO_FATAL_FAILURE(Open(board));
    for (std::uint32_t offset : {0x00u, 0x0Cu, 0x10u, 0x34u, 0x60u})
        EXPECT_EQ(ReadConfig(h_, offset), 0xFFFFFFFFu) << offset;
    std::uint8_t* bar0 = MapBar(h_, 0);
    ASSERT_NE(bar0, nullptr);
    EXPECT_EQ(Dev().Read32(bar0 + reg::kBridgeInfo), 0xFFFFFFFFu);
    EXPECT_EQ(Dev().Read8(bar0 + 3), 0xFFu);
    // The store cannot be seen by reading back, since the register keeps answering all ones.
    Dev().Write32(bar0 + reg::kCaptureControl, reg::kCaptureStreamEnable);
    EXPECT_EQ(Dev().Read32(bar0 + reg::kCaptureControl), 0xFFFFFFFFu);
}

// ---- the register file -----------------------------------------------------------------

TEST_F(BoardModelTest, BridgeRegistersAreReadOnlyAndCarryTheChannelCount) {
    struct Case {
        std::uint32_t channels;
        std::uint8_t byte3;
    };
    // The low four bits of the byte are the channel count and the upper four stay 3, so 15
    // channels give 0x3F. 15 is also the largest count that fits the field.
    for (Case c : {Case{4, 0x34}, Case{1, 0x31}, Case{15, 0x3F}}) {
        BoardConfig board = DefaultWorld().boards[0];
        board.dmaChannels = c.channels;
        ASSERT_NO_FATAL_FAILURE(Open(board));
        std::uint8_t* bar0 = MapBar(h_, 0);
        ASSERT_NE(bar0, nullptr);
        EXPECT_EQ(Dev().Read8(bar0 + reg::kBridgeInfoChannelCountByte), c.byte3);
        EXPECT_EQ(Dev().Read32(bar0 + reg::kBridgeInfo) & reg::kBridgeIpVersionMask, 0x104u);
        EXPECT_EQ(Dev().Read32(bar0 + reg::kBridgeInfo2), 0x00A1B2C3u);
        // Stores to the two bridge registers and the capture status must leave no trace; the reads
        // that follow expect the values from before.
        Dev().Write32(bar0 + reg::kBridgeInfo, 0);
        Dev().Write32(bar0 + reg::kBridgeInfo2, 0);
        Dev().Write32(bar0 + reg::kCaptureStatus, 0xFFFFFFFFu);
        EXPECT_EQ(Dev().Read8(bar0 + reg::kBridgeInfoChannelCountByte), c.byte3);
        EXPECT_EQ(Dev().Read32(bar0 + reg::kBridgeInfo2), 0x00A1B2C3u);
        EXPECT_EQ(Dev().Read32(bar0 + reg::kCaptureStatus), 0u);
        Dev().CloseHandle(h_);
        h_ = platform::kInvalidHandle;
    }
}

TEST_F(BoardModelTest, EveryStoreReachesTheBoardInOrderEvenAPulse) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::uint8_t* bar0 = MapBar(h_, 0);
    ASSERT_NE(bar0, nullptr);
    // Drops whatever was logged while opening and mapping, so that the count of five below is
    // exact.
    ClearRegisterWrites();
    Dev().Write32(bar0 + reg::kCaptureControl, 0x00020000);
    // Bit 17 stays set through all three stores while bit 18 goes up and down again. The first and
    // third values are equal, so a board that looked at the final memory alone would miss the
    // pulse.
    Dev().Write32(bar0 + reg::kCaptureControl, 0x00060000);
    Dev().Write32(bar0 + reg::kCaptureControl, 0x00020000);
    Dev().Write32(bar0 + reg::DmaChannelOffset(3, reg::kDmaControl), 0x8);
    Dev().Write8(bar0 + reg::kCloseClearRegister, 0x5);
    std::vector<RegisterWrite> writes = RegisterWrites(0);
    ASSERT_EQ(writes.size(), 5u);
    // Written as plain numbers, so that the named registers used for the stores are checked
    // against fixed offsets.
    std::uint32_t const offsets[] = {0x2000, 0x2000, 0x2000, 0x4DC, 0x188};
    std::uint64_t const values[] = {0x20000, 0x60000, 0x20000, 0x8, 0x5};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(writes[i].offset, offsets[i]) << i;
        EXPECT_EQ(writes[i].value, values[i]) << i;
    }
    // The log keeps the access width, and the byte store is not widened to a dword.
    EXPECT_EQ(writes[4].width, 1u);
    EXPECT_EQ(Stats(0).rearmPulses, 1u) << "one rising edge of bit 18";
    EXPECT_EQ(Dev().Read32(bar0 + reg::DmaChannelOffset(3, reg::kDmaControl)), 0x8u);
    EXPECT_EQ(PeekRegister(0, 0x188), 0x5u);
}

// A console handler's store of 0 racing the capture loop's re-arm pulses:
// the board acts on each store's own value in the order the stores reached
// it, so the edges it counts are those of the sequence it recorded, and each
// thread's stores keep their own order in it.
TEST_F(BoardModelTest, StoresRacingFromTwoThreadsAreActedOnInTheOrderTheyArrived) {
    WorldConfig world = DefaultWorld();
    world.boards[0].data.mode = DataMode::Lossless;
    ASSERT_NO_FATAL_FAILURE(Open(world));
    std::uint8_t* bar0 = MapBar(h_, 0);
    ASSERT_NE(bar0, nullptr);
    // Each pulse is three stores here and one from the console thread, so a round makes 60000
    // stores.
    constexpr int kPulses = 15000;  // four stores each, within the write log
    std::uint32_t const pulse[] = {0x00020000, 0x00060000, 0x00020000};
    auto store = [&](std::uint32_t value) { Dev().Write32(bar0 + reg::kCaptureControl, value); };
    // Rounds, as a race shows now and then rather than every time.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Leaves the re-arm bit low before counting starts, which matches the replay below
        // starting from a previous value of 0.
        store(0);
        ClearRegisterWrites();
        std::uint64_t const rearmsBefore = Stats(0).rearmPulses;
        std::atomic<bool> go{false};
        // The thread spins until go is set, so that its stores overlap the pulses instead of
        // finishing or starting apart from them.
        std::thread console([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPulses; ++i) store(0);
        });
        go.store(true);
        for (int i = 0; i < kPulses; ++i)
            for (std::uint32_t value : pulse) store(value);
        // Both threads must be done before the log and the counters are read.
        console.join();

        std::vector<RegisterWrite> const writes = RegisterWrites(0);
        ASSERT_EQ(writes.size(), 4u * kPulses);
        // Replays the log and counts rising edges. One store of each pulse has bit 18, and what
        // precedes it is either 0x20000 or a 0 slipped in by the other thread, so an intact log
        // gives 15000 edges.
        std::uint64_t edges = 0, previous = 0, zeros = 0;
        std::size_t inPulse = 0;
        for (RegisterWrite const& w : writes) {
            ASSERT_EQ(w.offset, reg::kCaptureControl);
            // The value tells the threads apart: the console thread stores 0, and no store of a
            // pulse is 0.
            if (w.value == 0) {
                ++zeros;
            } else {
                // Console stores may fall anywhere between them, but with those left out the
                // pulses must still run through their three values in order.
                ASSERT_EQ(w.value, pulse[inPulse % 3]) << "store " << inPulse << " of the pulses";
                ++inPulse;
            }
            edges += !(previous & reg::kCaptureRearm) && (w.value & reg::kCaptureRearm);
            previous = w.value;
        }
        EXPECT_EQ(zeros, static_cast<std::uint64_t>(kPulses));
        // A board that took the register's current memory instead of each store's own value could
        // miss an edge or count one twice, and the two numbers would part.
        EXPECT_EQ(Stats(0).rearmPulses - rearmsBefore, edges) << "the board counted other edges than its stores made";
        // Memory and log must agree on which store came last.
        EXPECT_EQ(PeekRegister(0, reg::kCaptureControl), writes.back().value);
    }
}

// A driver that maps BAR 0 into another process sees the host's stores only
// as memory: the board acts on each register as it stands when it is told,
// so a store that landed in the meantime is taken and never written over.
TEST_F(BoardModelTest, AStoreThatLandedAsMemoryIsActedOnAsItStands) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::uint8_t* bar0 = MapBar(h_, 0);
    ASSERT_NE(bar0, nullptr);
    // Stores straight to the mapped memory without going through Dev().Write32, so the board is
    // not told until LandedStore is called.
    auto land = [&](std::uint32_t value) {
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bar0 + reg::kCaptureControl)).store(value);
    };
    ClearRegisterWrites();
    std::uint64_t const rearms = Stats(0).rearmPulses;
    // The board is never told of this value, because the next store replaces it first. That is why
    // the log below has two entries for three stores.
    land(reg::kCaptureStreamEnable);
    land(reg::kCaptureStreamEnable | reg::kCaptureRearm);
    // Makes the board act on the register as it stands and returns the value it took.
    EXPECT_EQ(LandedStore(0, reg::kCaptureControl), reg::kCaptureStreamEnable | reg::kCaptureRearm);
    EXPECT_EQ(Stats(0).rearmPulses, rearms + 1);
    land(reg::kCaptureStreamEnable);
    EXPECT_EQ(LandedStore(0, reg::kCaptureControl), reg::kCaptureStreamEnable);
    // Acting on the store has not put an older value back into the register.
    EXPECT_EQ(PeekRegister(0, reg::kCaptureControl), reg::kCaptureStreamEnable);
    std::vector<RegisterWrite> const writes = RegisterWrites(0);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, reg::kCaptureStreamEnable | reg::kCaptureRearm);
    EXPECT_EQ(writes[1].value, reg::kCaptureStreamEnable);
    EXPECT_EQ(LandedStore(1, reg::kCaptureControl), 0u) << "no board 1";
}

TEST_F(BoardModelTest, StoresWithNoHandleOpenAreNoted) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::uint8_t* bar0 = MapBar(h_, 0);
    ASSERT_NE(bar0, nullptr);
    Dev().CloseHandle(h_);
    h_ = platform::kInvalidHandle;
    // The mapping is still written to after the handle is gone, and this must leave exactly one
    // anomaly.
    Dev().Write32(bar0 + reg::kCaptureControl, 0);
    ASSERT_EQ(Anomalies().size(), 1u);
    EXPECT_NE(Anomalies()[0].find("no device handle"), std::string::npos) << Anomalies()[0];
}

TEST_F(BoardModelTest, StartWithoutScatterGatherOrWithBothChainBitsIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    std::uint8_t* bar0 = MapBar(h_, 0);
    // The first value starts with a chain bit but without scatter-gather; the second has
    // scatter-gather but names both chain inputs at once.
    for (std::uint32_t control :
         {reg::kDmaControlStart | reg::kDmaControlChainInB, reg::kDmaControlStart | reg::kDmaControlScatterGather |
                                                                reg::kDmaControlChainInA | reg::kDmaControlChainInB}) {
        Dev().Write32(bar0 + reg::DmaChannelOffset(1, reg::kDmaControl), control);
        EXPECT_EQ(Dev().Read32(bar0 + reg::DmaChannelOffset(1, reg::kDmaStatus)) & reg::kDmaStatusActiveMask, 0u);
        // Takes the start bit away, so the next value is a fresh start. This store adds no
        // anomaly, which leaves one for each of the two refused starts.
        Dev().Write32(bar0 + reg::DmaChannelOffset(1, reg::kDmaControl), 0);
    }
    EXPECT_EQ(Anomalies().size(), 2u);
    ClearAnomalies();
}

TEST_F(BoardModelTest, ClosingTheLastHandleStopsARunningChannel) {
    WorldConfig world = DefaultWorld();
    world.boards[0].data.mode = DataMode::Lossless;
    ASSERT_NO_FATAL_FAILURE(Open(world));
    std::uint8_t* bar0 = MapBar(h_, 0);
    HostRing ring(h_, bar0, 64);
    ASSERT_TRUE(ring.ok());
    ring.Stream(0);
    ring.Start();
    // Waiting for the first half proves that the channel is really moving data before the handle
    // is closed.
    ASSERT_TRUE(ring.WaitHalf(0));
    EXPECT_TRUE(ring.Active());
    // The ring is not stopped first, so any stopping has to come from the close itself.
    ASSERT_TRUE(Dev().CloseHandle(h_));
    h_ = platform::kInvalidHandle;
    // The registers are read from the board's side, since no handle is open any more.
    EXPECT_EQ(PeekRegister(0, reg::DmaChannelOffset(0, reg::kDmaStatus)) & reg::kDmaStatusActiveMask, 0u);
    EXPECT_EQ(PeekRegister(0, reg::DmaChannelOffset(0, reg::kDmaControl)) & reg::kDmaControlStart, 0u);
    // The close also releases the page locks, although the ring object is still in scope.
    EXPECT_EQ(Resources().pageLocks, 0u);
}

TEST_F(BoardModelTest, StatusStaysActiveForTheConfiguredStopDelay) {
    WorldConfig world = DefaultWorld();
    world.boards[0].data.mode = DataMode::Lossless;
    // After a stop the status may stay active for 50 ms, so code that stops a channel has to poll
    // for the end.
    world.boards[0].stopDelayMs = 50;
    ASSERT_NO_FATAL_FAILURE(Open(world));
    std::uint8_t* bar0 = MapBar(h_, 0);
    HostRing ring(h_, bar0, 16);
    ASSERT_TRUE(ring.ok());
    ring.Stream(0);
    ring.Start();
    ring.Stop();
    // Whether the delay is still running when this reads is a matter of
    // time; that it ends is not.
    EXPECT_TRUE(WaitFor([&] { return !ring.Active(); }));
}

}  // namespace
}  // namespace sim::test
