// Opening and closing a board through the stand-in driver: what is mapped
// and recorded for each resource shape, and every failure of the open.
#include <gtest/gtest.h>

#include <string>

#include "board/board_open.h"
#include "board/discovery.h"
#include "board_fixture.h"
#include "support/output_capture.h"

namespace board {
namespace {

using support::Printed;

// Most tests here run only the catalogue scan and OpenBoard, so a failed open can be examined
// without the rest of start-up. Several of them end with a board still open and rely on TearDown
// to close it.
class BoardOpen : public test::WorldTest {
protected:
    // The catalogue of a world, as start-up leaves it before the boards open.
    void Scan(sim::WorldConfig const& world) {
        // The world must be in place before the rescan, which builds the catalogue from it. The
        // log is emptied last, so the request lists read later begin with what the test itself
        // does. A failed ASSERT here leaves only Scan; the calling test carries on.
        Use(world);
        ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
        sim::ClearIoctlLog();
    }
    void TearDown() override {
        // Goes through every index because a test may have opened any of them. CloseBoard returns
        // 0 for a board that is not open, so the result is ignored.
        for (std::uint32_t i = 0; i < kCatalogueCapacity; ++i) CloseBoard(i);
        test::WorldTest::TearDown();
    }
    // A slot holds the index of the board that took it, and -1 marks it free. 0 is therefore a
    // taken slot, held by board 0.
    static bool SlotsFree() {
        for (std::int32_t slot : libraryState.handleSlots)
            if (slot != -1) return false;
        return true;
    }
    // The BARs of the mapping (or removal) requests the driver granted.
    static std::vector<std::uint32_t> Bars(std::uint32_t code) {
        // The word at byte 12 of the request is the BAR number. Refused requests are left out and
        // the order of the log is kept, so a comparison with a list checks the order of the
        // requests too.
        std::vector<std::uint32_t> bars;
        for (auto const& r : test::Commands(code))
            if (r.error == 0) bars.push_back(test::InputWord(r, 12));
        return bars;
    }
    static std::vector<std::uint32_t> MappedBars() { return Bars(proto::kVemoUserModeAdd); }
    static std::vector<std::uint32_t> RemovedBars() { return Bars(proto::kVemoUserModeRemove); }
};

// Addresses follow the order of the list, not the BAR number. For {0, 2}, BAR 0 gets 0xF7000000
// and BAR 2 gets 0xF7100000. Each BAR is 0x10000 bytes long, so the step of 0x100000 keeps them
// apart.
sim::WorldConfig WithBars(std::initializer_list<int> present) {
    sim::WorldConfig world = sim::DefaultWorld();
    // Empties the BARs of the default world first, so that only the listed ones are present.
    for (auto& bar : world.boards[0].bars) bar = {};
    std::uint64_t address = 0xF7000000u;
    for (int b : present) {
        world.boards[0].bars[b] = {true, address, 0x10000, false, false};
        address += 0x100000;
    }
    return world;
}

TEST_F(BoardOpen, KindTwoMapsThePresentBarsAndRecordsTheMatchingOnes) {
    Scan(WithBars({0, 2}));
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_EQ(MappedBars(), (std::vector<std::uint32_t>{0, 2}));
    // The header type is read once per present BAR, each BAR register after it.
    EXPECT_EQ(test::ConfigReads(), (std::vector<std::uint32_t>{0x0C, 0x10, 0x0C, 0x18}));
    // BAR n has its register at 0x10 + 4 * n, which is why BAR 2 was read at 0x18 above. BAR 1 is
    // absent: it caused no read and stays unrecorded.
    DeviceResources const& r = libraryState.resources[0];
    EXPECT_EQ(r.barValid[0], 1u);
    EXPECT_EQ(r.barValid[2], 1u);
    EXPECT_EQ(r.barValid[1], 0u);
    EXPECT_EQ(r.barIsMemory[2], 1u);
    EXPECT_EQ(r.barBusAddress[0], 0xF7000000u);
    EXPECT_EQ(r.barBusAddress[2], 0xF7100000u);
    EXPECT_NE(r.barUserAddress[0], 0u);
    // The address of a mapping is kept in resourceScratch as well as in the board's own record.
    // The two can differ in other cases, where only the scratch copy is filled.
    EXPECT_EQ(r.barUserAddress[0], libraryState.resourceScratch.barUserAddress[0]);
    EXPECT_EQ(libraryState.handleSlots[0], 0);
    EXPECT_NE(libraryState.deviceHandles[0], platform::kInvalidHandle);
}

// The slot with the board's own index is already taken, which ends the second open. The handle
// count of 1 shows that no further device handle was opened, and the first one stays usable.
TEST_F(BoardOpen, OpeningTwiceIsRefusedAndTheDeviceStaysOpenOnce) {
    Scan(sim::DefaultWorld());
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_EQ(Printed([] { EXPECT_EQ(OpenBoard(0), 0); }), "Valid Handle Found[0]=0.\n");
    EXPECT_EQ(sim::Resources().handles, 1u);
    EXPECT_NE(libraryState.deviceHandles[0], platform::kInvalidHandle);
}

TEST_F(BoardOpen, ATypeOneHeaderStopsTheRecordingAfterTheFirstMapping) {
    // A type-1 header has only the first two BARs.
    sim::WorldConfig world = WithBars({0, 1});
    world.boards[0].headerType = 1;
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_EQ(MappedBars(), (std::vector<std::uint32_t>{0}));
    // The open succeeds with nothing marked valid, although BAR 0 is mapped. Its address is found
    // only in resourceScratch, so barValid cannot be used to tell whether a mapping exists.
    for (std::uint32_t valid : libraryState.resources[0].barValid) EXPECT_EQ(valid, 0u);
    EXPECT_NE(libraryState.resourceScratch.barUserAddress[0], 0u);
    // The close asks to remove every present BAR; the driver refuses BAR 1,
    // which the open never mapped, and the close goes on.
    sim::ClearIoctlLog();
    std::string const printed = Printed([] { EXPECT_EQ(CloseBoard(0), 1); });
    EXPECT_EQ(test::WithoutBufferAddresses(printed), test::FailureLine(0x3825, 208, platform::kErrorInvalidParameter));
    // Two removals were requested, but the list holds granted ones only, so the refused BAR 1 is
    // absent. The failure does not change the result of the close or keep the device handle open.
    EXPECT_EQ(RemovedBars(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(sim::Resources().handles, 0u);
}

TEST_F(BoardOpen, ABarAboveFourGigabytesIsMappedButNotRecorded) {
    sim::WorldConfig world = sim::DefaultWorld();
    // 0x4'0000'0000 is 16 GiB and needs 35 bits, more than a single 32-bit BAR register can hold.
    // The mapping itself is still granted and its address kept in resourceScratch.
    world.boards[0].bars[0] = {true, 0x4'0000'0000ull, 0x10000, true, true};
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_EQ(MappedBars(), (std::vector<std::uint32_t>{0}));
    EXPECT_NE(libraryState.resourceScratch.barUserAddress[0], 0u);
    EXPECT_EQ(libraryState.resources[0].barValid[0], 0u);

    // Start-up takes the mapping all the same, and the board works through it.
    ASSERT_EQ(CloseBoard(0), 1);
    // The board had to be closed before this, because start-up opens it itself and OpenBoard
    // refuses an index whose slot is taken.
    Open();
    EXPECT_NE(libraryState.barAddresses[0][0], nullptr);
    EXPECT_EQ(libraryState.resources[0].barValid[0], 0u);
    EXPECT_EQ(libraryState.boardStates[0].channelCount, 4u);
    EXPECT_EQ(CloseLibrary(), 0u);
}

// With kind 3 no mapping is requested, yet BARs 1 to 5 end up marked valid, with bus address 0 and
// not as memory. A valid mark on such a board means that the register matched, not that there is
// an address to use.
TEST_F(BoardOpen, KindThreeMapsNothingAndMatchesTheEmptyBars) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards[0].resourceKind = 3;
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_TRUE(MappedBars().empty());
    DeviceResources const& r = libraryState.resources[0];
    EXPECT_EQ(r.barValid[0], 0u);  // its register holds the BAR's address
    for (int b = 1; b < kBarCount; ++b) {
        EXPECT_EQ(r.barValid[b], 1u) << b;
        EXPECT_EQ(r.barIsMemory[b], 0u) << b;
        EXPECT_EQ(r.barBusAddress[b], 0u) << b;
    }
}

// A kind that the open does not handle is no error: it sends no mapping request and no
// configuration read, but the device handle is kept and the result is 1.
TEST_F(BoardOpen, AnotherResourceKindOpensWithNothingRecorded) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards[0].resourceKind = 5;
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_TRUE(MappedBars().empty());
    EXPECT_TRUE(test::ConfigReads().empty());
    EXPECT_NE(libraryState.deviceHandles[0], platform::kInvalidHandle);
}

// What an open must leave as it found it when it fails.
struct OpenTables {
    std::vector<std::int32_t> slots;
    std::vector<platform::Handle> devices;
    std::uint32_t handles;
    // The default comparison covers all members, so a member added here is checked without further
    // code.
    bool operator==(OpenTables const&) const = default;
};

// Copies the tables, since the open under test works on the originals in libraryState.
OpenTables TakeOpenTables() {
    OpenTables t{{std::begin(libraryState.handleSlots), std::end(libraryState.handleSlots)},
                 {std::begin(libraryState.deviceHandles), std::end(libraryState.deviceHandles)},
                 sim::Resources().handles};
    return t;
}

// Each case scans its world, prepares it, takes a snapshot, tries the open, compares, and then
// closes all boards so that the next case starts with free slots.
TEST_F(BoardOpen, EveryFailureIsPrintedAndLeavesTheTablesAsTheyWere) {
    auto faulty = [](sim::FaultConfig fault) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.faults = {fault};
        return world;
    };
    // A fault without an offset would not tell the reads apart. At 0x0C it hits the header type;
    // at 0x10 the header read succeeds and the register of BAR 0 fails; at 0x18 it is the register
    // of BAR 2.
    sim::FaultConfig headerRead = test::Fault(sim::Call::VemoReadConfig);
    headerRead.offset = 0x0C;
    sim::FaultConfig barRead = test::Fault(sim::Call::VemoReadConfig);
    barRead.offset = 0x10;
    // Fails once BAR 0 and BAR 2 are both mapped.
    sim::WorldConfig secondBarReadFails = WithBars({0, 2});
    sim::FaultConfig bar2Read = test::Fault(sim::Call::VemoReadConfig);
    bar2Read.offset = 0x18;
    secondBarReadFails.faults = {bar2Read};
    sim::WorldConfig twoBoards = test::WorldOf({test::BoardAt(1), test::BoardAt(2)});
    // Catalogued with vendor filter 0: entry 1 is the other vendor's device.
    sim::WorldConfig otherVendorSecond = test::WorldOf({test::BoardAt(1), test::OtherVendorAt(2)});
    std::string const e = std::to_string(test::kInjectedError);
    struct Case {
        char const* what;
        sim::WorldConfig world;
        // A plain function pointer, so the lambdas in the table cannot capture anything. Null
        // means that the case needs no preparation.
        void (*prepare)();
        std::uint32_t index;
        std::string printed;  // "{device 1}": the handle of the open device 1
    } const cases[] = {
        {"index 100", sim::DefaultWorld(), nullptr, 100, "Invalid Agent index.\n"},
        {"slot of the index taken", sim::DefaultWorld(), [] { OpenBoard(0); }, 0, "Valid Handle Found[0]=0.\n"},
        {"free catalogue entry", sim::DefaultWorld(), nullptr, 5, "Invalid VenID and DevID.\n"},
        // Device 1 holds slot 0, so slot 1 is free while device 1 is open.
        {"device already open", twoBoards, [] { OpenBoard(1); }, 1, "Device already open. [1] = 0x{device 1}\n"},
        {"device of another vendor", otherVendorSecond, [] { RescanCatalogue(0, 0); }, 1,
         "Device is not for VEMO driver.\n"},
        {"device not opened", faulty(test::Fault(sim::Call::CreateFileA)), nullptr, 0, "Failed to open device.\n"},
        {"resource query", faulty(test::Fault(sim::Call::VemoGetResourceInfo)), nullptr, 0,
         test::FailureLine(0x3805, 208, test::kInjectedError) + "Failed to get resource info CODE=" + e + ".\n"},
        {"mapping", faulty(test::Fault(sim::Call::VemoUserModeAdd)), nullptr, 0,
         test::FailureLine(0x3824, 208, test::kInjectedError) + " Fail VemoUserModeAdd.\n"},
        {"header type", faulty(headerRead), nullptr, 0,
         test::FailureLine(0x3800, 4, test::kInjectedError) + " Failed to check if header type is 0.\n"},
        {"BAR register", faulty(barRead), nullptr, 0,
         test::FailureLine(0x3800, 4, test::kInjectedError) + " Failed to read m_status register.\n"},
        {"second BAR's register", secondBarReadFails, nullptr, 0,
         test::FailureLine(0x3800, 4, test::kInjectedError) + " Failed to read m_status register.\n"},
    };
    // "Failed to assign the handle.\n" cannot be reached: the open goes on
    // only when the index's own slot is free, and that slot is then the
    // first free one or comes after it.
    for (Case const& c : cases) {
        Scan(c.world);
        // Runs after the scan because it needs the catalogue. In the case of the other vendor it
        // scans again with filter 0, which replaces the catalogue made by Scan and brings that
        // device in as entry 1.
        if (c.prepare != nullptr) c.prepare();
        // Drops the requests of the preparation. A board opened there stays mapped, so its mapping
        // would otherwise have no removal to match it in the comparison below.
        sim::ClearIoctlLog();
        std::string expected = c.printed;
        // The handle exists only once the preparation has opened device 1, so the text is
        // completed here. The 12 is the length of the placeholder.
        if (std::size_t const at = expected.find("0x{device 1}"); at != std::string::npos)
            expected.replace(at, 12, "0x" + test::Pointer(libraryState.deviceHandles[1]));
        // Taken after the preparation, so a board opened there counts as part of the state to be
        // kept.
        OpenTables const before = TakeOpenTables();
        // OpenBoard gives 0 or 1 in these tests, so -1 can only mean that the result was never
        // set.
        int result = -1;
        std::string const printed = Printed([&] { result = OpenBoard(c.index); });
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(test::WithoutBufferAddresses(printed), expected) << c.what;
        EXPECT_TRUE(TakeOpenTables() == before) << c.what;
        EXPECT_TRUE(sim::Anomalies().empty()) << c.what;
        // Whatever the failed open had mapped is removed again.
        EXPECT_EQ(RemovedBars(), MappedBars()) << c.what;
        for (std::uint32_t i = 0; i < kCatalogueCapacity; ++i) CloseBoard(i);
    }
    // The log still belongs to the last case, so the failure of the second BAR's register must
    // stay at the end of the table. It confirms that two mappings were made and undone, rather
    // than two empty lists compared.
    EXPECT_EQ(MappedBars(), (std::vector<std::uint32_t>{0, 2}));  // the last case
}

// Slots are handed out in order of opening, while deviceHandles is indexed by board. Board 1 sits
// in slot 0 and leaves slot 1 free, so the slot check passes and the second open is stopped by the
// handle in deviceHandles[1].
TEST_F(BoardOpen, ADeviceOpenUnderAnotherSlotIsNotOpenedAgain) {
    Scan(test::WorldOf({test::BoardAt(1), test::BoardAt(2)}));
    ASSERT_EQ(OpenBoard(1), 1);  // takes the first free slot, slot 0
    EXPECT_EQ(libraryState.handleSlots[0], 1);
    std::string const printed = Printed([] { EXPECT_EQ(OpenBoard(1), 0); });
    EXPECT_EQ(printed, "Device already open. [1] = 0x" + test::Pointer(libraryState.deviceHandles[1]) + "\n");
    EXPECT_EQ(libraryState.handleSlots[0], 1);
    EXPECT_EQ(libraryState.handleSlots[1], -1);
    EXPECT_EQ(sim::Resources().handles, 1u);
}

TEST_F(BoardOpen, CloseRemovesTheMappingsAndFreesTheSlot) {
    Scan(WithBars({0, 2}));
    ASSERT_EQ(OpenBoard(0), 1);
    sim::ClearIoctlLog();
    EXPECT_EQ(CloseBoard(0), 1);
    auto const removed = test::Commands(proto::kVemoUserModeRemove);
    // Stops the test before the subscripts below if a request is lacking. The removals come in the
    // same order as the mappings.
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(test::InputWord(removed[0], 12), 0u);
    EXPECT_EQ(test::InputWord(removed[1], 12), 2u);
    EXPECT_EQ(libraryState.resources[0].barValid[0], 0u);
    EXPECT_TRUE(SlotsFree());
    EXPECT_EQ(sim::Resources().handles, 0u);
    // A second close finds no open device and an index of 100 is out of range; both give 0 and
    // print no failure that the test waits for.
    EXPECT_EQ(CloseBoard(0), 0);
    EXPECT_EQ(CloseBoard(100), 0);
}

TEST_F(BoardOpen, CloseAfterAFailedResourceQueryStillClosesTheDevice) {
    sim::WorldConfig world = sim::DefaultWorld();
    // The open makes the first resource query and succeeds; the fault hits the second, which the
    // close makes to learn what to remove.
    world.faults = {test::Fault(sim::Call::VemoGetResourceInfo, 2)};
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    int result = -1;
    std::string const printed = Printed([&] { result = CloseBoard(0); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(test::WithoutBufferAddresses(printed),
              test::FailureLine(0x3805, 208, test::kInjectedError) + "Fail VemoGetResourceInfo.\n");
    // Without the resource information no removal is requested, but the slot and the device handle
    // are still released and the close returns 1.
    EXPECT_TRUE(test::Commands(proto::kVemoUserModeRemove).empty());
    EXPECT_TRUE(SlotsFree());
    EXPECT_EQ(sim::Resources().handles, 0u);
}

// Board 0 is in the catalogue but has not been opened, and 100 is out of range. Both calls give 0
// before any request reaches the driver.
TEST_F(BoardOpen, StopBoardSendsTheCancelOnlyToAnOpenDevice) {
    Scan(sim::DefaultWorld());
    EXPECT_EQ(StopBoard(100), 0);
    EXPECT_EQ(StopBoard(0), 0);
    EXPECT_TRUE(sim::IoctlLog().empty());
}

}  // namespace
}  // namespace board
