// Device discovery against the stand-in's SetupAPI: what is catalogued, in
// which order, how the texts are read, and the scan's failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_open.h"
#include "board/discovery.h"
#include "board_fixture.h"
#include "support/device_override.h"
#include "support/output_capture.h"

namespace board {
namespace {

using support::Printed;

class Discovery : public test::WorldTest {};

using test::OtherVendorAt;

// A device that fails the vendor filter leaves no gap: the boards on buses 1, 3 and 4 land in
// entries 0, 1 and 2. A catalogue index is therefore not the device's position in the enumeration.
TEST_F(Discovery, VendorBoardsAreCataloguedInEnumerationOrder) {
    Use(test::WorldOf({test::BoardAt(1), OtherVendorAt(2), test::BoardAt(3), test::BoardAt(4)}));
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    DeviceCatalogue const& c = libraryState.catalogue;
    ASSERT_EQ(c.count, 3u);
    EXPECT_EQ(c.entries[0].bus, 1u);
    EXPECT_EQ(c.entries[1].bus, 3u);
    EXPECT_EQ(c.entries[2].bus, 4u);
    EXPECT_EQ(c.entries[3].vendorId, 0u);  // free
    // Every entry here is an enabled board, so the match slots are simply 0, 1, 2. The next test
    // covers the case where the two numberings part.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.entries[i].vendorId, kVemoVendorId);
        // OpenDevicePath can open a device from the path stored here without enumerating again, so
        // an entry without a path could not be opened that way.
        EXPECT_NE(c.entries[i].devicePath[0], '\0');
        EXPECT_EQ(libraryState.matchIndex[i], i);
    }
    // Unused slots hold -1 and not 0, because 0 is a valid entry index and would point at the
    // first board.
    for (std::uint32_t i = 3; i < kCatalogueCapacity; ++i) EXPECT_EQ(libraryState.matchIndex[i], -1) << i;
    EXPECT_EQ(c.entries[0].device, 0u);
    EXPECT_EQ(c.entries[0].function, 0u);
    EXPECT_EQ(c.entries[0].subsystemVendorId, 0x1556u);
    EXPECT_EQ(c.entries[0].subsystemId, 0x0001u);
}

// Shows that board numbers and catalogue indexes are two numberings. The catalogue keeps each of
// the four devices, while matchIndex maps a board number to an entry and skips the devices that
// cannot be used as boards.
TEST_F(Discovery, OnlyCountedBoardsGetAMatchSlotNamingTheirEntry) {
    sim::BoardConfig disabled = test::BoardAt(5);
    // A value of 1 in the configuration flags is how Windows marks a disabled device.
    disabled.configFlags = 1;
    Use(test::WorldOf({OtherVendorAt(1), test::BoardAt(2), disabled, test::BoardAt(6)}));
    // Vendor filter 0 lets the other vendor's device into the catalogue as well, hence four
    // entries where a scan for kVemoVendorId would give three.
    ASSERT_EQ(RescanCatalogue(0, 0), 0);
    ASSERT_EQ(libraryState.catalogue.count, 4u);
    // The disabled board keeps its entry, with the flag stored, and is only left out of the match
    // slots.
    EXPECT_EQ(libraryState.catalogue.entries[2].configFlags, 1u);
    // Board 0 is catalogue entry 1, board 1 is entry 3; the other vendor's
    // device and the disabled board have no slot.
    EXPECT_EQ(libraryState.matchIndex[0], 1);
    EXPECT_EQ(libraryState.matchIndex[1], 3);
    for (std::uint32_t i = 2; i < kCatalogueCapacity; ++i) EXPECT_EQ(libraryState.matchIndex[i], -1) << i;

    // Opening board 0 and board 1 reaches exactly the stand-in's boards 1 and 3.
    for (std::uint32_t board : {0u, 1u}) {
        // Emptied on each round so that the commands checked below belong to this board alone.
        sim::ClearIoctlLog();
        ASSERT_EQ(OpenBoard(board), 1) << board;
        // Without this check an empty log would let the loop below pass without comparing
        // anything.
        ASSERT_FALSE(sim::IoctlLog().empty()) << board;
        // Board 0 gives 2 * 0 + 1 = 1 and board 1 gives 2 * 1 + 1 = 3, the positions of the two
        // enabled boards in the world built above.
        for (sim::IoctlRecord const& r : sim::IoctlLog()) EXPECT_EQ(r.board, 2 * board + 1) << board;
        EXPECT_EQ(CloseBoard(board), 1) << board;
    }
    // Counted after both boards were closed, so a handle that either open left behind shows up
    // here.
    EXPECT_EQ(sim::Resources().handles, 0u);
}

// Fixes the numbers expected from unusual texts. The bus comes from the location text: the one
// with "1a" is expected as 10, and the one starting with "12" as 2, while device 3 and function 1
// come through as written.
TEST_F(Discovery, LocationTextsAndHardwareIdsAsWindowsGivesThem) {
    sim::BoardConfig hexBus = test::BoardAt(0x1A);
    hexBus.location = "PCI bus 1a, device 0, function 0";
    sim::BoardConfig comma = test::BoardAt(12);
    comma.location = "12, device 3, function 1";
    sim::BoardConfig shortId = test::BoardAt(7);
    // Only vendor and device are given, the device with two digits where four are usual, and there
    // is no subsystem part at all.
    shortId.hardwareId = "PCI\\VEN_1556&DEV_70";
    Use(test::WorldOf({hexBus, comma, shortId}));
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    CatalogueEntry const* e = libraryState.catalogue.entries;
    EXPECT_EQ(e[0].bus, 10u);
    EXPECT_EQ(e[1].bus, 2u);
    EXPECT_EQ(e[1].device, 3u);
    EXPECT_EQ(e[1].function, 1u);
    // The digits after DEV_ are hexadecimal, so "70" is 0x70, which is 112 and not 70.
    EXPECT_EQ(e[2].deviceId, 0x70u);
    // A subsystem part missing from the hardware id reads as 0 and does not cause the board to be
    // rejected.
    EXPECT_EQ(e[2].subsystemId, 0u);
}

// Both boards pass the vendor filter, so only the device id can decide between them.
TEST_F(Discovery, TheDeviceFilterSelects) {
    sim::BoardConfig other = test::BoardAt(2);
    other.deviceId = 0x2222;
    Use(test::WorldOf({test::BoardAt(1), other}));
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0x2222), 0);
    ASSERT_EQ(libraryState.catalogue.count, 1u);
    // The bus number tells which board survived: the one on bus 2 carries the id asked for, and it
    // takes entry 0 although it was enumerated second.
    EXPECT_EQ(libraryState.catalogue.entries[0].bus, 2u);
    // The filter is kept in the catalogue, so the criterion of the last scan can be read back from
    // it.
    EXPECT_EQ(libraryState.catalogue.deviceFilter, 0x2222u);
}

