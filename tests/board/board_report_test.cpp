// The board report: how the PCI Express registers decode into speed, width
// and payload values, and how PrintBoardInfo words them.
#include <gtest/gtest.h>

#include <string>

#include "board/board_info.h"
#include "support/output_capture.h"

namespace board {
namespace {

using support::Printed;

// With a vector, bit n must be set for code n and the result is 1 << n: 0x0E has bits 1 to 3, so
// code 3 gives 8. Without one the result is twice the code, so code 3 gives 6. Code 15 with 0x0E
// gives 0 because bit 15 is clear.
TEST(LinkSpeed, FromTheSupportedSpeedsVectorOrTwiceTheCode) {
    struct Case {
        std::uint32_t code, linkCapabilities2;
        std::uint8_t expected;
    } const cases[] = {
        {2, 0x00, 4},                                             // 5.0 GT/s without Link Capabilities 2
        {1, 0x00, 2},  {3, 0x00, 6}, {0, 0x00, 0}, {3, 0x0E, 8},  // 8.0 GT/s: bit 3 of the vector
        {2, 0x0E, 4},  {1, 0x0E, 2}, {3, 0x06, 0},                // a code whose bit the vector lacks
        {2, 0x01, 4},                                             // bit 0 alone is no vector
        {15, 0x0E, 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(DecodeLinkSpeed(c.code, c.linkCapabilities2), c.expected)
            << "code " << c.code << " vector 0x" << std::hex << c.linkCapabilities2;
}

// Holds values as the report expects them: payloads as codes, where 2 stands for 128 << 2 = 512
// bytes, and speeds already decoded, where 4 stands for 5.0 GT/s. Tests change single fields of
// it.
BoardInfo ReportRecord() {
    BoardInfo b{};
    b.vendorId = 0x1556;
    b.deviceId = 0x7024;
    b.dmaChannelCount = 4;
    b.maxPayloadSupported = 2;
    b.maxPayloadNegotiated = 1;
    b.linkSpeedSupported = 4;
    b.linkWidthSupported = 8;
    b.linkSpeedNegotiated = 4;
    b.linkWidthNegotiated = 8;
    return b;
}

TEST(PrintBoardInfo, WordForWord) {
    BoardInfo const b = ReportRecord();
    // The driver version comes before the API version in the record, but the report prints the API
    // first. The two strings differ so that a swap would show. The first member is printed in
    // hexadecimal without a prefix.
    VersionInfo const v{0x2A, "3.8.0", "1.0.0"};
    EXPECT_EQ(Printed([&] { PrintBoardInfo(&b, &v); }),
              "Version of API          : 1.0.0\n"
              "Version of Driver       : 3.8.0\n"
              "Vendor ID               : 0x1556\n"
              "Device ID               : 0x7024\n"
              "OSTREL Bridge IP Ver.    : 2A\n"
              "OSTREL DMA channels      : 4\n"
              "payload size supported  : 512 bytes\n"
              "payload size negotiated : 256 bytes\n"
              "link speed              : 5.0 GT/s\n"
              "link width              : x8\n"
              "Link speed negotiated   : 5.0 GT/s\n"
              "Link width negotiated   : x8\n"
              "\n");
}

// A missing record replaces the whole report by one message, so no partial report is printed.
TEST(PrintBoardInfo, AbsentRecords) {
    BoardInfo const b{};
    VersionInfo const v{0, "0.0.0", "1.0.0"};
    EXPECT_EQ(Printed([&] { PrintBoardInfo(nullptr, &v); }), "Invalid device info.\n");
    EXPECT_EQ(Printed([&] { PrintBoardInfo(&b, nullptr); }), "Invalid version info.\n");
}

// The line of one field, as the report prints it.
std::string ReportLine(BoardInfo const& b, char const* label) {
    VersionInfo const v{0, "", ""};
    std::string const report = Printed([&] { PrintBoardInfo(&b, &v); });
    // The label must carry its padding and colon as printed. The search is case-sensitive, which
    // keeps "link speed" apart from "Link speed negotiated".
    std::size_t const at = report.find(label);
    // This text equals no expected value, so a missing line fails the comparison instead of
    // passing unnoticed.
    if (at == std::string::npos) return "(no line)";
    std::size_t const start = at + std::string(label).size();
    return report.substr(start, report.find('\n', start) - start);
}

TEST(PrintBoardInfo, TextTables) {
    struct Payload {
        std::uint8_t code;
        char const* text;
    } const payloads[] = {
        {0, "128 bytes"}, {1, "256 bytes"}, {2, "512 bytes"}, {3, "1KB"},
        {4, "2KB"},       {5, "4KB"},       {6, "---"},       {7, "---"},
    };
    // Codes 0 to 5 mean 128 << code bytes, so 3 is 1024 and 5 is 4096. Codes 6 and 7 complete the
    // three-bit range and have no size.
    for (auto const& p : payloads) {
        BoardInfo b = ReportRecord();
        b.maxPayloadSupported = p.code;
        b.maxPayloadNegotiated = p.code;
        // The code is converted to int for the message because a std::uint8_t would be written as
        // a character.
        EXPECT_EQ(ReportLine(b, "payload size supported  : "), p.text) << int(p.code);
        EXPECT_EQ(ReportLine(b, "payload size negotiated : "), p.text) << int(p.code);
    }
    struct Speed {
        std::uint8_t value;
        char const* text;
    } const speeds[] = {
        {2, "2.5 GT/s"}, {4, "5.0 GT/s"}, {8, "8.0 GT/s"}, {6, "[0x00000006]"}, {0, "[0x00000000]"},
    };
    // These are decoded speeds, not register codes. A value without a name is shown as eight
    // hexadecimal digits; 6 is what code 3 decodes to without a vector, and 0 is a code that the
    // vector lacks.
    for (auto const& s : speeds) {
        BoardInfo b = ReportRecord();
        b.linkSpeedSupported = s.value;
        b.linkSpeedNegotiated = s.value;
        EXPECT_EQ(ReportLine(b, "link speed              : "), s.text) << int(s.value);
        EXPECT_EQ(ReportLine(b, "Link speed negotiated   : "), s.text) << int(s.value);
    }
    struct Width {
        std::uint8_t lanes;
        char const* text;
    } const widths[] = {
        {1, "x1"}, {2, "x2"}, {4, "x4"}, {8, "x8"}, {12, "x12"}, {16, "x16"}, {32, "x32"}, {6, "---"}, {0, "---"},
    };
    // The lane count itself is stored, so only real link widths get a text; 6 and 0 lie outside
    // them. Both fields are set alike so that each width is checked in both lines.
    for (auto const& w : widths) {
        BoardInfo b = ReportRecord();
        b.linkWidthSupported = w.lanes;
        b.linkWidthNegotiated = w.lanes;
        EXPECT_EQ(ReportLine(b, "link width              : "), w.text) << int(w.lanes);
        EXPECT_EQ(ReportLine(b, "Link width negotiated   : "), w.text) << int(w.lanes);
    }
}

}  // namespace
}  // namespace board
