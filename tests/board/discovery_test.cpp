// Device discovery against the stand-in's SetupAPI: what is catalogued, in
// which order, how the texts are read, and the scan's failures.
#include <gtest/gtest.h>

#include <string>

#include "board/board_open.h"
#include "board/discovery.h"
#include "board_fixture.h"
#include "output_capture.h"

namespace board {
namespace {

using test::Printed;

class Discovery : public test::WorldTest {};

using test::OtherVendorAt;

TEST_F(Discovery, VendorBoardsAreCataloguedInEnumerationOrder) {
    Use(test::WorldOf({test::BoardAt(1), OtherVendorAt(2), test::BoardAt(3), test::BoardAt(4)}));
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    DeviceCatalogue const& c = libraryState.catalogue;
    ASSERT_EQ(c.count, 3u);
    EXPECT_EQ(c.entries[0].bus, 1u);
    EXPECT_EQ(c.entries[1].bus, 3u);
    EXPECT_EQ(c.entries[2].bus, 4u);
    EXPECT_EQ(c.entries[3].vendorId, 0u);  // free
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.entries[i].vendorId, kVemoVendorId);
        EXPECT_NE(c.entries[i].devicePath[0], '\0');
        EXPECT_EQ(libraryState.matchIndex[i], i);
    }
    for (std::uint32_t i = 3; i < kCatalogueCapacity; ++i) EXPECT_EQ(libraryState.matchIndex[i], -1) << i;
    EXPECT_EQ(c.entries[0].device, 0u);
    EXPECT_EQ(c.entries[0].function, 0u);
    EXPECT_EQ(c.entries[0].subsystemVendorId, 0x1556u);
    EXPECT_EQ(c.entries[0].subsystemId, 0x0001u);
}

TEST_F(Discovery, OnlyCountedBoardsGetAMatchSlotNamingTheirEntry) {
    sim::BoardConfig disabled = test::BoardAt(5);
    disabled.configFlags = 1;
    Use(test::WorldOf({OtherVendorAt(1), test::BoardAt(2), disabled, test::BoardAt(6)}));
    ASSERT_EQ(RescanCatalogue(0, 0), 0);
    ASSERT_EQ(libraryState.catalogue.count, 4u);
    EXPECT_EQ(libraryState.catalogue.entries[2].configFlags, 1u);
    // Board 0 is catalogue entry 1, board 1 is entry 3; the other vendor's
    // device and the disabled board have no slot.
    EXPECT_EQ(libraryState.matchIndex[0], 1);
    EXPECT_EQ(libraryState.matchIndex[1], 3);
    for (std::uint32_t i = 2; i < kCatalogueCapacity; ++i) EXPECT_EQ(libraryState.matchIndex[i], -1) << i;

    // Opening board 0 and board 1 reaches exactly the stand-in's boards 1 and 3.
    for (std::uint32_t board : {0u, 1u}) {
        sim::ClearIoctlLog();
        ASSERT_EQ(OpenBoard(board), 1) << board;
        ASSERT_FALSE(sim::IoctlLog().empty()) << board;
        for (sim::IoctlRecord const& r : sim::IoctlLog()) EXPECT_EQ(r.board, 2 * board + 1) << board;
        EXPECT_EQ(CloseBoard(board), 1) << board;
    }
    EXPECT_EQ(sim::Resources().handles, 0u);
}

TEST_F(Discovery, LocationTextsAndHardwareIdsAsWindowsGivesThem) {
    sim::BoardConfig hexBus = test::BoardAt(0x1A);
    hexBus.location = "PCI bus 1a, device 0, function 0";
    sim::BoardConfig comma = test::BoardAt(12);
    comma.location = "12, device 3, function 1";
    sim::BoardConfig shortId = test::BoardAt(7);
    shortId.hardwareId = "PCI\\VEN_1556&DEV_70";
    Use(test::WorldOf({hexBus, comma, shortId}));
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    CatalogueEntry const* e = libraryState.catalogue.entries;
    EXPECT_EQ(e[0].bus, 10u);
    EXPECT_EQ(e[1].bus, 2u);
    EXPECT_EQ(e[1].device, 3u);
    EXPECT_EQ(e[1].function, 1u);
    EXPECT_EQ(e[2].deviceId, 0x70u);
    EXPECT_EQ(e[2].subsystemId, 0u);
}

