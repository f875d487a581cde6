// World descriptions: the JSON keys, their errors (each naming its key),
// the checks that a world holds together, and VEMO_SIM_CONFIG.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sim_fixture.h"

namespace sim::test {
namespace {

// Exercises the path from a world description to the devices a program then sees. The WorldJson
// tests stop at ParseWorld and look at the filled struct or the error text. The WorldSetting tests
// go on to install a world and then list device paths through the seam, because the number of
// paths tells which world is current. The ConfigFileTest tests write real files, set the variable
// and reset the world, so that the next device call has to load it. The current world is shared by
// the whole process, so both fixtures reset it in TearDown. Parse reports a failure without ending
// the test, so its caller still goes on with the returned world.
WorldConfig Parse(std::string const& json, std::string const& baseDir = std::string()) {
    WorldConfig world;
    std::string error;
    EXPECT_TRUE(ParseWorld(json, baseDir, &world, &error)) << error;
    return world;
}

// Parsing starts from a world without boards, unlike DefaultWorld, which has one. Leaving out
// "boards" therefore gives an empty list and not the default board.
TEST(WorldJson, AnEmptyDescriptionIsADriverWithoutBoards) {
    WorldConfig world = Parse("{}");
    EXPECT_TRUE(world.driver.present);
    EXPECT_EQ(world.driver.major, 3u);
    EXPECT_TRUE(world.boards.empty());
    EXPECT_TRUE(world.faults.empty());
}

// Numbers may be written as JSON numbers or as hexadecimal strings, and the text mixes both so
// that the two forms are covered. A new key belongs both in this text and in the checks below.
TEST(WorldJson, EveryKeyReachesItsField) {
    WorldConfig world = Parse(R"({
      "driver": {"present": false, "version": "2.10.7", "busOffset": "0x200000000000", "dmaMemoryShift": 0,
                 "pageEntryBytes": 8192, "pageCountOverride": 3, "zeroFirstBusAddress": true},
      "boards": [{
        "bus": 12, "device": 3, "function": 1, "vendorId": "0x1556", "deviceId": "0x7038",
        "subsystemVendorId": "0x1234", "subsystemId": 5, "revision": 2, "classCode": "0x058000",
        "disabled": true, "location": "loc", "hardwareId": "PCI\\VEN_1556", "devicePath": "\\\\?\\x",
        "dmaChannels": 2, "resourceKind": 3, "headerType": 0, "multiFunction": true,
        "bars": [{"index": 0, "address": "0xF0000000", "size": "0x10000"},
                 {"index": 2, "address": "0x400000000", "size": 4096, "is64": true, "prefetchable": true}],
        "link": {"maxSpeed": 3, "maxWidth": 16, "speed": 1, "width": 4, "speedVector": 0},
        "maxPayloadSupported": 3, "maxPayloadNegotiated": 2, "allOnes": true,
        "bridgeInfo": "0x12345678", "bridgeInfo2": 7, "stopDelayMs": 5,
        "data": {"mode": "lossless", "rateMBps": 12.5, "pattern": "random", "seed": 99,
                 "errorHalves": [2, "0x10"], "halfBytes": 4096, "fifoBytes": 8192, "maxLagMs": 250}
      }],
      "faults": [{"command": "VemoUserModeAdd", "error": 1117, "when": 2, "board": 0},
                 {"command": "VemoReadConfig", "error": "0x1F", "when": "once", "offset": "0x34"}]
    })");
    DriverConfig const& d = world.driver;
    EXPECT_FALSE(d.present);
    // Packs the three parts of the version into one number: "2.10.7" gives 2 * 10000 + 10 * 100 +
    // 7 = 21007. The result is unambiguous only while minor and revision stay below 100.
    EXPECT_EQ(d.major * 10000 + d.minor * 100 + d.revision, 21007u);
    EXPECT_EQ(d.busOffset, 0x200000000000u);
    EXPECT_EQ(d.dmaMemoryShift, 0u);
    EXPECT_EQ(d.pageEntryBytes, 8192u);
    EXPECT_EQ(d.pageCountOverride, 3u);
    EXPECT_TRUE(d.zeroFirstBusAddress);

