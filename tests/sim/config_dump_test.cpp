// Replayed configuration spaces: the "lspci -xxx" dump parser, and real
// devices' dumps (tests/data/sim/*.lspci, each with its expected reading in
// the .expected.json beside it) answered through the driver.
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "sim_fixture.h"

namespace sim::test {
namespace {

// Exercises the dump parser on its own and then through the driver. The parser tests hand text
// straight to ParseConfigDump and judge the ConfigSpace it fills and the error string it sets. The
// replay tests name a dump file in a one-board JSON world, start it with UseJson, open the board
// and read everything back with driver commands, so a wrong value may come from the parser or from
// the driver path behind it. ReadText, Number and ReadConfig carry the files, the expected figures
// and the register reads between the two sides.
std::string const kDataDir = std::string(VEMO_TEST_DATA) + "/sim/";

TEST(ConfigDumpParser, AcceptsTheShapesLspciPrints) {
    struct Case {
        char const* what;
        std::string text;
        // Empty when the dump has no title line, which must stay distinct from a title that says
        // 0.
        std::optional<std::uint32_t> bus, device, function;
    };
    // Dwords are little-endian: bytes 56 15 00 11 read as 0x11001556, vendor 0x1556 in the low
    // half and device 0x1100 in the high half.
    std::string const row0 = "00: 56 15 00 11 06 04 10 00 01 00 80 11 10 00 00 00";
    Case const cases[] = {
        {"title and one row", "03:00.0 Memory controller: Device 1556:1100\n" + row0 + "\n", 3, 0, 0},
        {"domain in the title", "0000:81:1f.7 Bridge\n" + row0 + "\n", 0x81, 0x1f, 7},
        {"no title", row0 + "\n", std::nullopt, std::nullopt, std::nullopt},
        {"CRLF and a trailing blank line", "03:00.0 x\r\n" + row0 + "\r\n\r\n", 3, 0, 0},
        {"three-digit offsets of -xxxx",
         "03:00.0 x\n" + row0 + "\nff0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01\n", 3, 0, 0},
    };
    for (Case const& c : cases) {
        ConfigSpace space;
        std::string error;
        ASSERT_TRUE(ParseConfigDump(c.text, &space, &error)) << c.what << ": " << error;
        EXPECT_EQ(space.Dword(0), 0x11001556u) << c.what;
        EXPECT_EQ(space.bus, c.bus) << c.what;
        EXPECT_EQ(space.device, c.device) << c.what;
        EXPECT_EQ(space.function, c.function) << c.what;
    }
    ConfigSpace space;
    std::string error;
    // Picked by position, so a case inserted before the -xxxx one must move this index. Its last
    // row starts at 0xFF0, which puts the byte 01 at 0xFF0 + 15 = 0xFFF.
    ASSERT_TRUE(ParseConfigDump(cases[4].text, &space, &error));
    EXPECT_EQ(space.bytes[0xFFF], 1);
    EXPECT_EQ(space.Dword(0x100), 0u) << "bytes not given read 0";
}

TEST(ConfigDumpParser, RefusesWhatIsNotOneDevicesDump) {
    std::string const row0 = "00: 56 15 00 11 06 04 10 00 01 00 80 11 10 00 00 00\n";
    struct Case {
        char const* what;
        std::string text;
        // A fragment of the expected error, so rewording a parser message can fail this test.
        char const* message;
    };
    // The binary case passes its length, 10, because the text holds NUL bytes that would end a
    // plain C string. Its literal is split after \x7f because the E that follows would be read as
    // another hex digit.
    Case const cases[] = {
        {"empty", "", "no configuration bytes"},
        {"title only", "03:00.0 x\n", "no configuration bytes"},
        {"fifteen bytes", "00: 56 15 00 11 06 04 10 00 01 00 80 11 10 00 00\n", "fewer than 16"},
        {"seventeen bytes", "00: 56 15 00 11 06 04 10 00 01 00 80 11 10 00 00 00 00\n", "more than 16"},
        {"a byte of three digits", "00: 561 15 00 11 06 04 10 00 01 00 80 11 10 00 00 00\n", "two hex digits"},
        {"a byte that is not hex", "00: 5g 15 00 11 06 04 10 00 01 00 80 11 10 00 00 00\n", "two hex digits"},
        {"offset not a multiple of 16", row0 + "18: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
         "multiple of 16"},
        {"offset twice", row0 + row0, "twice"},
        {"beyond 4 KiB", row0 + "1000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", "neither a title"},
        {"no row at 00", "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", "offset 00"},
        {"two devices", "03:00.0 x\n" + row0 + "\n03:00.1 y\n" + row0, "a second device"},
        {"a title after the bytes", row0 + "03:00.0 x\n", "neither a title"},
        {"prose", "this is not a dump\n", "neither a title"},
        {"function 8", "03:00.8 x\n" + row0, "neither a title"},
        {"cut inside a row", "03:00.0 x\n00: 56 15 00 11 06 0", "two hex digits"},
        {"cut inside a byte list", "03:00.0 x\n00: 56 15 00 11 06", "fewer than 16"},
        {"binary bytes",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "neither a title"},
    };
    for (Case const& c : cases) {
        ConfigSpace space;
        std::string error;
        EXPECT_FALSE(ParseConfigDump(c.text, &space, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

std::string ReadText(std::string const& path) {
    // Binary mode keeps CRLF and odd bytes as they are on disk. A file that cannot be opened gives
    // an empty string, not an error.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A dump cut short anywhere, or with any one byte replaced, gives either a
// reading or an error that says what is wrong; never a crash or a silent
// half-reading of a line.
TEST(ConfigDumpParser, EveryCutAndEveryBrokenByteOfARealDumpGivesAReadingOrAnError) {
    std::string const whole = ReadText(kDataDir + "pcie-gen2-x8.lspci");
    // Without this a missing file would leave both loops below with nothing to run.
    ASSERT_GT(whole.size(), 100u);
    ConfigSpace full;
    std::string error;
    ASSERT_TRUE(ParseConfigDump(whole, &full, &error)) << error;
    // Success must leave the error empty and failure must fill it; which of the two happens is
    // left open, since many damaged dumps are still well formed.
    auto check = [&](std::string const& text, std::string const& what) {
        ConfigSpace space;
        std::string why;
        if (ParseConfigDump(text, &space, &why)) {
            EXPECT_TRUE(why.empty()) << what;
            return;
        }
        EXPECT_FALSE(why.empty()) << what;
    };
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        std::string text = whole.substr(0, cut);
        check(text, "cut at " + std::to_string(cut));
        ConfigSpace space;
        std::string why;
        // A cut at a line end keeps every whole row it kept.
        if (cut > 0 && whole[cut - 1] == '\n' && ParseConfigDump(text, &space, &why)) {
            // Only row 00 is compared: a dump without it is refused, while later rows may have
            // been cut away.
            EXPECT_EQ(std::memcmp(space.bytes, full.bytes, 16), 0) << "cut at " << cut;
        }
    }
    // Each position is tried with a NUL, a non-hex letter, the separators the format itself uses
    // and a byte above 127. Where the replacement equals the original, the text is simply the
    // whole dump again.
    for (std::size_t at = 0; at < whole.size(); ++at)
        for (char c : {'\0', 'z', ':', ' ', '\n', '\xff'}) {
            std::string text = whole;
            text[at] = c;
            check(text, "byte " + std::to_string(at) + " replaced");
        }
}

std::uint64_t Number(nlohmann::json const& j) {
    // Base 0 lets the prefix choose the base, so "0x10" gives 16 and "16" does too. A key missing
    // from the JSON arrives here as null and throws, which fails the test.
    return j.is_string() ? std::stoull(j.get<std::string>(), nullptr, 0) : j.get<std::uint64_t>();
}

std::uint32_t ReadConfig(platform::Handle h, std::uint32_t offset) {
    proto::ConfigRequest request{};
    request.offset = offset;
    request.byteCount = 4;
    std::uint32_t value = 0;
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; after a failed command the caller goes on with whatever value holds.
    EXPECT_EQ(Command(h, proto::kVemoReadConfig, &request, sizeof request, &value, 4), 0u) << offset;
    return value;
}

class ReplayedDumpTest : public SimTest {};

TEST_F(ReplayedDumpTest, RealDevicesDumpsAreAnsweredAsTheDevicesWould) {
    for (char const* name : {"pcie-gen2-x8", "pcie-gen3-x4-bar64", "pcie-gen1-x1-4k", "bridge-type1", "caps-loop",
                             "io-bar-untitled", "gone-all-ones"}) {
        SCOPED_TRACE(name);
        nlohmann::json expected = nlohmann::json::parse(ReadText(kDataDir + name + ".expected.json"));
        // The extra brace level makes boards an array with one object in it.
        nlohmann::json world = {{"boards", {{{"configSpace", kDataDir + name + ".lspci"}}}}};
        // A fatal failure inside a helper only returns from that helper; this wrapper stops the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(UseJson(world.dump()));

        std::vector<std::string> paths = DevicePaths();
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(Location(0), "PCI bus " + std::to_string(Number(expected["bus"])) + ", device " +
                                   std::to_string(Number(expected["device"])) + ", function " +
                                   std::to_string(Number(expected["function"])));
        platform::Handle h = OpenPath(paths[0]);
        ASSERT_NE(h, platform::kInvalidHandle);

        std::uint32_t ids = ReadConfig(h, 0);
        EXPECT_EQ(ids & 0xFFFF, Number(expected["vendorId"]));
        EXPECT_EQ(ids >> 16, Number(expected["deviceId"]));
        // The header type is byte 0x0E, bits 16 to 23 of this dword. The mask drops its top bit,
        // the multi-function flag, so 0x81 compares as 1.
        EXPECT_EQ((ReadConfig(h, 0x0C) >> 16) & 0x7F, Number(expected["headerType"]));

        std::uint8_t request = proto::kResourceInfoRequest;
        proto::ResourceInfo info{};
        ASSERT_EQ(Command(h, proto::kVemoGetResourceInfo, &request, 1, &info, sizeof info), 0u);
        for (int b = 0; b < 6; ++b) {
            std::string key = std::to_string(b);
            // A BAR the expected file does not list must be reported with address 0.
            std::uint64_t bus = expected["bars"].contains(key) ? Number(expected["bars"][key]) : 0;
            EXPECT_EQ(info.barBusAddress[b], bus) << "BAR " << b;
        }

        // The capability walk, bounded, as a careful reader does it.
        std::vector<std::uint64_t> caps;
        std::set<std::uint32_t> seen;
        bool looped = false;
        std::uint32_t express = 0;
        // The low two bits of a capability pointer are reserved and masked off. The walk ends at a
        // zero pointer, at an offset seen before or after 48 entries.
        for (std::uint32_t at = ReadConfig(h, 0x34) & 0xFC; at != 0 && caps.size() < 48;) {
            // Checked before the capability is recorded, so a loop lists each one once. In a space
            // of all ones the pointer is 0xFC, the header there gives id 0xFF and next 0xFC again:
            // one entry, then looped.
            if (!seen.insert(at).second) {
                looped = true;
                break;
            }
            std::uint32_t header = ReadConfig(h, at);
            caps.push_back(header & 0xFF);
            if ((header & 0xFF) == 0x10) express = at;
            // The id is the low byte and the next pointer the byte above it: 0x5005 is id 0x05,
            // next at 0x50.
            at = (header >> 8) & 0xFC;
        }
        EXPECT_EQ(caps, expected["capabilities"].get<std::vector<std::uint64_t>>());
        EXPECT_EQ(looped, expected.value("loops", false));
        if (expected.contains("express")) {
            // Fatal, because the reads below are relative to this offset.
            ASSERT_EQ(express, Number(expected["express"]));
            // Link status is the upper half of this dword, speed in bits 0 to 3 and width in bits
            // 4 to 9: 0x1082 is speed 2, width 8.
            std::uint32_t status = ReadConfig(h, express + 0x10) >> 16;
            EXPECT_EQ(status & 0xF, Number(expected["linkSpeed"]));
            EXPECT_EQ((status >> 4) & 0x3F, Number(expected["linkWidth"]));
            EXPECT_EQ(ReadConfig(h, express + 0x2C), Number(expected["linkCaps2"]));
        }
        Dev().CloseHandle(h);
    }
}

TEST_F(ReplayedDumpTest, IdsGivenInTheWorldAreWrittenOverTheReplayedBytes) {
    nlohmann::json world = {{"boards",
                             {{{"configSpace", kDataDir + "pcie-gen2-x8.lspci"},
                               {"deviceId", "0x7777"},
                               {"bus", 9},
                               {"barSizes", {0x4000}}}}}};
    ASSERT_NO_FATAL_FAILURE(UseJson(world.dump()));
    platform::Handle h = OpenBoard();
    ASSERT_NE(h, platform::kInvalidHandle);
    // The vendor half still comes from the dump; only the device half was replaced.
    EXPECT_EQ(ReadConfig(h, 0), 0x77771556u);
    std::uint8_t request = proto::kResourceInfoRequest;
    proto::ResourceInfo info{};
    ASSERT_EQ(Command(h, proto::kVemoGetResourceInfo, &request, 1, &info, sizeof info), 0u);
    EXPECT_EQ(info.barInfo64[0], 0x4000u);
    Dev().CloseHandle(h);
    // The device path must carry the overriding id too, not just the configuration bytes.
    EXPECT_NE(DevicePaths().at(0).find("dev_7777"), std::string::npos);
    EXPECT_EQ(Location(0), "PCI bus 9, device 0, function 0");
}

}  // namespace
}  // namespace sim::test