TEST_F(Discovery, TheDeviceFilterSelects) {
    sim::BoardConfig other = test::BoardAt(2);
    other.deviceId = 0x2222;
    Use(test::WorldOf({test::BoardAt(1), other}));
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0x2222), 0);
    ASSERT_EQ(libraryState.catalogue.count, 1u);
    EXPECT_EQ(libraryState.catalogue.entries[0].bus, 2u);
    EXPECT_EQ(libraryState.catalogue.deviceFilter, 0x2222u);
}

TEST_F(Discovery, AHundredBoardsFillTheCatalogue) {
    for (std::uint32_t boards : {100u, 101u}) {
        std::vector<sim::BoardConfig> many;
        for (std::uint32_t i = 0; i < boards; ++i) many.push_back(test::BoardAt(i + 1));
        Use(test::WorldOf(many));
        int result = -1;
        EXPECT_EQ(Printed([&] { result = RescanCatalogue(kVemoVendorId, 0); }),
                  "Found more than 100 VEMO PCI devices. Scan stopped.\n")
            << boards;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(libraryState.catalogue.count, 100u);
        EXPECT_EQ(libraryState.catalogue.entries[99].bus, 100u);
        EXPECT_EQ(libraryState.matchIndex[99], 99);
    }
}

TEST_F(Discovery, ScanFailures) {
    struct Case {
        char const* what;
        sim::WorldConfig world;
        std::uint32_t maxCount;
        char const* printed;
    };
    sim::WorldConfig noDriver = sim::DefaultWorld();
    noDriver.driver.present = false;
    auto faulty = [](sim::Call call, std::uint32_t nth) {
        sim::WorldConfig world = test::WorldOf({test::BoardAt(1), test::BoardAt(2)});
        world.faults = {test::Fault(call, nth)};
        return world;
    };
    sim::WorldConfig noIds = sim::DefaultWorld();
    noIds.boards[0].hardwareId = "PCI\\NOTHING";
    Case const cases[] = {
        {"more than 100 asked for", sim::DefaultWorld(), 101, "Cannot scan more than 100 devices.\n"},
        {"no driver", noDriver, 100, ""},
        {"no board", test::WorldOf({}), 100, ""},
        {"set not opened", faulty(sim::Call::SetupDiGetClassDevsA, 0), 100, ""},
        {"interface of an accepted device", faulty(sim::Call::SetupDiEnumDeviceInterfaces, 2), 100, ""},
        // The enumeration ending on an error other than "no more items".
        {"enumeration broken", faulty(sim::Call::SetupDiEnumDeviceInfo, 2), 100, ""},
        // Unreadable ids: the entry would read as free.
        {"no ids", noIds, 100, ""},
    };
    for (Case const& c : cases) {
        Use(c.world);
        DeviceCatalogue catalogue{};
        std::uint32_t n = 99;
        EXPECT_EQ(Printed([&] { n = ScanDevices(&catalogue, c.maxCount); }), c.printed) << c.what;
        EXPECT_EQ(n, 0u) << c.what;
        EXPECT_EQ(sim::Resources().deviceInfoSets, 0u) << c.what;
    }
}

TEST_F(Discovery, AFailedRescanLeavesTheOtherTablesAlone) {
    Use(sim::DefaultWorld());
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    libraryState.handleSlots[7] = 7;
    Use(test::WorldOf({}));
    EXPECT_EQ(RescanCatalogue(kVemoVendorId, 0), 1);
    EXPECT_EQ(libraryState.catalogue.count, 0u);
    EXPECT_EQ(libraryState.handleSlots[7], 7);
    EXPECT_EQ(libraryState.matchIndex[0], 0);
    libraryState.handleSlots[7] = -1;
}

