// The two SetupAPI texts and the driver version text: what each rule reads,
// and that no text, however it is shaped, makes the parsers read beyond it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board/discovery.h"
#include "board/library_lifecycle.h"

namespace board {
namespace {

// The text alone in an allocation of exactly its size, so a read past the
// terminator leaves the block (and AddressSanitizer reports it).
std::vector<char> Exact(std::string const& text) {
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

struct LocationCase {
    char const* text;
    LocationNumbers expected;
};

TEST(LocationText, NumbersByPosition) {
    LocationCase const cases[] = {
        {"PCI bus 12, device 3, function 1", {12, 3, 1}},
        {"PCI bus 3, device 0, function 0", {3, 0, 0}},
        // Each character of the span is one decimal position.
        {"PCI bus 1a, device 0, function 0", {10, 0, 0}},
        // Position 0 is never part of the number.
        {"12, device 3, function 1", {2, 3, 1}},
        {"PCI bus 255, device 31, function 7", {255, 31, 7}},
        // The function is read as a number after the last space.
        {"PCI bus 3, device 0, function 7x", {3, 0, 7}},
        {"PCI bus 3, device 0, function -1", {3, 0, 0xFFFFFFFFu}},
        {"PCI bus 3, device 0,5", {3, 0, 5}},
        // Texts without the standard shape give 0 for what they lack.
        {"", {0, 0, 0}},
        {"no commas here", {0, 0, 0}},
        {",", {0, 0, 0}},
        {",,", {0, 0, 0}},
        {"PCI bus 3, device 0", {3, 0, 0}},
        {"PCI bus 3, device 0,", {3, 0, 0}},
    };
    for (LocationCase const& c : cases) {
        auto text = Exact(c.text);
        LocationNumbers const n = ParseLocationText(text.data());
        EXPECT_EQ(n.bus, c.expected.bus) << c.text;
        EXPECT_EQ(n.device, c.expected.device) << c.text;
        EXPECT_EQ(n.function, c.expected.function) << c.text;
    }
}

struct HardwareIdCase {
    char const* text;
    HardwareIds expected;
};

TEST(HardwareId, FourHexDigitsAfterEachUnderscore) {
    HardwareIdCase const cases[] = {
        {"PCI\\VEN_1556&DEV_7024&SUBSYS_00071556&REV_01", {0x1556, 0x7024, 0x0007, 0x1556}},
        {"PCI\\VEN_10EE&DEV_9038&SUBSYS_ABCD1234&REV_00", {0x10EE, 0x9038, 0xABCD, 0x1234}},
        // A group ends at its first non-hex character: 15&D gives 0x15.
        {"PCI\\VEN_15&DEV_7024&SUBSYS_00071556", {0x15, 0x7024, 0x0007, 0x1556}},
        // Texts cut short give 0 for the groups they lack.
        {"PCI\\VEN_1556&DEV_70", {0x1556, 0x70, 0, 0}},
        {"PCI\\VEN_1556&DEV_7024&SUBSYS_0007", {0x1556, 0x7024, 0x0007, 0}},
        {"PCI\\VEN_1556", {0x1556, 0, 0, 0}},
        {"PCI\\VEN_", {0, 0, 0, 0}},
        {"_", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"no underscore at all", {0, 0, 0, 0}},
    };
    for (HardwareIdCase const& c : cases) {
        auto text = Exact(c.text);
        HardwareIds const ids = ParseHardwareId(text.data());
        EXPECT_EQ(ids.vendorId, c.expected.vendorId) << c.text;
        EXPECT_EQ(ids.deviceId, c.expected.deviceId) << c.text;
        EXPECT_EQ(ids.subsystemId, c.expected.subsystemId) << c.text;
        EXPECT_EQ(ids.subsystemVendorId, c.expected.subsystemVendorId) << c.text;
    }
}

// Texts of every length a property buffer can hold, made of the characters
// the rules look for, end exactly at their allocation.
TEST(SetupApiTexts, NoTextMakesTheParsersReadBeyondIt) {
    std::mt19937 random(1556);
    char const alphabet[] = ", _&0123456789abcdefABCDEF-+x\t";
    for (int round = 0; round < 4000; ++round) {
        std::size_t const length = random() % (kPropertyBufferSize + 1);
        std::string text(length, ' ');
        for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
        auto exact = Exact(text);
        ParseLocationText(exact.data());
        ParseHardwareId(exact.data());
    }
}

TEST(DriverVersion, ComparedAsNumbers) {
    struct Case {
        char const* text;
        bool compatible;
    } const cases[] = {
        {"3.8.0", true},
        {"3.9.1", true},
        {"4.0.0", true},
        {"3.10.0", true},
        {"10.0.0", true},
        {"3.8.1", true},
        {"4294967295.0.0", true},
        {"3.7.9", false},
        {"2.10.7", false},
        {"0.0.0", false},
        {"3.7.4294967295", false},
        // Not a version text at all.
        {"", false},
        {"3.8", false},
        {"3.8.0.1", false},
        {"3..0", false},
        {"a.b.c", false},
        {"3.8.0 ", false},
        {"99999999999.0.0", false},
    };
    for (Case const& c : cases) EXPECT_EQ(IsDriverVersionCompatible(c.text), c.compatible) << c.text;
}

}  // namespace
}  // namespace board
