// Board information and PCI_Status against the stand-in: the embedded
// default board's report word for word, the link decoding for the shapes a
// board can report, and the replayed devices' link status.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "board/board_info.h"
#include "board_fixture.h"
#include "support/output_capture.h"
#include "vemostream.h"

namespace board {
namespace {

using support::Printed;

// Adds only a suite name; the base class closes the library and resets the world even when an
// ASSERT leaves a test early.
class BoardInformation : public test::WorldTest {};

// Pins the exact text, spacing included. Payload sizes are printed as 128 shifted left by the
// stored code, so codes 2 and 1 give 512 and 256 bytes, and the bridge version 0x104 appears as
// hexadecimal digits without a prefix.
TEST_F(BoardInformation, TheDefaultBoardsReportWordForWord) {
    Use(sim::DefaultWorld());
    Open();
    BoardInfo info{};
    VersionInfo version{};
    ASSERT_EQ(GetBoardInfo(0, &info, &version), 0);
    EXPECT_EQ(Printed([&] { PrintBoardInfo(&info, &version); }),
              "Version of API          : 1.0.0\n"
              "Version of Driver       : 3.8.0\n"
              "Vendor ID               : 0x1556\n"
              "Device ID               : 0x1100\n"
              "OSTREL Bridge IP Ver.    : 104\n"
              "OSTREL DMA channels      : 4\n"
              "payload size supported  : 512 bytes\n"
              "payload size negotiated : 256 bytes\n"
              "link speed              : 5.0 GT/s\n"
              "link width              : x8\n"
              "Link speed negotiated   : 5.0 GT/s\n"
              "Link width negotiated   : x8\n"
              "\n");
}

TEST_F(BoardInformation, TheRecordHoldsTheBoardsIdentityBridgeAndBars) {
    Use(sim::DefaultWorld());
    Open();
    BoardInfo info{};
    VersionInfo version{};
    ASSERT_EQ(GetBoardInfo(0, &info, &version), 0);
    EXPECT_EQ(info.vendorId, 0x1556u);
    EXPECT_EQ(info.vendorIdCopy, 0x1556u);
    EXPECT_EQ(info.deviceId, 0x1100u);
    EXPECT_EQ(info.deviceIdCopy, 0x1100u);
    EXPECT_EQ(info.classCode, 0x11u);
    EXPECT_EQ(info.bus, 3u);
    EXPECT_EQ(info.device, 0u);
    EXPECT_EQ(info.function, 0u);
    EXPECT_EQ(info.bridgeInfoMiddle, 0x010u);
    EXPECT_EQ(info.dmaChannelCount, 4u);
    EXPECT_EQ(info.bridgeInfo2Low, 0xA1B2C3u);
    EXPECT_EQ(version.bridgeIpVersion, 0x104u);
    EXPECT_STREQ(version.libraryVersion, "1.0.0");
    EXPECT_STREQ(version.driverVersion, "3.8.0");
    EXPECT_EQ(info.barValid[0], 1u);
    EXPECT_EQ(info.barIsMemory[0], 1u);
    EXPECT_EQ(info.barBusAddress[0], 0xF7E00000u);
    // The user address is the library's own mapping of BAR 0 stored as an integer, whereas the bus
    // address above comes from the simulated board.
    EXPECT_EQ(info.barUserAddress[0], reinterpret_cast<std::uintptr_t>(libraryState.barAddresses[0][0]));
    EXPECT_EQ(info.barValid[1], 0u);
}

// Speeds are stored as twice the GT/s figure cut to a whole number where the code is known: code 1
// gives 2, code 2 gives 4. Code 3 depends on the speed vector: 8 when bit 3 is set (0x0E), 6 when
// the vector is zero, and 0 when a vector is present without that bit (0x06). Widths and payload
// codes come through unchanged.
TEST_F(BoardInformation, LinkAndPayloadDecoding) {
    struct Case {
        char const* what;
        // Initialised in the order supported speed and width, negotiated speed and width, then the
        // speed vector; the row with widths 12 and 6 tells the two widths apart.
        sim::LinkConfig link;
        std::uint32_t payloadSupported, payloadNegotiated;
        std::uint8_t speedSupported, widthSupported, speedNegotiated, widthNegotiated;
        std::uint8_t payloadCodeSupported, payloadCodeNegotiated;
    } const cases[] = {
        {"5.0 GT/s x8 with a vector", {2, 8, 2, 8, 0x06}, 2, 1, 4, 8, 4, 8, 2, 1},
        {"5.0 GT/s x8 without", {2, 8, 2, 8, 0x00}, 0, 0, 4, 8, 4, 8, 0, 0},
        {"8.0 GT/s x16", {3, 16, 3, 16, 0x0E}, 3, 3, 8, 16, 8, 16, 3, 3},
        {"2.5 GT/s x1", {1, 1, 1, 1, 0x02}, 5, 4, 2, 1, 2, 1, 5, 4},
        {"code 3 without a vector", {3, 12, 3, 6, 0x00}, 1, 0, 6, 12, 6, 6, 1, 0},
        {"code 3 the vector lacks", {3, 4, 3, 4, 0x06}, 1, 1, 0, 4, 0, 4, 1, 1},
    };
    for (Case const& c : cases) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.boards[0].link = c.link;
        world.boards[0].maxPayloadSupported = c.payloadSupported;
        world.boards[0].maxPayloadNegotiated = c.payloadNegotiated;
        Use(world);
        Open();
        BoardInfo info{};
        ASSERT_EQ(GetBoardInfo(0, &info, nullptr), 0) << c.what;
        EXPECT_EQ(info.linkSpeedSupported, c.speedSupported) << c.what;
        EXPECT_EQ(info.linkWidthSupported, c.widthSupported) << c.what;
        EXPECT_EQ(info.linkSpeedNegotiated, c.speedNegotiated) << c.what;
        EXPECT_EQ(info.linkWidthNegotiated, c.widthNegotiated) << c.what;
        EXPECT_EQ(info.maxPayloadSupported, c.payloadCodeSupported) << c.what;
        EXPECT_EQ(info.maxPayloadNegotiated, c.payloadCodeNegotiated) << c.what;
        EXPECT_EQ(info.reservedByte, 0u);
        // Each row changes the world, so the library is closed here and opened again on the next
        // one.
        CloseLibrary();
    }
}

TEST_F(BoardInformation, Results) {
    Use(sim::DefaultWorld());
    Open();
    BoardInfo info{};
    VersionInfo version{};
    // Only the board record asked for: the version record is not needed.
    EXPECT_EQ(GetBoardInfo(0, &info, nullptr), 0);
    // The two output records are independent: either may be null, and the other is still filled.
    EXPECT_EQ(GetBoardInfo(0, nullptr, &version), 0);
    EXPECT_EQ(version.bridgeIpVersion, 0x104u);
    EXPECT_STREQ(version.driverVersion, "3.8.0");
}

// Result 2 means the index is not below the board count, and 1 that the board has no handle or no
// BAR 0 mapping. In these cases nothing is printed and neither record is touched.
TEST_F(BoardInformation, ABoardThatCannotBeReadIsToldByTheResultAlone) {
    struct Case {
        char const* what;
        std::uint32_t board;
        bool closed, bar0Unmapped;
        int result;
    } const cases[] = {
        {"board beyond the count", 1, false, false, 2},
        {"board not open", 0, true, false, 1},
        {"BAR 0 not mapped", 0, false, true, 1},
    };
    for (Case const& c : cases) {
        Use(sim::DefaultWorld());
        Open();
        // Kept because the rows below overwrite the library's own state to imitate a board that is
        // not open or not mapped.
        platform::Handle const handle = libraryState.boardHandles[0];
        void* const bar0 = libraryState.barAddresses[0][0];
        if (c.closed) libraryState.boardHandles[0] = platform::kInvalidHandle;
        if (c.bar0Unmapped) libraryState.barAddresses[0][0] = nullptr;
        BoardInfo info{};
        // Marker values, so that a partly filled record would show up in the checks below.
        info.deviceId = 0x5A5A;
        VersionInfo version{0x77, nullptr, nullptr};
        int result = -1;
        EXPECT_EQ(Printed([&] { result = GetBoardInfo(c.board, &info, &version); }), "") << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(info.deviceId, 0x5A5Au) << c.what;
        EXPECT_EQ(version.bridgeIpVersion, 0x77u) << c.what;
        EXPECT_EQ(version.driverVersion, nullptr) << c.what;
        // Put back before closing, so that CloseLibrary finds the handle and mapping that Open
        // stored.
        libraryState.boardHandles[0] = handle;
        libraryState.barAddresses[0][0] = bar0;
        CloseLibrary();
    }
}

// A failed driver version query does not fail the whole call: the result is still 0, the bridge
// fields are filled, and the only traces are the printed line and the version text 0.0.0.
TEST_F(BoardInformation, AFailedVersionQueryReadsZeroInTheRecord) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.faults = {test::Fault(sim::Call::VemoGetDriverVersion, 2)};  // the first is start-up's check
    Use(world);
    Open();
    BoardInfo info{};
    VersionInfo version{};
    std::string const printed = Printed([&] { EXPECT_EQ(GetBoardInfo(0, &info, &version), 0); });
    // A failed query still writes its text (0.0.0), so GetDriverVersionText
    // reports success.
    EXPECT_EQ(test::WithoutBufferAddresses(printed), test::FailureLine(0x822, 12, test::kInjectedError));
    EXPECT_STREQ(version.driverVersion, "0.0.0");
    EXPECT_EQ(info.dmaChannelCount, 4u);
}