    // Fatal on purpose: the next line binds a reference to boards[0], which must exist.
    ASSERT_EQ(world.boards.size(), 1u);
    BoardConfig const& b = world.boards[0];
    EXPECT_EQ(b.bus, 12u);
    EXPECT_EQ(b.device, 3u);
    EXPECT_EQ(b.function, 1u);
    EXPECT_EQ(b.vendorId, 0x1556u);
    EXPECT_EQ(b.deviceId, 0x7038u);
    EXPECT_EQ(b.subsystemVendorId, 0x1234u);
    EXPECT_EQ(b.subsystemId, 5u);
    EXPECT_EQ(b.revision, 2u);
    EXPECT_EQ(b.classCode, 0x058000u);
    // There is no separate field for the key "disabled"; true arrives here as the value 1 in
    // configFlags.
    EXPECT_EQ(b.configFlags, 1u);
    EXPECT_EQ(b.location, "loc");
    EXPECT_EQ(b.hardwareId, "PCI\\VEN_1556");
    EXPECT_EQ(b.devicePath, "\\\\?\\x");
    EXPECT_EQ(b.dmaChannels, 2u);
    EXPECT_EQ(b.resourceKind, 3u);
    EXPECT_TRUE(b.multiFunction);
    EXPECT_TRUE(b.bars[0].present);
    EXPECT_EQ(b.bars[0].address, 0xF0000000u);
    // The "index" of a BAR picks its slot, not its place in the list. The second entry has index
    // 2, so slot 1 stays absent.
    EXPECT_FALSE(b.bars[1].present);
    EXPECT_TRUE(b.bars[2].is64 && b.bars[2].prefetchable);
    // This address lies above 4 GiB, which is accepted only because the entry says is64. The BAR
    // is 4096 bytes long, so the 16 KiB minimum that BAR 0 has to meet does not hold for this
    // slot.
    EXPECT_EQ(b.bars[2].address, 0x400000000u);
    EXPECT_EQ(b.link.maxSpeed, 3u);
    EXPECT_EQ(b.link.maxWidth, 16u);
    EXPECT_EQ(b.link.speed, 1u);
    EXPECT_EQ(b.link.width, 4u);
    EXPECT_EQ(b.link.speedVector, 0u);
    EXPECT_EQ(b.maxPayloadSupported, 3u);
    EXPECT_EQ(b.maxPayloadNegotiated, 2u);
    EXPECT_TRUE(b.allOnes);
    EXPECT_EQ(b.bridgeInfo, 0x12345678u);
    EXPECT_EQ(b.bridgeInfo2, 7u);
    EXPECT_EQ(b.stopDelayMs, 5u);
    EXPECT_EQ(b.data.mode, DataMode::Lossless);
    // Comparing doubles for equality is exact here, since 12.5 has an exact binary form.
    EXPECT_EQ(b.data.rateMBps, 12.5);
    EXPECT_EQ(b.data.pattern, DataPattern::Random);
    EXPECT_EQ(b.data.seed, 99u);
    // The list may mix forms as well: 2 stays 2 and "0x10" becomes 16.
    EXPECT_EQ(b.data.errorHalves, (std::vector<std::uint64_t>{2, 16}));
    EXPECT_EQ(b.data.halfBytes, 4096u);
    EXPECT_EQ(b.data.fifoBytes, 8192u);
    EXPECT_EQ(b.data.maxLagMs, 250u);