// Reaching the limit is reported but is not an error. The message already appears with exactly 100
// boards, so it means that the catalogue is full and not that a board was left out.
TEST_F(Discovery, AHundredBoardsFillTheCatalogue) {
    for (std::uint32_t boards : {100u, 101u}) {
        std::vector<sim::BoardConfig> many;
        // Buses start at 1, so board i sits on bus i + 1 and entry 99 must show bus 100.
        for (std::uint32_t i = 0; i < boards; ++i) many.push_back(test::BoardAt(i + 1));
        Use(test::WorldOf(many));
        // Starts at a value other than success, so the 0 expected below has to come from the call.
        int result = -1;
        EXPECT_EQ(Printed([&] { result = RescanCatalogue(kVemoVendorId, 0); }),
                  "Found more than 100 VEMO PCI devices. Scan stopped.\n")
            << boards;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(libraryState.catalogue.count, 100u);
        // With 101 boards the last entry is still bus 100: the first hundred are kept and the one
        // after them is dropped.
        EXPECT_EQ(libraryState.catalogue.entries[99].bus, 100u);
        EXPECT_EQ(libraryState.matchIndex[99], 99);
    }
}

// Calls ScanDevices directly on a local catalogue, so the outcome does not pass through
// RescanCatalogue. A failure has no code of its own here: it is a count of 0, mostly without any
// output.
TEST_F(Discovery, ScanFailures) {
    struct Case {
        char const* what;
        sim::WorldConfig world;
        // 100 is the most a caller may ask for. 101 is refused with a message, although the world
        // used for that case has nothing wrong with it.
        std::uint32_t maxCount;
        char const* printed;
    };
    sim::WorldConfig noDriver = sim::DefaultWorld();
    noDriver.driver.present = false;
    // Two boards are present so that nth = 2 lets the first call succeed and fails the second. By
    // then the scan has dealt with one board, and the expected count of 0 shows that a partial
    // result is not handed out.
    auto faulty = [](sim::Call call, std::uint32_t nth) {
        sim::WorldConfig world = test::WorldOf({test::BoardAt(1), test::BoardAt(2)});
        world.faults = {test::Fault(call, nth)};
        return world;
    };
    sim::WorldConfig noIds = sim::DefaultWorld();
    // Neither a vendor nor a device field can be found in this text.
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
        // Starts at a value that no case expects, so the 0 has to be the scan's own result.
        std::uint32_t n = 99;
        EXPECT_EQ(Printed([&] { n = ScanDevices(&catalogue, c.maxCount); }), c.printed) << c.what;
        EXPECT_EQ(n, 0u) << c.what;
        // The device information set must be released on each of these ways out, including those
        // that leave in the middle of the enumeration.
        EXPECT_EQ(sim::Resources().deviceInfoSets, 0u) << c.what;
    }
}