// Offset 0x34 holds the PCI capabilities pointer, without which the link and payload registers
// cannot be found, so their values stay zero. The report shows zero differently per field: payload
// code 0 is a valid 128 bytes, an unknown speed is printed as a raw value in brackets, and an
// unknown width as dashes. The vendor ID does not depend on that pointer.
TEST_F(BoardInformation, UnreadableConfigurationSpaceGivesZeroValues) {
    sim::WorldConfig world = sim::DefaultWorld();
    sim::FaultConfig pointer = test::Fault(sim::Call::VemoReadConfig);
    pointer.offset = 0x34;
    world.faults = {pointer};
    Use(world);
    Open();
    BoardInfo info{};
    VersionInfo version{};
    Printed([&] { EXPECT_EQ(GetBoardInfo(0, &info, &version), 0); });
    std::string const report = Printed([&] { PrintBoardInfo(&info, &version); });
    EXPECT_NE(report.find("payload size supported  : 128 bytes\n"), std::string::npos);
    EXPECT_NE(report.find("link speed              : [0x00000000]\n"), std::string::npos);
    EXPECT_NE(report.find("Link width negotiated   : ---\n"), std::string::npos);
    EXPECT_EQ(info.vendorId, 0x1556u);
}

// ---- PCI_Status, through the exported function ---------------------------------------