    ASSERT_EQ(world.faults.size(), 2u);
    EXPECT_EQ(world.faults[0].call, Call::VemoUserModeAdd);
    EXPECT_EQ(world.faults[0].error, 1117u);
    // "when" counts matching calls, so 2 is kept as it is, while the word "once" in the second
    // fault turns into 1.
    EXPECT_EQ(world.faults[0].nth, 2u);
    EXPECT_EQ(world.faults[0].board, 0u);
    EXPECT_EQ(world.faults[1].call, Call::VemoReadConfig);
    EXPECT_EQ(world.faults[1].error, 31u);
    EXPECT_EQ(world.faults[1].nth, 1u);
    EXPECT_EQ(world.faults[1].offset, 0x34u);
}

TEST(WorldJson, ErrorsNameTheKeyAndChangeNothing) {
    struct Case {
        char const* json;
        // Part of the expected error. A substring is enough, so an entry quotes only the words
        // that tell its cause from others.
        char const* message;
    };
    // Several entries pin which check answers when more than one could. dmaChannels 16 breaks the
    // field's limit of 15, but 4294967296 is reported against the 32-bit limit of 4294967295. A
    // BAR 0 of 12288 bytes is below 16 KiB too, yet the error must speak of the power of two.
    // Address 0xF0001000 with size 65536 (0x10000) leaves a remainder of 0x1000, hence "multiple
    // of its size".
    Case const cases[] = {
        {"[", "not valid JSON"},
        // A number beyond every type is thrown as out_of_range, not as a
        // syntax error; found by fuzzing, where it ended the process.
        {R"({"boards": [{"bus": 1e400}]})", "not valid JSON"},
        {"888880800000E0000000000000101707 x", "not valid JSON"},
        {"[]", "world: must be an object"},
        {R"({"driverr": {}})", "driverr: unknown key"},
        {R"({"driver": {"present": 1}})", "driver.present: must be true or false"},
        {R"({"driver": {"version": "3.8"}})", "driver.version"},
        {R"({"driver": {"version": "3.8.0.1"}})", "driver.version"},
        {R"({"driver": {"version": "4294967296.0.0"}})", "driver.version"},
        {R"({"driver": {"busOffset": 100}})", "driver.busOffset must be a non-zero multiple of 4096"},
        {R"({"driver": {"pageEntryBytes": 0}})", "driver.pageEntryBytes"},
        {R"({"driver": {"dmaMemoryShift": 32}})", "driver.dmaMemoryShift: is larger than 31"},
        {R"({"boards": {}})", "boards: must be a list"},
        {R"({"boards": [{"bus": 256}]})", "boards[0].bus: is larger than 255"},
        {R"({"boards": [{"bus": -1}]})", "boards[0].bus: must not be negative"},
        {R"({"boards": [{"bus": "0x1g"}]})", "boards[0].bus: is not a number"},
        {R"({"boards": [{"bus": 1.5}]})", "boards[0].bus: must be a whole number"},
        {R"({"boards": [{}, {"colour": 1}]})", "boards[1].colour: unknown key"},
        {R"({"boards": [{"dmaChannels": 16}]})", "boards[0].dmaChannels: is larger than 15"},
        {R"({"boards": [{"dmaChannels": 4294967296}]})", "boards[0].dmaChannels: is larger than 4294967295"},
        {R"({"boards": [{"headerType": 2}]})", "boards[0].headerType: is larger than 1"},
        {R"({"boards": [{}, {}]})", "boards[1] has the device path of an earlier board"},
        {R"({"boards": [{"bars": [{"index": 0, "address": "0xF0000000", "size": 4096}]}]})", "at least 16 KiB"},
        {R"({"boards": [{"bars": [{"index": 0, "address": "0xF0000000", "size": 12288}]}]})", "power of two"},
        {R"({"boards": [{"bars": [{"index": 0, "address": "0xF0001000", "size": 65536}]}]})", "multiple of its size"},
        {R"({"boards": [{"bars": [{"index": 0, "address": "0x100000000", "size": 65536}]}]})", "must be 64-bit"},
        {R"({"boards": [{"bars": [{"index": 5, "address": "0x100000000", "size": 65536, "is64": true}]}]})",
         "needs the next slot"},
        {R"({"boards": [{"bars": [{"index": 0, "size": 65536}]}]})", "needs index, address and size"},
        {R"({"boards": [{"bars": [{"index": 6, "address": 4096, "size": 4096}]}]})", "bars[0].index: is larger than 5"},
        {R"({"boards": [{"barSizes": [65536]}]})", "boards[0].barSizes: sizes the BARs of a replayed configSpace"},
        {R"({"boards": [{"configSpace": "no-such-file.lspci"}]})", "boards[0].configSpace: cannot read"},
        {R"({"boards": [{"data": {"mode": "fast"}}]})", "boards[0].data.mode: must be \"paced\" or \"lossless\""},
        // Rates whose times or byte counts leave 64 bits: 4e-13 overflowed
        // the conversion to nanoseconds, which a trapping build dies of.
        {R"({"boards": [{"data": {"rateMBps": 0}}]})", "boards[0].data.rateMBps: must be a number from 0.001"},
        {R"({"boards": [{"data": {"rateMBps": -5}}]})", "boards[0].data.rateMBps: must be a number from 0.001"},
        {R"({"boards": [{"data": {"rateMBps": 4e-13}}]})", "boards[0].data.rateMBps: must be a number from 0.001"},
        {R"({"boards": [{"data": {"rateMBps": 1e-300}}]})", "boards[0].data.rateMBps: must be a number from 0.001"},
        {R"({"boards": [{"data": {"rateMBps": 0.00099}}]})", "boards[0].data.rateMBps: must be a number from"},
        {R"({"boards": [{"data": {"rateMBps": 100000.5}}]})", "boards[0].data.rateMBps: must be a number from"},
        {R"({"boards": [{"data": {"rateMBps": 1e308}}]})", "boards[0].data.rateMBps: must be a number from"},
        {R"({"boards": [{"data": {"rateMBps": "200"}}]})", "boards[0].data.rateMBps: must be a number from"},
        // A key given twice, named by its path however deep it lies.
        {R"({"driver": {}, "boards": [], "driver": {"present": false}})", "driver: is given twice"},
        {R"({"boards": [{"data": {"rateMBps": 1, "rateMBps": 2}}]})", "boards[0].data.rateMBps: is given twice"},
        {R"({"boards": [{}, {"data": {"errorHalves": [1, [2]], "seed": 1}, "bus": 1, "bus": 1}]})",
         "boards[1].bus: is given twice"},
        {R"({"boards": [{"bars": [{"index": 0, "address": 0, "size": 65536},
                                  {"index": 1, "index": 2, "address": 0, "size": 65536}]}]})",
         "boards[0].bars[1].index: is given twice"},
        {R"({"faults": [{"command": "CreateFileA", "error": 5, "error": 6}]})", "faults[0].error: is given twice"},
        {R"({"boards": [{"data": {"pattern": "zeros"}}]})", "boards[0].data.pattern"},
        {R"({"boards": [{"data": {"sampleBits": 8}}]})", "boards[0].data.sampleBits: belongs to \"pattern\": \"tone\""},
        {R"({"boards": [{"data": {"pattern": "tone", "sampleBits": 12}}]})",
         "boards[0].data.sampleBits: must be 8, 10"},
        {R"({"boards": [{"data": {"pattern": "tone", "sampleBits": 32}}]})",
         "boards[0].data.sampleBits: must be 8, 10"},
        {R"({"boards": [{"data": {"pattern": "tone", "frequency": 0.75}}]})", "boards[0].data.frequency: must be"},
        {R"({"boards": [{"data": {"pattern": "tone", "frequency": "0.1"}}]})", "boards[0].data.frequency: must be"},
        {R"({"boards": [{"data": {"pattern": "tone", "amplitude": 0}}]})", "boards[0].data.amplitude: must be"},
        {R"({"boards": [{"data": {"pattern": "tone", "amplitude": 1.5}}]})", "boards[0].data.amplitude: must be"},
        {R"({"boards": [{"data": {"errorHalves": [1, -2]}}]})", "boards[0].data.errorHalves[1]: must not be negative"},
        {R"({"boards": [{"data": {"halfBytes": 0}}]})", "halfBytes must be above 0"},
        {R"({"boards": [{"data": {"maxLagMs": 0}}]})", "boards[0].data.maxLagMs must be above 0"},
        {R"({"boards": [{"data": {"maxLagMs": 3600001}}]})", "boards[0].data.maxLagMs: is larger than 3600000"},
        {R"({"faults": [{"error": 5}]})", "faults[0].command: must name a call"},
        {R"({"faults": [{"command": "VemoReadConfigs", "error": 5}]})", "faults[0].command: names no call"},
        {R"({"faults": [{"command": "CreateFileA"}]})", "faults[0].error: must give the Windows error code"},
        {R"({"faults": [{"command": "CreateFileA", "error": 0}]})", "faults[0].error: must not be 0"},
        {R"({"faults": [{"command": "CreateFileA", "error": 5, "when": 0}]})", "faults[0].when"},
        {R"({"faults": [{"command": "CreateFileA", "error": 5, "when": "twice"}]})", "faults[0].when"},
    };
    for (Case const& c : cases) {
        // A fresh default world for each case, so the output holds something known before the
        // parse and one case cannot affect the next.
        WorldConfig world = DefaultWorld();
        std::string error;
        EXPECT_FALSE(ParseWorld(c.json, std::string(), &world, &error)) << c.json;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.json << "\n  gave: " << error;
        // The default world has one board, so an output that was cleared or given a second board
        // shows up as a different count.
        EXPECT_EQ(world.boards.size(), 1u) << "the output was changed";
    }
}

