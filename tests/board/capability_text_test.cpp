// Configuration-space reads and the PCI Express capability text, on
// synthesised and replayed configuration spaces.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "board/board_open.h"
#include "board/discovery.h"
#include "board/register_access.h"
#include "board_fixture.h"
#include "support/output_capture.h"

namespace board {
namespace {

using support::Printed;

// A file that cannot be opened yields an empty string rather than an error here.
std::string ReadFixture(char const* name) {
    std::ifstream in(test::TestData(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The settings of the default board are reset before the text is set, so they do not mix with the
// replayed configuration space.
sim::WorldConfig Replaying(char const* fixture) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards[0] = sim::BoardConfig{};
    world.boards[0].configSpaceText = ReadFixture(fixture);
    return world;
}

class CapabilityText : public test::WorldTest {
protected:
    std::string Text(std::uint32_t capacity = kCapabilityTextCapacity) {
        // The fill of '#' shows whether the call wrote its own terminator. Without one, find gives
        // npos and the filler stays in the returned text, which fails the comparison.
        std::string buffer(capacity, '#');
        int const result = GetPcieCapabilityText(0, buffer.data(), capacity);
        EXPECT_EQ(result, 1);
        return buffer.substr(0, buffer.find('\0'));
    }
};

TEST_F(CapabilityText, TheWalkPassesThroughEveryCapabilityToTheEnd) {
    Use(Replaying("pcie-gen3-x8.lspci"));
    Open();
    // The values are hexadecimal: one from the capability header, six from its registers and the
    // class code last. 417083 comes from Link Capabilities, whose low bits give speed code 3 and a
    // width of 8 lanes.
    EXPECT_EQ(Text(), "20000, 8FC2, 2130, 417083, E, 10830040, 3, 5");
    std::vector<std::uint32_t> expected = {0x34, 0x40, 0x48, 0x60};
    // The PCI Express capability is at 0x60. Its header is read once by the walk and again as the
    // first of fifteen dwords, which run from 0x60 to 0x98.
    for (std::uint32_t i = 0; i < 15; ++i) expected.push_back(0x60 + 4 * i);
    // Six registers of the capability are read again one by one, in the order in which their
    // values appear in the text. 0x6C is offset 0x0C of the capability and 0x8C is offset 0x2C.
    for (std::uint32_t at : {0x64u, 0x68u, 0x6Cu, 0x8Cu, 0x70u, 0x90u}) expected.push_back(at);
    expected.push_back(0x9C);  // the capability after the PCI Express one
    expected.push_back(0x08);
    EXPECT_EQ(test::ConfigReads(), expected);
}

TEST_F(CapabilityText, ADeviceWithoutCapabilitiesGivesZerosAndItsClass) {
    Use(Replaying("no-capabilities.lspci"));
    Open();
    EXPECT_EQ(Text(), "0, 0, 0, 0, 0, 0, 0, 11");
    // With no list to follow, the pointer and the class code are the only reads, and the call
    // still succeeds.
    EXPECT_EQ(test::ConfigReads(), (std::vector<std::uint32_t>{0x34, 0x08}));
}

TEST_F(CapabilityText, ATextThatDoesNotFitIsReplacedByTheTooSmallMessage) {
    Use(Replaying("pcie-gen3-x8.lspci"));
    Open();
    std::string const full = "20000, 8FC2, 2130, 417083, E, 10830040, 3, 5";
    // The text has 44 characters, so 45 bytes are just enough with the terminator and 44 are not.
    EXPECT_EQ(Text(static_cast<std::uint32_t>(full.size() + 1)), full);
    EXPECT_EQ(Text(static_cast<std::uint32_t>(full.size())), "Buffer Is Too Small! 44 44");
    // The message is cut to the buffer as well: 10 bytes hold nine characters and the terminator,
    // and 1 byte holds the terminator alone. The result stays 1 in all these calls, so it does not
    // tell a caller that the text was replaced.
    EXPECT_EQ(Text(10), "Buffer Is");
    EXPECT_EQ(Text(1), "");
}

TEST_F(CapabilityText, ALoopingListOrADeviceOfAllOnesEndsTheWalk) {
    struct Case {
        char const* what;
        sim::WorldConfig world;
        char const* printed;
    };
    sim::WorldConfig allOnes = sim::DefaultWorld();
    allOnes.boards[0].allOnes = true;
    Case const cases[] = {
        {"loop", Replaying("caps-loop.lspci"), "Capability list loops at 0x40.\n"},
        {"all ones", allOnes, "Capability list broken at 0xFF: the device answers all ones.\n"},
    };
    for (Case const& c : cases) {
        // A device of all ones maps no BAR, so start-up would refuse it; the
        // device alone is opened here, as start-up opens it.
        Use(c.world);
        ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0) << c.what;
        ASSERT_EQ(OpenBoard(0), 1) << c.what;
        sim::ClearIoctlLog();
        // The marker shows that a failing call leaves the caller's buffer alone.
        char buffer[kCapabilityTextCapacity] = "untouched";
        int result = -1;
        EXPECT_EQ(Printed([&] { result = GetPcieCapabilityText(0, buffer, sizeof buffer); }), c.printed) << c.what;
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_STREQ(buffer, "untouched") << c.what;
        // The pointer, at most one header per dword of the capability area,
        // and the fifteen dwords of at most one PCI Express capability.
        EXPECT_LE(test::ConfigReads().size(), 1u + 64u + 15u + 6u) << c.what;
        EXPECT_EQ(CloseBoard(0), 1) << c.what;
    }
}

TEST_F(CapabilityText, AFailedReadStopsWithItsMessage) {
    // The fault counts only the reads at the given offset, so nth = 2 at 0x6C lets the sweep pass
    // and fails the later single read.
    auto failing = [](std::uint32_t offset, std::uint32_t nth) {
        sim::WorldConfig world = Replaying("pcie-gen3-x8.lspci");
        sim::FaultConfig fault = test::Fault(sim::Call::VemoReadConfig, nth);
        fault.offset = offset;
        world.faults = {fault};
        return world;
    };
    // The failed request prints this line first; the message of the step that needed the value
    // follows it.
    std::string const line = test::FailureLine(0x3800, 4, test::kInjectedError);
    struct Case {
        char const* what;
        sim::WorldConfig world;
        std::string printed;
    } const cases[] = {
        {"capabilities pointer", failing(0x34, 1), line + "Failed to read CAP register.\n"},
        {"a capability header", failing(0x48, 1), line + "Failed to read CAP register.\n"},
        {"the capability's dwords", failing(0x98, 1), line + "Failed to read CFG register 0x98.\n"},
        // Link Capabilities is read in the dword sweep and then again.
        {"a register of the capability", failing(0x6C, 2), line + "Failed to read CAP register.\n"},
        {"class code", failing(0x08, 1), line + "Failed to read Class Code register.\n"},
    };
    for (Case const& c : cases) {
        Use(c.world);
        Open();
        char buffer[kCapabilityTextCapacity] = "untouched";
        int result = -1;
        std::string const printed = Printed([&] { result = GetPcieCapabilityText(0, buffer, sizeof buffer); });
        EXPECT_EQ(test::WithoutBufferAddresses(printed), c.printed) << c.what;
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_STREQ(buffer, "untouched") << c.what;
        // The library is closed before the next case puts another world in place.
        CloseLibrary();
    }
}

TEST_F(CapabilityText, ConfigurationReadsAreWholeAlignedDwords) {
    Use(Replaying("pcie-gen3-x8.lspci"));
    Open();
    std::uint32_t value = 0;
    // 0x37 is rounded down to 0x34, and the value is the whole dword found there, not the byte at
    // 0x37.
    ASSERT_EQ(ReadConfigDword(0, 0x37, &value), 1);
    EXPECT_EQ(value, 0x40u);
    // The log is copied before the two refused reads below, so it holds the one request.
    auto const sent = test::Commands(proto::kVemoReadConfig);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(test::InputWord(sent[0], 0), 0u);
    EXPECT_EQ(test::InputWord(sent[0], 4), 0x34u);
    EXPECT_EQ(test::InputWord(sent[0], 16), 4u);
    EXPECT_EQ(sent[0].inSize, 24u);
    EXPECT_EQ(sent[0].outSize, 4u);
    EXPECT_EQ(ReadConfigDword(100, 0, &value), 0);
    EXPECT_EQ(ReadConfigDword(1, 0, &value), 0);  // no device open there
}

}  // namespace
}  // namespace board