// A rescan that finds nothing empties the catalogue but does not touch handleSlots or matchIndex.
// Callers have to go by the return value or the count, because the match slots can still describe
// the scan before.
TEST_F(Discovery, AFailedRescanLeavesTheOtherTablesAlone) {
    Use(sim::DefaultWorld());
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    // A marker value: slot 7 has no board in this world, so any change to it would come from the
    // rescan.
    libraryState.handleSlots[7] = 7;
    Use(test::WorldOf({}));
    EXPECT_EQ(RescanCatalogue(kVemoVendorId, 0), 1);
    EXPECT_EQ(libraryState.catalogue.count, 0u);
    EXPECT_EQ(libraryState.handleSlots[7], 7);
    // Still 0 from the first, successful scan, although entry 0 no longer describes a board.
    EXPECT_EQ(libraryState.matchIndex[0], 0);
    // Puts the slot back to -1, because the state outlives this test.
    libraryState.handleSlots[7] = -1;
}

// Walks the length limit from three sides with paths of 255, 256 and 300 characters. A path over
// the limit is stored as empty and never shortened, since a cut path would name a different device
// or none.
TEST_F(Discovery, ADevicePathThatDoesNotFitIsRefusedNotCut) {
    sim::WorldConfig world = sim::DefaultWorld();
    std::string const longest(kDevicePathCapacity - 1, 'p');
    // The prefix is 4 characters long and replaces the first 4 of the 255, so the length stays at
    // 255. With its terminator the path fills the 256 bytes exactly.
    world.boards[0].devicePath = "\\\\?\\" + longest.substr(4);
    // Its path will be 4 + 252 = 256 characters, one too many once the terminator is counted. In
    // the detail structure it takes 4 bytes of size field, 256 characters and a terminator, which
    // is 261 of the 264 bytes the library passes.
    sim::BoardConfig tooLong = test::BoardAt(4);
    // Fits SetupAPI's detail buffer, but not the 256 bytes of a catalogue path.
    tooLong.devicePath = "\\\\?\\" + std::string(kDevicePathCapacity - 4, 'q');
    world.boards.push_back(tooLong);
    // Too long for SetupAPI's detail buffer as well.
    sim::BoardConfig wayTooLong = test::BoardAt(5);
    // 4 + 296 gives the 300 characters that the message below reports, well past the 264 bytes of
    // the detail buffer.
    wayTooLong.devicePath = "\\\\?\\" + std::string(296, 'r');
    world.boards.push_back(wayTooLong);
    Use(world);
    // The rescan still returns 0, so one unusable path does not cost the other boards their
    // entries.
    std::string const printed = Printed([&] { ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0); });
    EXPECT_EQ(printed,
              "Device path of device#1 is too long (256 characters).\n"
              "Device path of device#2 is too long (300 characters).\n");
    ASSERT_EQ(libraryState.catalogue.count, 3u);
    EXPECT_EQ(std::string(libraryState.catalogue.entries[0].devicePath), world.boards[0].devicePath);
    // The empty text is what marks the entry as one that cannot be opened by path.
    EXPECT_STREQ(libraryState.catalogue.entries[1].devicePath, "");
    EXPECT_STREQ(libraryState.catalogue.entries[2].devicePath, "");

    platform::Handle fits = OpenDevicePath(0, PathSource::catalogue);
    EXPECT_NE(fits, platform::kInvalidHandle);
    platform::deviceCalls.CloseHandle(fits);
    // The catalogue source finds the empty path stored by the scan and refuses it.
    EXPECT_EQ(OpenDevicePath(1, PathSource::catalogue), platform::kInvalidHandle);
    // The enumeration source asks SetupAPI for the path again, so it runs into the limit itself
    // and prints the message a second time.
    std::string enumerated =
        Printed([&] { EXPECT_EQ(OpenDevicePath(1, PathSource::enumeration), platform::kInvalidHandle); });
    EXPECT_EQ(enumerated, "Device path of device#1 is too long (256 characters).\n");
    EXPECT_EQ(sim::Resources().handles, 0u);
}