// Both ends of the rate range are inclusive: 0.001 and 100000 pass here, while the error table
// refuses 0.00099 and 100000.5. The keys "bus", "data", "rateMBps" and "seed" occur once in each
// board, so the check for repeated keys has to work per object and not over the whole text. The
// buses differ because two boards may not share a device path.
TEST(WorldJson, TheRangesEdgesAndOneKeyInManyObjectsAreTaken) {
    WorldConfig world = Parse(R"({"boards": [{"bus": 1, "data": {"rateMBps": 0.001, "seed": 1}},
                                             {"bus": 2, "data": {"rateMBps": 100000, "seed": 1}}]})");
    ASSERT_EQ(world.boards.size(), 2u);
    EXPECT_EQ(world.boards[0].data.rateMBps, 0.001);
    EXPECT_EQ(world.boards[1].data.rateMBps, 100000.0);
}

TEST(WorldJson, DeeplyNestedTextIsRefusedWithoutExhaustingTheStack) {
    // Deep enough that a parser or a destructor using a stack frame per level would be likely to
    // run out of stack.
    std::size_t const depth = 100000;
    // Balanced brackets are valid JSON, so this text gets past the syntax and fails only because
    // its root is a list.
    std::string closed = std::string(depth, '[') + std::string(depth, ']');
    // Invalid from the second character on, since a key or a closing brace has to follow an
    // opening one.
    std::string open = std::string(depth, '{');
    // Also valid JSON: the tail closes the board, the list and the world. The deep part sits under
    // "data", so the error has to name that path.
    std::string nestedBoard = R"({"boards": [{"data": )" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
    struct Case {
        // A reference, so the three strings above must outlive the loop over the cases.
        std::string const& json;
        char const* message;
    };
    for (Case const& c : {Case{closed, "world: must be an object"}, Case{open, "not valid JSON"},
                          Case{nestedBoard, "boards[0].data: must be an object"}}) {
        WorldConfig world = DefaultWorld();
        std::string error;
        EXPECT_FALSE(ParseWorld(c.json, std::string(), &world, &error));
        // Only the start of the error is printed, which keeps a failure readable should the
        // message quote the long input.
        EXPECT_NE(error.find(c.message), std::string::npos) << error.substr(0, 200);
        EXPECT_EQ(world.boards.size(), 1u);
    }
}