std::string ReadFixture(char const* name) {
    // A file that cannot be opened yields an empty string here, not an error.
    std::ifstream in(test::TestData(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A working link is reported as speed plus width divided by 100, with the speed coded as in the
// board record: 5.0 GT/s x8 is 4 + 0.08 = 4.08, and 2.5 GT/s x1 is 2 + 0.01 = 2.01. Negative
// values are failures: -1 when start-up fails, -2 when it succeeds but counts no board.
TEST_F(BoardInformation, LinkStatusOfEachWorld) {
    sim::WorldConfig noDriver = sim::DefaultWorld();
    noDriver.driver.present = false;
    // Catalogued but not counted; the other vendor's device answers the
    // driver version.
    sim::WorldConfig disabled = test::WorldOf({test::OtherVendorAt(1), test::DisabledAt(2)});
    sim::WorldConfig otherVendorOnly = test::WorldOf({test::OtherVendorAt(1)});
    auto replaying = [](char const* fixture) {
        sim::WorldConfig world = sim::DefaultWorld();
        // Starts from a blank board, so the embedded default's settings do not carry over into the
        // replayed one.
        world.boards[0] = sim::BoardConfig{};
        world.boards[0].configSpaceText = ReadFixture(fixture);
        return world;
    };
    sim::WorldConfig allOnes = sim::DefaultWorld();
    allOnes.boards[0].allOnes = true;
    sim::WorldConfig secondIsFaster = test::WorldOf({test::BoardAt(1), test::BoardAt(2)});
    // This board alone would give 8.16, so an answer of 4.08 shows that board 0 was the one read.
    secondIsFaster.boards[1].link = {3, 16, 3, 16, 0x0E};
    struct Case {
        char const* what;
        sim::WorldConfig world;
        float expected;
    } const cases[] = {
        {"embedded default: 5.0 GT/s x8", sim::DefaultWorld(), 4.08f},
        {"replayed 8.0 GT/s x8", replaying("pcie-gen3-x8.lspci"), 8.08f},
        {"replayed 2.5 GT/s x1", replaying("pcie-gen1-x1.lspci"), 2.01f},
        {"board 0 whatever the others", secondIsFaster, 4.08f},
        {"no driver", noDriver, -1.0f},
        // The driver answers, but the scan catalogues no device of ours:
        // start-up fails.
        {"driver with only another vendor's device", otherVendorOnly, -1.0f},
        {"driver and no board counted", disabled, -2.0f},
        // Every configuration read answers all ones: the capability walk
        // gives up and the record is filled from zeros.
        {"device gone", allOnes, 0.0f},
    };
    for (Case const& c : cases) {
        // There is no Open here: PCI_Status opens and closes the library itself.
        Use(c.world);
        float value = 0;
        Printed([&] { value = PCI_Status(); });
        // An exact float comparison, so a change in how the sum is computed or rounded can fail it
        // even if the printed digits look the same.
        EXPECT_EQ(value, c.expected) << c.what;
        // Every call leaves the library closed.
        EXPECT_EQ(libraryState.lockRegistry, nullptr) << c.what;
        // Checked for the failing worlds too, so an early return inside the call must also release
        // its handles.
        EXPECT_EQ(sim::Resources().handles, 0u) << c.what;
    }
}

}  // namespace
}  // namespace board