// Covers both path sources. Whatever the cause, the caller gets kInvalidHandle; only a failure to
// find the device by enumeration is also printed, with the index that was asked for.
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
        // 100 is the first index outside the catalogue. It is refused without a message for either
        // source, whereas index 3 is in range and is reported because no such device exists.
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
        // A device that is found but does not open stays silent, so the printed line tells a
        // lookup failure from an open failure.
        EXPECT_EQ(Printed([&] { handle = OpenDevicePath(c.index, c.source); }), c.printed) << c.what;
        EXPECT_EQ(handle, platform::kInvalidHandle) << c.what;
        // Checked after failures before, during and after the enumeration, since each of them must
        // still release the information set.
        EXPECT_EQ(sim::Resources().deviceInfoSets, 0u) << c.what;
        EXPECT_EQ(sim::Resources().handles, 0u) << c.what;
    }
}

// What the library hands to SetupAPI, CreateFileA and DeviceIoControl, as
// the real Windows calls receive it. The stand-in reads only part of these
// arguments, so a wrong flag or buffer size would pass every other test and
// fail on a real machine.
struct WindowsCall {
    std::string what;
    // Their meaning depends on the call. For CreateFile they are access, share mode, creation and
    // flags in that order, for RegistryProperty they are the property, the buffer size and the
    // structure size. Numbers a call does not need stay 0.
    std::uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    // Stays true for calls that take no class id, so the test can check it on every record without
    // a special case.
    bool guidIsTheInterfaceClass = true;
    bool pointersAbsent = true;  // the arguments the library leaves out
};

// A global, because the call table takes plain function pointers, which cannot carry a reference
// to the test's own data.
std::vector<WindowsCall> windowsCalls;
// The table as it was before the recorders went in. It has to be filled before the first recorder
// runs, since each of them ends by calling through it.
platform::DeviceCalls forwarded;

platform::DevInfoSet RecordClassDevs(platform::Guid const* guid, char const* enumerator, void* hwnd,
                                     std::uint32_t flags) {
    // The class id is compared by value, and a null pointer counts as a mismatch instead of being
    // followed.
    windowsCalls.push_back({"GetClassDevs", flags, 0, 0, 0, 0, guid && *guid == platform::kVemoInterfaceGuid,
                            enumerator == nullptr && hwnd == nullptr});
    return forwarded.SetupDiGetClassDevsA(guid, enumerator, hwnd, flags);
}

int RecordRegistryProperty(platform::DevInfoSet set, platform::DevInfoData* data, std::uint32_t property,
                           std::uint32_t* type, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* required) {
    // A missing structure is recorded as size 0, which then fails the comparison with 32 in the
    // test.
    windowsCalls.push_back({"RegistryProperty", property, size, data ? data->cbSize : 0, 0, 0, true,
                            type == nullptr && required == nullptr});
    return forwarded.SetupDiGetDeviceRegistryPropertyA(set, data, property, type, buffer, size, required);
}

int RecordInterfaces(platform::DevInfoSet set, platform::DevInfoData* data, platform::Guid const* guid,
                     std::uint32_t index, platform::DeviceInterfaceData* interfaceData) {
    windowsCalls.push_back({"EnumInterfaces", index, interfaceData ? interfaceData->cbSize : 0, 0, 0, 0,
                            guid && *guid == platform::kVemoInterfaceGuid, data == nullptr});
    return forwarded.SetupDiEnumDeviceInterfaces(set, data, guid, index, interfaceData);
}

int RecordDetail(platform::DevInfoSet set, platform::DeviceInterfaceData* interfaceData, void* detail,
                 std::uint32_t size, std::uint32_t* required, platform::DevInfoData* data) {
    std::uint32_t cbSize = 0;
    // The size field is the first member of the detail structure. It is copied out because the
    // buffer arrives as an untyped pointer, and it is taken before the call is forwarded, so it is
    // the value the library itself set.
    if (detail != nullptr) std::memcpy(&cbSize, detail, sizeof cbSize);
    // The last check is the other way round from the other recorders: here the device data must be
    // present, since the caller wants it filled in along with the path.
    windowsCalls.push_back({"InterfaceDetail", size, cbSize, data ? data->cbSize : 0, 0, 0, true, data != nullptr});
    return forwarded.SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, size, required, data);
}