// A description cut short anywhere, or with any one byte replaced, gives
// either a world or an error naming what is wrong, and on an error the
// output is left as it was.
TEST(WorldJson, EveryCutAndEveryBrokenByteOfTheExampleGivesAWorldOrAnError) {
    // The directory is passed as the base for relative paths, so that the dump named in the
    // example is found. Without it the parses would stop at the missing dump and never reach what
    // comes after it.
    std::string const dir = std::string(VEMO_TEST_DATA) + "/sim/";
    // Binary mode keeps the bytes as they are on disk, so the positions reported below match the
    // file on Windows too.
    std::ifstream file(dir + "example-world.json", std::ios::binary);
    std::string const whole((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that cannot be read gives an empty string, and both loops below would then pass
    // without checking anything.
    ASSERT_GT(whole.size(), 100u);
    // Takes either outcome, since a changed digit may still give a valid world. What fails the
    // test is an error without text, a changed output, or a crash or exception on the way.
    auto check = [&](std::string const& text, std::string const& what) {
        WorldConfig world = DefaultWorld();
        std::string error;
        if (ParseWorld(text, dir, &world, &error)) return;
        EXPECT_FALSE(error.empty()) << what;
        EXPECT_EQ(world.boards.size(), 1u) << what;
    };
    // Runs from the empty text up to the text without its last byte; the whole text is not among
    // the cuts.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) check(whole.substr(0, cut), "cut at " + std::to_string(cut));
    // Puts six characters in turn at each position: a zero byte, a digit, a quote, a closing
    // brace, a minus sign, and 0xFF, which cannot occur in valid UTF-8.
    for (std::size_t at = 0; at < whole.size(); ++at)
        for (char c : {'\0', '9', '"', '}', '-', '\xff'}) {
            std::string text = whole;
            text[at] = c;
            // to_string takes the character as an integer, so '9' is reported as 57, and 0xFF as
            // -1 where char is signed.
            check(text, "byte " + std::to_string(at) + " replaced by " + std::to_string(c));
        }
}

// A replayed dump already fixes these properties, so giving them as well is a conflict. The value
// 1 has the wrong type for "bars" and "link", and x.lspci is not provided, yet the conflict must
// be what is reported. It therefore has to be found before the values are checked or the dump is
// read.
TEST(WorldJson, ReplayedConfigSpaceTakesNoSynthesisedShapeKeys) {
    for (char const* key :
         {"bars", "link", "headerType", "multiFunction", "maxPayloadSupported", "maxPayloadNegotiated"}) {
        std::string json = std::string(R"({"boards": [{"configSpace": "x.lspci", ")") + key + R"(": 1}]})";
        WorldConfig world;
        std::string error;
        EXPECT_FALSE(ParseWorld(json, std::string(), &world, &error)) << key;
        EXPECT_NE(error.find("comes from the replayed configSpace"), std::string::npos) << key << ": " << error;
    }
}

// Groups the tests that replace the current world; the inherited TearDown drops it after each one.
class WorldSetting : public SimTest {};

TEST_F(WorldSetting, AWorldThatDoesNotHoldTogetherLeavesTheCurrentOne) {
    // An ASSERT inside Use only returns from Use. This wrapper makes such a failure end the test
    // as well, so that nothing below runs on the wrong world.
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    WorldConfig bad = DefaultWorld();
    // 0x1000 is 4096 bytes, a power of two but below the 16 KiB that BAR 0 needs.
    bad.boards[0].bars[0].size = 0x1000;
    std::string error;
    EXPECT_FALSE(SetWorld(bad, &error));
    EXPECT_NE(error.find("16 KiB"), std::string::npos) << error;
    // One path means the default world is still in place after the refusal.
    EXPECT_EQ(DevicePaths().size(), 1u);
    // The counterpart to the refusal: a valid world does replace the current one, and the path
    // count goes from 1 to 2.
    ScopedWorld scoped(R"({"boards": [{"bus": 1}, {"bus": 2}]})");
    ASSERT_TRUE(scoped.ok()) << scoped.error();
    EXPECT_EQ(DevicePaths().size(), 2u);
}

TEST_F(WorldSetting, AWorldGivenInProcessIsHeldToTheSameRate) {
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    // Three rates lie below the minimum of 0.001 and 1e6 lies above the maximum of 100000. All
    // four must give the same message as the JSON route.
    for (double rate : {0.0, 4e-13, 1e-5, 1e6}) {
        WorldConfig bad = DefaultWorld();
        bad.boards[0].data.rateMBps = rate;
        std::string error;
        EXPECT_FALSE(SetWorld(bad, &error)) << rate;
        EXPECT_NE(error.find("boards[0].data.rateMBps: must be a number from 0.001"), std::string::npos) << error;
        EXPECT_EQ(DevicePaths().size(), 1u);
    }
}

// A world built in code meets every rule a JSON one does, and is told so in
// the same words.
TEST_F(WorldSetting, AWorldGivenInProcessIsHeldToEveryRuleInTheWordsOfTheJsonOne) {
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    struct Case {
        char const* message;  // empty: the world is taken
        // A plain function pointer is enough, because lambdas without captures convert to it. Each
        // one changes a fresh default world.
        void (*change)(WorldConfig&);
    };
    // The refused changes come first. The accepted ones at the end include the limits themselves:
    // 15 channels and a lag of 3600000 ms pass, while 16 and 3600001 are refused.
    Case const cases[] = {
        {"driver.dmaMemoryShift: is larger than 31", [](WorldConfig& w) { w.driver.dmaMemoryShift = 32; }},
        {"boards[0].dmaChannels: is larger than 15", [](WorldConfig& w) { w.boards[0].dmaChannels = 16; }},
        {"boards[0].data.halfBytes must be above 0", [](WorldConfig& w) { w.boards[0].data.halfBytes = 0; }},
        {"boards[0].data.maxLagMs must be above 0", [](WorldConfig& w) { w.boards[0].data.maxLagMs = 0; }},
        {"boards[0].data.maxLagMs: is larger than 3600000",
         [](WorldConfig& w) { w.boards[0].data.maxLagMs = 3600001; }},
        {"boards[0].data.sampleBits: must be 8, 10 or 16",
         [](WorldConfig& w) {
             // The pattern has to be set too, since sampleBits is checked only for a tone. The
             // same 12 under the default pattern is accepted further down.
             w.boards[0].data.pattern = DataPattern::Tone;
             w.boards[0].data.sampleBits = 12;
         }},
        {"boards[0].data.frequency: must be a number of cycles per sample from -0.5 to 0.5",
         [](WorldConfig& w) {
             w.boards[0].data.pattern = DataPattern::Tone;
             // JSON has no way to write NaN, so it can only come in through code. Every ordered
             // comparison with NaN is false, so a check that merely looks for values below -0.5 or
             // above 0.5 would let it through.
             w.boards[0].data.frequency = std::nan("");
         }},
        {"boards[0].data.amplitude: must be a number above 0 and at most 1",
         [](WorldConfig& w) {
             w.boards[0].data.pattern = DataPattern::Tone;
             // Zero is outside the range, whose lower end is exclusive, while 1 itself is allowed.
             w.boards[0].data.amplitude = 0;
         }},
        {"faults[0].error: must not be 0: a failure carries an error code",
         [](WorldConfig& w) {
             // The default world may hold no fault to change, so one is added first and its error
             // is then set to 0 explicitly.
             w.faults.emplace_back();
             w.faults[0].error = 0;
         }},
        // The tone's keys bind the tone alone.
        {"", [](WorldConfig& w) { w.boards[0].data.sampleBits = 12; }},
        {"", [](WorldConfig& w) { w.boards[0].dmaChannels = 15; }},
        {"", [](WorldConfig& w) { w.boards[0].data.maxLagMs = 3600000; }},
    };
    for (Case const& c : cases) {
        WorldConfig world = DefaultWorld();
        c.change(world);
        std::string error;
        if (*c.message == 0) {
            EXPECT_TRUE(SetWorld(world, &error)) << error;
            continue;
        }
        EXPECT_FALSE(SetWorld(world, &error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.message << "\n  gave: " << error;
        // Holds whichever case ran before, because the default world and the accepted variants of
        // it all have one board.
        EXPECT_EQ(DevicePaths().size(), 1u) << c.message;
    }
    WorldConfig world = DefaultWorld();
    // Only the pattern changes, so the default sample size, frequency and amplitude must already
    // satisfy the tone's rules. A description can then ask for a tone without giving any other
    // key.
    world.boards[0].data.pattern = DataPattern::Tone;
    std::string error;
    EXPECT_TRUE(SetWorld(world, &error)) << "the default tone: " << error;
}

TEST_F(WorldSetting, TheDocumentedExampleLoadsWithItsDumpBesideIt) {
    WorldConfig world;
    std::string error;
    ASSERT_TRUE(LoadWorldFile(std::string(VEMO_TEST_DATA) + "/sim/example-world.json", &world, &error)) << error;
    EXPECT_EQ(world.driver.minor, 9u);
    ASSERT_EQ(world.boards.size(), 3u);
    // The bus in a dump is hexadecimal: 81 is 8 * 16 + 1 = 129, which is the bus that the location
    // text of board 0 shows below.
    EXPECT_NE(world.boards[0].configSpaceText.find("81:00.0"), std::string::npos) << "the relative dump was read";
    EXPECT_EQ(world.boards[1].configFlags, 1u);
    EXPECT_EQ(world.boards[2].data.errorHalves, (std::vector<std::uint64_t>{4, 9}));
    ASSERT_EQ(world.faults.size(), 1u);
    EXPECT_EQ(world.faults[0].nth, 2u);
    // Loading only fills the struct. The device calls below see these boards only once the world
    // is set.
    ASSERT_TRUE(SetWorld(world, &error)) << error;
    // The second board has configFlags 1, that is, it is disabled, and it is still listed among
    // the three paths.
    EXPECT_EQ(DevicePaths().size(), 3u);
    EXPECT_EQ(Location(0), "PCI bus 129, device 0, function 0");
    EXPECT_EQ(Location(2), "PCI bus 5, device 0, function 1");
}

// A refused description must not touch open handles either. Only a complete and valid world may
// replace the current one.
TEST_F(WorldSetting, AMalformedDescriptionLeavesTheCurrentWorldAndItsHandles) {
    ASSERT_NO_FATAL_FAILURE(UseJson(R"({"boards": [{"bus": 1}, {"bus": 2}]})"));
    platform::Handle h = OpenBoard();
    ASSERT_NE(h, platform::kInvalidHandle);
    // Three ways to fail: broken syntax, a fault of the wrong type after a valid board list, and
    // an unknown mode. The second would expose a loader that installed the boards before it had
    // read the faults.
    for (char const* json : {"{\"boards\": [{}", R"({"boards": [{"bus": 1}], "faults": [{"command": 3}]})",
                             R"({"boards": [{"data": {"mode": "fast"}}]})"}) {
        std::string error;
        EXPECT_FALSE(SetWorldJson(json, &error)) << json;
        EXPECT_FALSE(error.empty()) << json;
        EXPECT_EQ(DevicePaths().size(), 2u) << json;
        proto::DriverVersionReply reply{};
        // Sends a command on the handle opened before the failed attempts. A path count alone
        // would not show that the handle had been lost.
        EXPECT_EQ(Command(h, proto::kVemoGetDriverVersion, reply, reply), 0u) << json;
    }
    EXPECT_TRUE(Dev().CloseHandle(h));
}

TEST_F(WorldSetting, HandlesOfAnEarlierWorldAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    platform::Handle h = OpenBoard();
    ASSERT_NE(h, platform::kInvalidHandle);
    // Sets a world with the same content again. Even an equal world is a new one, and the handle
    // from the first must not work in it.
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    proto::DriverVersionReply reply{};
    EXPECT_EQ(Command(h, proto::kVemoGetDriverVersion, reply, reply), platform::kErrorInvalidHandle);
    // Closing is refused as well, so a stale handle cannot close something that belongs to the new
    // world.
    EXPECT_FALSE(Dev().CloseHandle(h));
}

// ---- VEMO_SIM_CONFIG ----------------------------------------------------------------

void SetEnvironment(char const* name, std::string const& value) {
#ifdef _WIN32
    // _putenv_s removes the variable when the value is empty, so an empty value means "unset" here
    // as in the other branch.
    _putenv_s(name, value.c_str());
#else
    // setenv with an empty value would leave the variable defined but empty, so removing it takes
    // a call of its own.
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

// Gives each test its own names for a world file and a dump in the temporary directory, and
// removes both files and the variable afterwards.
class ConfigFileTest : public SimTest {
protected:
    void SetUp() override {
        char temp[260];
        ASSERT_GT(platform::GetTempPathA(sizeof temp, temp), 0u);
        dir_ = temp;
        // The process id keeps test processes that run side by side from overwriting each other's
        // files. The name is appended directly, so dir_ has to end with a separator.
        dump_ = dir_ + "vemo-sim-test-" + std::to_string(platform::GetCurrentProcessId()) + ".lspci";
        file_ = dir_ + "vemo-sim-test-" + std::to_string(platform::GetCurrentProcessId()) + ".json";
    }
    // The variable is cleared before the world is reset, so a later device call cannot try to load
    // the file deleted here. The results of remove are ignored because some tests write neither
    // file.
    void TearDown() override {
        SetEnvironment("VEMO_SIM_CONFIG", "");
        std::remove(file_.c_str());
        std::remove(dump_.c_str());
        SimTest::TearDown();
    }
    void Write(std::string const& path, std::string const& text) {
        // Binary mode writes exactly the bytes given, which the size limit test depends on. The
        // stream closes when the method returns, so the file is complete before anything loads it.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // The directory, then the full paths of the dump and the world file inside it.
    std::string dir_, dump_, file_;
};

TEST_F(ConfigFileTest, TheFirstDeviceCallLoadsTheFileAndItsRelativeDump) {
    Write(dump_,
          "07:00.0 x\n00: 56 15 00 11 06 04 10 00 01 00 80 11 10 00 00 00\n"
          "10: 00 00 e0 f7 00 00 00 00 00 00 00 00 00 00 00 00\n");
    // Only the bare file name goes into the JSON, so it must be resolved against the directory of
    // the world file. It also avoids the backslashes of a Windows path, which would need escaping.
    std::string name = dump_.substr(dir_.size());
    Write(file_, R"({"boards": [{"configSpace": ")" + name + R"("}, {"bus": 9}]})");
    SetEnvironment("VEMO_SIM_CONFIG", file_);
    // Has to come after the variable is set. Dropping the current world is what makes the next
    // device call load one again.
    ResetWorld();
    // This is the first device call, so it triggers the load. Bus 7 can only come from the dump,
    // since the JSON gives no bus for that board.
    EXPECT_EQ(Location(0), "PCI bus 7, device 0, function 0");
    EXPECT_EQ(Location(1), "PCI bus 9, device 0, function 0");
}

// A dump and a world file are read only as far as they can sensibly go, so
// a device that never ends (/dev/zero) or a huge file is refused at once.
TEST_F(ConfigFileTest, FilesAreReadOnlyAsFarAsTheyCanHoldAndRefusedBeyond) {
    std::string const dump = "00: 56 15 00 11 06 04 10 00 01 00 80 11 10 00 00 00\n";
    std::string const name = dump_.substr(dir_.size());
    std::string const world = R"({"boards": [{"configSpace": ")" + name + R"("}]})";
    struct Case {
        std::size_t dumpBytes;  // the dump padded with blank lines to this length
        char const* message;    // empty: the world loads
    };
    // The limit is inclusive: 64 << 10 = 65536 bytes load, and 65537 are refused.
    for (Case const& c : {Case{64 << 10, ""}, Case{(64 << 10) + 1, "holds more than 64 KiB"}}) {
        // Fills up with line ends to exactly dumpBytes, so the two cases differ in length only.
        // dumpBytes must not be less than the length of the dump, or the unsigned subtraction
        // would wrap.
        Write(dump_, dump + std::string(c.dumpBytes - dump.size(), '\n'));
        Write(file_, world);
        WorldConfig loaded;
        std::string error;
        bool const ok = LoadWorldFile(file_, &loaded, &error);
        if (*c.message == '\0') {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            // The error gives the full path, although the description holds only the bare name.
            EXPECT_NE(error.find("boards[0].configSpace: " + dump_ + " " + c.message), std::string::npos) << error;
        }
    }
#ifndef _WIN32
    WorldConfig loaded;
    std::string error;
    // The device never reports an end, so this returns only if the reader stops by itself once it
    // is past the limit.
    EXPECT_FALSE(ParseWorld(R"({"boards": [{"configSpace": "/dev/zero"}]})", std::string(), &loaded, &error));
    EXPECT_NE(error.find("boards[0].configSpace: /dev/zero holds more than 64 KiB"), std::string::npos) << error;
    // A world file has a limit of its own, 16 MiB instead of the 64 KiB for a dump.
    EXPECT_FALSE(LoadWorldFile("/dev/zero", &loaded, &error));
    EXPECT_NE(error.find("/dev/zero holds more than 16 MiB, more than a world description takes"), std::string::npos)
        << error;
#endif
}

TEST_F(ConfigFileTest, WithoutTheVariableTheEmbeddedDefaultApplies) {
    // The variable may be set in the environment the tests were started from, so it is cleared
    // here and not just in TearDown.
    SetEnvironment("VEMO_SIM_CONFIG", "");
    ResetWorld();
    EXPECT_EQ(DevicePaths().size(), 1u);
    EXPECT_EQ(Location(0), "PCI bus 3, device 0, function 0");
}

TEST_F(ConfigFileTest, AFileThatDoesNotLoadIsReportedAndGivesNoDriver) {
    // 300 is above the largest bus, 255, so this file is readable but invalid. The second path
    // covers a file that does not exist.
    Write(file_, R"({"boards": [{"bus": 300}]})");
    for (std::string const& path : {file_, dir_ + "no-such-world.json"}) {
        SetEnvironment("VEMO_SIM_CONFIG", path);
        ResetWorld();
        // Capturing starts before the device call, because the load and its message happen during
        // that call and not in ResetWorld.
        testing::internal::CaptureStderr();
        // An empty list shows that a failed load does not fall back to the embedded default, which
        // would list one board.
        EXPECT_TRUE(DevicePaths().empty()) << path;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("VEMO_SIM_CONFIG"), std::string::npos) << said;
        EXPECT_NE(said.find(path), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace sim::test
