// The subcommands' options as a parse leaves them in each one's record, and
// the capture's request read from its record before anything is loaded.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "command/capture_checks.h"
#include "command/commands.h"
#include "exit_status.h"

namespace {

using namespace vemo;

// The program's own command line, as main parses it; `words` are what
// follows the program's name. A refused command line throws CLI::ParseError.
struct Parsed {
    explicit Parsed(std::vector<std::string> words) {
        Add(app, program);
        std::reverse(words.begin(), words.end());  // CLI11 takes them last first
        app.parse(words);
    }
    Parsed(Parsed const&) = delete;

    CLI::App app;
    Program program;
};

std::unique_ptr<Parsed> Parse(std::vector<std::string> const& words) { return std::make_unique<Parsed>(words); }

struct CaptureRow {
    std::vector<std::string> words;
    std::string sizeText, output, raw;
    bool rawGiven;
    int bandwidth;
    double stopAfter;
    bool waitGiven;
    std::string waitText, board;
};

TEST(CaptureCommandLine, FillsTheRecord) {
    std::vector<CaptureRow> const rows = {
        {{"capture", "-s", "4", "-o", "f"}, "4", "f", "", false, 200, -1, false, "", ""},
        // An empty string is still a request of its own, not the options'.
        {{"capture", "--raw", ""}, "", "", "", true, 200, -1, false, "", ""},
        {{"capture", "--raw", "1 2 3 0 1 p"}, "", "", "1 2 3 0 1 p", true, 200, -1, false, "", ""},
        {{"capture", "-b", "155MB", "-s", "1", "-o", "f"}, "1", "f", "", false, 155, -1, false, "", ""},
        {{"capture", "--stop-after", "500ms", "-s", "1", "-o", "f"}, "1", "f", "", false, 200, 0.5, false, "", ""},
        {{"capture", "--stop-after", "0", "-s", "1", "-o", "f"}, "1", "f", "", false, 200, 0, false, "", ""},
        // Without a time the option is still given: the default wait.
        {{"capture", "--wait-for-reader", "-s", "1", "-o", "p"}, "1", "p", "", false, 200, -1, true, "", ""},
        {{"capture", "--wait-for-reader=2s", "-s", "1", "-o", "p"}, "1", "p", "", false, 200, -1, true, "2s", ""},
        {{"capture", "--board", "1", "-s", "1", "-o", "f"}, "1", "f", "", false, 200, -1, false, "", "1"},
    };
    for (CaptureRow const& row : rows) {
        std::unique_ptr<Parsed> const parsed = Parse(row.words);
        CaptureCommand const& c = parsed->program.capture;
        SCOPED_TRACE(::testing::PrintToString(row.words));
        EXPECT_EQ(c.sizeText, row.sizeText);
        EXPECT_EQ(c.output, row.output);
        EXPECT_EQ(c.raw, row.raw);
        EXPECT_EQ(c.rawOption->count() > 0, row.rawGiven);
        EXPECT_EQ(c.bandwidth, row.bandwidth);
        EXPECT_DOUBLE_EQ(c.stopAfter, row.stopAfter);
        EXPECT_EQ(c.waitOption->count() > 0, row.waitGiven);
        EXPECT_EQ(c.waitText, row.waitText);
        EXPECT_EQ(c.board, row.board);
    }
}

TEST(CommandLine, OtherSubcommandsFillTheirRecords) {
    std::unique_ptr<Parsed> parsed = Parse({"disk-check", "d", "--size", "1GiB", "-b", "180", "--rate", "150"});
    EXPECT_EQ(parsed->program.diskCheck.place, "d");
    EXPECT_EQ(parsed->program.diskCheck.sizeText, "1GiB");
    EXPECT_EQ(parsed->program.diskCheck.bandwidth, 180);
    EXPECT_EQ(parsed->program.diskCheck.rate, "150");

    parsed = Parse({"convert", "in", "-m", "2", "--to", "sigmf", "out", "--sample-rate", "1e6", "--hw", "h",
                    "--raw-scale", "-s", "2"});
    EXPECT_EQ(parsed->program.convert.conversion.input, "in");
    EXPECT_EQ(parsed->program.convert.conversion.mode, 2);
    EXPECT_EQ(parsed->program.convert.conversion.output, "out");
    EXPECT_EQ(parsed->program.convert.conversion.hw, "h");
    EXPECT_TRUE(parsed->program.convert.conversion.rawScale);
    EXPECT_DOUBLE_EQ(parsed->program.convert.sampleRate, 1e6);
    EXPECT_EQ(parsed->program.convert.sizeText, "2");

    parsed = Parse({"inspect", "-", "-m", "3", "-s", "2"});
    EXPECT_EQ(parsed->program.inspect.file, "-");
    EXPECT_EQ(parsed->program.inspect.mode, 3);
    EXPECT_EQ(parsed->program.inspect.sizeText, "2");

    parsed = Parse({"verify", "f", "-s", "1"});
    EXPECT_EQ(parsed->program.verify.file, "f");
    EXPECT_EQ(parsed->program.verify.sizeText, "1");
}

TEST(CommandLine, RefusedBeforeAnyCommandRuns) {
    std::vector<std::vector<std::string>> const refused = {
        {"capture", "--raw", "x", "-s", "1"},                 // --raw excludes the options
        {"capture", "--raw", "x", "--unpack"},                // and --unpack
        {"capture", "-s", "1", "--duration", "1s"},           // one length
        {"capture", "--rate", "150", "-s", "1", "-o", "f"},   // --rate is --duration's
        {"capture", "-q", "-v", "-s", "1", "-o", "f"},        // quiet or verbose
        {"capture", "-b", "20", "-s", "1", "-o", "f"},        // below the settings
        {"capture", "-m", "4", "-s", "1", "-o", "f"},         // no such mode
        {"capture", "--stop-after", "1h5", "-s", "1", "-o", "f"},
        {"capture", "--board", "x", "-s", "1", "-o", "f"},
        {"disk-check", "d", "--size", "1x"},
        {"disk-check", "d", "--rate", "fast"},
        {"inspect", "f", "-m", "4"},
        {"inspect", "f"},                                     // the mode is needed
        {"convert", "a", "-m", "1", "--to", "wav", "b"},
        {"convert", "a", "-m", "1", "--to", "sigmf", "b", "--sample-rate", "-1"},
        {"verify"},
        {"status", "extra"},
        {},
    };
    for (std::vector<std::string> const& words : refused)
        EXPECT_THROW(Parse(words), CLI::ParseError) << ::testing::PrintToString(words);
}

struct RequestRow {
    std::vector<std::string> words;  // after "capture"
    int ended;                       // -1: the capture goes on
    std::string args;                // RunStream's string, when it goes on
    int fields;
    std::int32_t size;
};

TEST(CaptureRequestFromItsRecord, GoesOnOrEndsSaying) {
    std::vector<RequestRow> const rows = {
        {{"-s", "4", "-o", "x.bin", "-m", "1", "-H"}, -1, "1 4 200 1 1 x.bin", 6, 4},
        {{"-s", "8MiB", "-o", "x.bin", "-b", "155"}, -1, "0 2 155 0 1 x.bin", 6, 2},
        // 1 s at a board of 150 MB/s, rounded up to whole buffers.
        {{"--duration", "1s", "--rate", "150", "-o", "x.bin"}, -1, "0 36 200 0 1 x.bin", 6, 36},
        {{"--raw", "1 2 3 0 1 y.bin"}, -1, "1 2 3 0 1 y.bin", 6, 2},
        {{"--raw", ""}, -1, "", -1, 0},
        {{"-o", "x.bin"}, kExitUsage, "", 0, 0},            // no length
        {{"-s", "4"}, kExitUsage, "", 0, 0},                // no output
        {{"-s", "3MiB", "-o", "x.bin"}, kExitUsage, "", 0, 0},  // not whole buffers
        {{"-s", "4", "-o", "x.bin", "-m", "1", "--unpack"}, kExitUsage, "", 0, 0},  // a file output
        {{"-s", "4", "-o", "-", "--unpack"}, kExitUsage, "", 0, 0},                 // mode 0 has no samples
        {{"-s", "4", "-o", "x.bin", "--print-args"}, kExitOk, "", 0, 0},
    };
    for (RequestRow const& row : rows) {
        std::vector<std::string> words{"capture"};
        words.insert(words.end(), row.words.begin(), row.words.end());
        SCOPED_TRACE(::testing::PrintToString(words));
        std::unique_ptr<Parsed> const parsed = Parse(words);
        Asked asked;
        Ending const ended = ReadRequest(parsed->program.capture, asked);
        EXPECT_EQ(ended.value_or(-1), row.ended);
        if (ended) continue;
        EXPECT_EQ(asked.args, row.args);
        EXPECT_EQ(asked.scan.fields, row.fields);
        EXPECT_EQ(asked.scan.size, row.size);
        EXPECT_FALSE(asked.toStdout);
    }
}

}  // namespace
