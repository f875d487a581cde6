// Opening and closing a board through the stand-in driver: what is mapped
// and recorded for each resource shape, and every failure of the open.
#include <gtest/gtest.h>

#include <string>

#include "board/board_open.h"
#include "board/discovery.h"
#include "board_fixture.h"
#include "output_capture.h"

namespace board {
namespace {

using test::Printed;

class BoardOpen : public test::WorldTest {
protected:
    // The catalogue of a world, as start-up leaves it before the boards open.
    void Scan(sim::WorldConfig const& world) {
        Use(world);
        ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
        sim::ClearIoctlLog();
    }
    void TearDown() override {
        for (std::uint32_t i = 0; i < kCatalogueCapacity; ++i) CloseBoard(i);
        test::WorldTest::TearDown();
    }
    static bool SlotsFree() {
        for (std::int32_t slot : libraryState.handleSlots)
            if (slot != -1) return false;
        return true;
    }
    static std::vector<std::uint32_t> MappedBars() {
        std::vector<std::uint32_t> bars;
        for (auto const& r : test::Commands(proto::kVemoUserModeAdd)) bars.push_back(test::InputWord(r, 12));
        return bars;
    }
};

sim::WorldConfig WithBars(std::initializer_list<int> present) {
    sim::WorldConfig world = sim::DefaultWorld();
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
    DeviceResources const& r = libraryState.resources[0];
    EXPECT_EQ(r.barValid[0], 1u);
    EXPECT_EQ(r.barValid[2], 1u);
    EXPECT_EQ(r.barValid[1], 0u);
    EXPECT_EQ(r.barIsMemory[2], 1u);
    EXPECT_EQ(r.barBusAddress[0], 0xF7000000u);
    EXPECT_EQ(r.barBusAddress[2], 0xF7100000u);
    EXPECT_NE(r.barUserAddress[0], 0u);
    EXPECT_EQ(r.barUserAddress[0], libraryState.resourceScratch.barUserAddress[0]);
    EXPECT_EQ(libraryState.handleSlots[0], 0);
    EXPECT_NE(libraryState.deviceHandles[0], platform::kInvalidHandle);
}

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
    for (std::uint32_t valid : libraryState.resources[0].barValid) EXPECT_EQ(valid, 0u);
    EXPECT_NE(libraryState.resourceScratch.barUserAddress[0], 0u);
}

TEST_F(BoardOpen, ABarAboveFourGigabytesIsMappedButNotRecorded) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards[0].bars[0] = {true, 0x4'0000'0000ull, 0x10000, true, true};
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_EQ(MappedBars(), (std::vector<std::uint32_t>{0}));
    EXPECT_NE(libraryState.resourceScratch.barUserAddress[0], 0u);
    EXPECT_EQ(libraryState.resources[0].barValid[0], 0u);
}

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

TEST_F(BoardOpen, AnotherResourceKindOpensWithNothingRecorded) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards[0].resourceKind = 5;
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    EXPECT_TRUE(MappedBars().empty());
    EXPECT_TRUE(test::ConfigReads().empty());
    EXPECT_NE(libraryState.deviceHandles[0], platform::kInvalidHandle);
}