TEST_F(Discovery, ADevicePathThatDoesNotFitIsRefusedNotCut) {
    sim::WorldConfig world = sim::DefaultWorld();
    std::string const longest(kDevicePathCapacity - 1, 'p');
    world.boards[0].devicePath = "\\\\?\\" + longest.substr(4);
    sim::BoardConfig tooLong = test::BoardAt(4);
    // Fits SetupAPI's detail buffer, but not the 256 bytes of a catalogue path.
    tooLong.devicePath = "\\\\?\\" + std::string(kDevicePathCapacity - 4, 'q');
    world.boards.push_back(tooLong);
    // Too long for SetupAPI's detail buffer as well.
    sim::BoardConfig wayTooLong = test::BoardAt(5);
    wayTooLong.devicePath = "\\\\?\\" + std::string(296, 'r');
    world.boards.push_back(wayTooLong);
    Use(world);
    std::string const printed = Printed([&] { ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0); });
    EXPECT_EQ(printed,
              "Device path of device#1 is too long (256 characters).\n"
              "Device path of device#2 is too long (300 characters).\n");
    ASSERT_EQ(libraryState.catalogue.count, 3u);
    EXPECT_EQ(std::string(libraryState.catalogue.entries[0].devicePath), world.boards[0].devicePath);
    EXPECT_STREQ(libraryState.catalogue.entries[1].devicePath, "");
    EXPECT_STREQ(libraryState.catalogue.entries[2].devicePath, "");

    platform::Handle fits = OpenDevicePath(0, PathSource::catalogue);
    EXPECT_NE(fits, platform::kInvalidHandle);
    platform::deviceCalls.CloseHandle(fits);
    EXPECT_EQ(OpenDevicePath(1, PathSource::catalogue), platform::kInvalidHandle);
    std::string enumerated = Printed([&] { EXPECT_EQ(OpenDevicePath(1, PathSource::enumeration), platform::kInvalidHandle); });
    EXPECT_EQ(enumerated, "Device path of device#1 is too long (256 characters).\n");
    EXPECT_EQ(sim::Resources().handles, 0u);
}

TEST_F(Discovery, OpenDevicePathFailures) {
    sim::WorldConfig noDriver = sim::DefaultWorld();
    noDriver.driver.present = false;
    auto faulty = [](sim::Call call) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.faults = {test::Fault(call)};
        return world;
    };
    struct Case {
        char const* what;
        sim::WorldConfig world;
        std::uint32_t index;
        PathSource source;
        char const* printed;
    } const cases[] = {
        {"no driver", noDriver, 0, PathSource::enumeration, "Fail to enumerate device#0\n"},
        {"no such interface", sim::DefaultWorld(), 3, PathSource::enumeration, "Fail to enumerate device#3\n"},
        {"index above 99", sim::DefaultWorld(), 100, PathSource::enumeration, ""},
        {"index above 99 in the catalogue", sim::DefaultWorld(), 100, PathSource::catalogue, ""},
        {"set not opened", faulty(sim::Call::SetupDiGetClassDevsA), 0, PathSource::enumeration,
         "Fail to enumerate device#0\n"},
        {"device does not open", faulty(sim::Call::CreateFileA), 0, PathSource::enumeration, ""},
        {"free catalogue entry, no path", sim::DefaultWorld(), 1, PathSource::catalogue, ""},
    };
    for (Case const& c : cases) {
        Use(c.world);
        // The catalogue as this world's scan leaves it (cleared when it fails).
        Printed([] { RescanCatalogue(kVemoVendorId, 0); });
        platform::Handle handle = nullptr;
        EXPECT_EQ(Printed([&] { handle = OpenDevicePath(c.index, c.source); }), c.printed) << c.what;
        EXPECT_EQ(handle, platform::kInvalidHandle) << c.what;
        EXPECT_EQ(sim::Resources().deviceInfoSets, 0u) << c.what;
        EXPECT_EQ(sim::Resources().handles, 0u) << c.what;
    }
}

}  // namespace
}  // namespace board