platform::Handle RecordCreateFile(char const* path, std::uint32_t access, std::uint32_t share, void* security,
                                  std::uint32_t creation, std::uint32_t flags, platform::Handle templateFile) {
    windowsCalls.push_back(
        {"CreateFile", access, share, creation, flags, 0, true, security == nullptr && templateFile == nullptr});
    return forwarded.CreateFileA(path, access, share, security, creation, flags, templateFile);
}

int RecordIoControl(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                    std::uint32_t outSize, std::uint32_t* returned, void* overlapped) {
    windowsCalls.push_back({"IoControl", code, inSize, outSize, 0, 0, true, overlapped == nullptr});
    return forwarded.DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

// Runs a complete start-up with two boards through the recorders above, then compares each
// recorded argument with the value Windows documents for it.
TEST_F(Discovery, TheWindowsCallsCarryTheDriversClassFlagsAndSizes) {
    // The class as the driver's installation names it.
    platform::Guid const& g = platform::kVemoInterfaceGuid;
    // The text is 38 characters long, made of 32 hexadecimal digits, 4 hyphens and 2 braces, so
    // with the terminator it fits into 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    EXPECT_STREQ(text, "{29D2A384-2E47-49B5-AEBF-6962C22BD7C2}");

    Use(test::WorldOf({test::BoardAt(1), test::BoardAt(2)}));
    windowsCalls.clear();
    // Held by pointer so that the override can be ended before the records are examined, while the
    // fixture still closes the library later.
    auto hook = std::make_unique<support::DeviceCallsOverride>();
    // Taken before any entry is replaced. Afterwards it would hold the recorders, and each of them
    // would call itself without end.
    forwarded = hook->saved();
    platform::DeviceCalls& calls = hook->calls();
    calls.SetupDiGetClassDevsA = RecordClassDevs;
    calls.SetupDiGetDeviceRegistryPropertyA = RecordRegistryProperty;
    calls.SetupDiEnumDeviceInterfaces = RecordInterfaces;
    calls.SetupDiGetDeviceInterfaceDetailA = RecordDetail;
    calls.CreateFileA = RecordCreateFile;
    calls.DeviceIoControl = RecordIoControl;
    // The driver check (a device opened by enumeration), the scan, and both
    // boards opened from the catalogue.
    Open(2);
    // Ends the recording, so the calls made while the library shuts down do not add to the counts
    // below.
    hook.reset();

    std::vector<std::uint32_t> properties;
    std::uint32_t opens = 0, commands = 0;
    for (WindowsCall const& c : windowsCalls) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.guidIsTheInterfaceClass);
        EXPECT_TRUE(c.pointersAbsent);
        if (c.what == "GetClassDevs") {
            // The two flags are 0x02 and 0x10.
            EXPECT_EQ(c.a, 0x12u);  // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
        } else if (c.what == "RegistryProperty") {
            // Collected in call order, so the comparison after the loop also checks the order in
            // which the properties are read.
            properties.push_back(c.a);
            EXPECT_EQ(c.b, 255u);
            EXPECT_EQ(c.c, 32u);  // SP_DEVINFO_DATA of 64-bit Windows
        } else if (c.what == "EnumInterfaces") {
            EXPECT_EQ(c.b, 32u);  // SP_DEVICE_INTERFACE_DATA of 64-bit Windows
        } else if (c.what == "InterfaceDetail") {
            EXPECT_EQ(c.a, 264u);
            EXPECT_EQ(c.b, 8u);  // the fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_A
            EXPECT_EQ(c.c, 32u);
        } else if (c.what == "CreateFile") {
            ++opens;
            // 0x80000000 for reading and 0x40000000 for writing.
            EXPECT_EQ(c.a, 0xC0000000u);  // GENERIC_READ | GENERIC_WRITE
            EXPECT_EQ(c.b, 3u);           // FILE_SHARE_READ | FILE_SHARE_WRITE
            EXPECT_EQ(c.c, 3u);           // OPEN_EXISTING
            EXPECT_EQ(c.d, 0x40000000u);  // FILE_FLAG_OVERLAPPED
        } else if (c.what == "IoControl") {
            ++commands;
            // The upper 16 bits of a control code are its device type, and 0x8000 is where the
            // range open to vendors begins. The hexadecimal format only affects the message of a
            // failed check.
            EXPECT_EQ(c.a >> 16, 0x8000u) << std::hex << c.a;
        }
    }
    // Configuration flags, location, hardware id, for each of the two devices.
    EXPECT_EQ(properties, (std::vector<std::uint32_t>{10, 13, 1, 10, 13, 1}));
    // One open for the driver check and one for each of the two boards.
    EXPECT_EQ(opens, 3u);
    EXPECT_GT(commands, 0u);
}

}  // namespace
}  // namespace board