TEST_F(BoardOpen, EveryFailureIsPrintedAndLeavesTheDeviceClosedAndTheSlotFree) {
    auto faulty = [](sim::FaultConfig fault) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.faults = {fault};
        return world;
    };
    sim::FaultConfig headerRead = test::Fault(sim::Call::VemoReadConfig);
    headerRead.offset = 0x0C;
    sim::FaultConfig barRead = test::Fault(sim::Call::VemoReadConfig);
    barRead.offset = 0x10;
    std::string const e = std::to_string(test::kInjectedError);
    struct Case {
        char const* what;
        sim::WorldConfig world;
        std::uint32_t index;
        std::string printed;
    } const cases[] = {
        {"index 100", sim::DefaultWorld(), 100, "Invalid Agent index.\n"},
        {"free catalogue entry", sim::DefaultWorld(), 5, "Invalid VenID and DevID.\n"},
        {"device not opened", faulty(test::Fault(sim::Call::CreateFileA)), 0, "Failed to open device.\n"},
        {"resource query", faulty(test::Fault(sim::Call::VemoGetResourceInfo)), 0,
         test::FailureLine(0x3805, 208, test::kInjectedError) + "Failed to get resource info CODE=" + e + ".\n"},
        {"mapping", faulty(test::Fault(sim::Call::VemoUserModeAdd)), 0,
         test::FailureLine(0x3824, 208, test::kInjectedError) + " Fail VemoUserModeAdd.\n"},
        {"header type", faulty(headerRead), 0,
         test::FailureLine(0x3800, 4, test::kInjectedError) + " Failed to check if header type is 0.\n"},
        {"BAR register", faulty(barRead), 0,
         test::FailureLine(0x3800, 4, test::kInjectedError) + " Failed to read m_status register.\n"},
    };
    for (Case const& c : cases) {
        Scan(c.world);
        int result = -1;
        std::string const printed = Printed([&] { result = OpenBoard(c.index); });
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(test::WithoutBufferAddresses(printed), c.printed) << c.what;
        EXPECT_TRUE(SlotsFree()) << c.what;
        if (c.index < kCatalogueCapacity) {
            EXPECT_EQ(libraryState.deviceHandles[c.index], platform::kInvalidHandle) << c.what;
        }
        EXPECT_EQ(sim::Resources().handles, 0u) << c.what;
        EXPECT_TRUE(sim::Anomalies().empty()) << c.what;
    }
}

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

TEST_F(BoardOpen, ADeviceThatIsNoBoardIsNotOpened) {
    Use(test::WorldOf({test::OtherVendorAt(1)}));
    ASSERT_EQ(RescanCatalogue(0, 0), 0);
    EXPECT_EQ(Printed([] { EXPECT_EQ(OpenBoard(0), 0); }), "Device is not for VEMO driver.\n");
    EXPECT_TRUE(SlotsFree());
    EXPECT_EQ(sim::Resources().handles, 0u);
}

TEST_F(BoardOpen, CloseRemovesTheMappingsAndFreesTheSlot) {
    Scan(WithBars({0, 2}));
    ASSERT_EQ(OpenBoard(0), 1);
    sim::ClearIoctlLog();
    EXPECT_EQ(CloseBoard(0), 1);
    auto const removed = test::Commands(proto::kVemoUserModeRemove);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(test::InputWord(removed[0], 12), 0u);
    EXPECT_EQ(test::InputWord(removed[1], 12), 2u);
    EXPECT_EQ(libraryState.resources[0].barValid[0], 0u);
    EXPECT_TRUE(SlotsFree());
    EXPECT_EQ(sim::Resources().handles, 0u);
    EXPECT_EQ(CloseBoard(0), 0);
    EXPECT_EQ(CloseBoard(100), 0);
}

TEST_F(BoardOpen, CloseAfterAFailedResourceQueryStillClosesTheDevice) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.faults = {test::Fault(sim::Call::VemoGetResourceInfo, 2)};
    Scan(world);
    ASSERT_EQ(OpenBoard(0), 1);
    int result = -1;
    std::string const printed = Printed([&] { result = CloseBoard(0); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(test::WithoutBufferAddresses(printed),
              test::FailureLine(0x3805, 208, test::kInjectedError) + "Fail VemoGetResourceInfo.\n");
    EXPECT_TRUE(test::Commands(proto::kVemoUserModeRemove).empty());
    EXPECT_TRUE(SlotsFree());
    EXPECT_EQ(sim::Resources().handles, 0u);
}

TEST_F(BoardOpen, StopBoardSendsTheCancelOnlyToAnOpenDevice) {
    Scan(sim::DefaultWorld());
    EXPECT_EQ(StopBoard(100), 0);
    EXPECT_EQ(StopBoard(0), 0);
    EXPECT_TRUE(sim::IoctlLog().empty());
}

}  // namespace
}  // namespace board
