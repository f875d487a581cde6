// The report reader against the library's own output, recorded from the
// stand-in for each scenario (tests/data/transcripts/<scenario>.txt, made by
// scripts/record-transcripts.py), with the report expected of it beside it
// (<scenario>.json); and against the lines the library never prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/report_words.h"
#include "library/report_reader.h"
#include "library/text_passing.h"

namespace vemo {
namespace {

using nlohmann::json;

struct Transcript {
    std::string name;
    std::string text;
    json expected;
};

std::string ReadFile(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Transcript> Transcripts() {
    std::vector<Transcript> all;
    std::filesystem::path const folder = std::filesystem::path(VEMO_TEST_DATA) / "transcripts";
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        std::filesystem::path text = entry.path();
        text.replace_extension(".txt");
        all.push_back({entry.path().stem().string(), ReadFile(text), json::parse(ReadFile(entry.path()))});
    }
    std::sort(all.begin(), all.end(), [](Transcript const& a, Transcript const& b) { return a.name < b.name; });
    return all;
}

template <typename T>
json Optional(std::optional<T> const& value) {
    return value ? json(*value) : json(nullptr);
}

json AsJson(LibraryReport const& r) {
    json failure = nullptr;
    if (r.writeFailure)
        failure = {{"bytesLost", r.writeFailure->bytesLost},
                   {"path", r.writeFailure->path},
                   {"reason", r.writeFailure->reason},
                   {"endByte", Optional(r.writeFailure->endByte)},
                   {"wholeHalves", Optional(r.writeFailure->wholeHalves)}};
    return {{"errorCount", Optional(r.errorCount)},
            {"errorPercent", r.errorPercent},
            {"halted", r.halted},
            {"errorLogFailed", r.errorLogFailed},
            {"writeFailure", failure},
            {"dmaStartFailed", r.dmaStartFailed},
            {"setUpFailure", r.setUpFailure},
            {"transferSeconds", Optional(r.transferSeconds)},
            {"rateMiBps", Optional(r.rateMiBps)},
            {"boardCount", Optional(r.boardCount)},
            {"boardLocations", r.boardLocations},
            {"prompted", r.prompted},
            {"boardReported", r.boardReported}};
}

// The text through LibraryText in pieces of `piece` bytes.
std::vector<PassedText> PassInPieces(LibraryText& text, std::string_view bytes, std::size_t piece) {
    std::vector<PassedText> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        for (PassedText& passed : text.Take(bytes.substr(at, piece))) out.push_back(std::move(passed));
    for (PassedText& passed : text.Finish()) out.push_back(std::move(passed));
    return out;
}

std::string Joined(std::vector<PassedText> const& pieces) {
    std::string all;
    for (PassedText const& piece : pieces) all += piece.bytes;
    return all;
}

// Every scenario the recorder knows has its transcript; a missing fixture
// would otherwise pass unseen.
TEST(ReportReaderTranscripts, EveryScenarioIsRecorded) {
    std::set<std::string> names;
    for (Transcript const& t : Transcripts()) {
        names.insert(t.name);
        EXPECT_FALSE(t.text.empty() && t.name != "verbose-0") << t.name << ": empty transcript";
    }
    for (char const* name : {"clean-capture", "data-errors", "halt", "no-driver", "no-board", "bad-board-index",
                             "open-failed", "ring-failed", "write-buffer-failed", "dma-program-failed",
                             "writer-failed", "path-too-long", "write-failure", "board-prompt", "verbose-0",
                             "pty-drain"})
        EXPECT_TRUE(names.count(name)) << name;
}

// The report of each whole transcript, and the same however the pipe's
// reads cut it: byte by byte, in odd pieces, through the passing.
TEST(ReportReaderTranscripts, EachReadsAsExpectedInAnyPieces) {
    for (Transcript const& t : Transcripts()) {
        SCOPED_TRACE(t.name);
        std::string const path = t.expected.at("knownPath");
        json const& expected = t.expected.at("report");
        EXPECT_EQ(AsJson(ReadLibraryReport(t.text, path)).dump(2), expected.dump(2));
        for (std::size_t piece : {1, 7, 4096}) {
            SCOPED_TRACE(piece);
            LibraryText text(false, path);
            std::string const passed = Joined(PassInPieces(text, t.text, piece));
            EXPECT_EQ(passed, t.text) << "not quiet, every byte passes unchanged";
            EXPECT_EQ(AsJson(text.Report()).dump(2), expected.dump(2));
        }
    }
}

// Quiet, the report stays held back but every failure, the prompt and
// whatever verbose 0 prints pass, whole.
TEST(ReportReaderTranscripts, QuietPassesTheFailuresAndNoReport) {
    for (Transcript const& t : Transcripts()) {
        SCOPED_TRACE(t.name);
        std::string const path = t.expected.at("knownPath");
        LibraryText text(true, path);
        std::vector<PassedText> const passed = PassInPieces(text, t.text, 5);
        std::string const shown = Joined(passed);
        for (PassedText const& piece : passed) {
            std::string const plain = PlainLine(piece.bytes);
            EXPECT_FALSE(plain.empty()) << "a blank line is the report's";
            EXPECT_TRUE(plain.find(engine::words::kTransferTime) == std::string::npos &&
                        plain.find(engine::words::kBoardList) == std::string::npos &&
                        plain.find(engine::words::kWidthNegotiatedLabel) == std::string::npos)
                << plain;
        }
        LibraryReport const& report = text.Report();
        if (!report.setUpFailure.empty()) {
            EXPECT_NE(shown.find(report.setUpFailure), std::string::npos) << shown;
        }
        if (report.writeFailure) {
            EXPECT_NE(shown.find("Failed to write "), std::string::npos) << shown;
        }
        if (report.prompted) {
            EXPECT_NE(shown.find("Select Board(0-1): "), std::string::npos) << shown;
        }
    }
}

// --board's answer is shown after the prompt, once, where a terminal would
// have echoed it.
TEST(ReportReaderTranscripts, ThePromptsAnswerFollowsIt) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        for (Transcript const& t : Transcripts()) {
            if (t.name != "board-prompt") continue;
            LibraryText text(quiet, t.expected.at("knownPath"));
            text.EchoPromptAnswer("1");
            std::string const shown = Joined(PassInPieces(text, t.text, 3));
            std::string_view const echoed = "Select Board(0-1): 1\n";
            std::size_t const at = shown.find(echoed);
            EXPECT_NE(at, std::string::npos) << shown;
            EXPECT_EQ(shown.find("): 1\n", at + echoed.size()), std::string::npos) << shown;
        }
    }
}

// Lines the library never prints, or prints with other meanings, are not
// read as set-up failures.
TEST(ReportReaderLines, OnlyASetUpFailureIsReadAsOne) {
    struct Case {
        char const* line;
        char const* failure;  // the setUpFailure expected, "" for none
    };
    Case const cases[] = {
        {"Failed to program DMA engine.\n", "Failed to program DMA engine."},
        {"(Cmd=7, OBA=0x7f00, OBS=16, BR=0)=1450 (Cmd=8, OBA=(nil), OBS=0, BR=0)=6 Failed to allocate write buffer.\n",
         "(Cmd=7, OBA=0x7f00, OBS=16, BR=0)=1450 (Cmd=8, OBA=(nil), OBS=0, BR=0)=6 Failed to allocate write buffer."},
        {"\nCould not open file. (/a (b): c)\n", "Could not open file. (/a (b): c)"},
        {"1.000 MB written to /x/Failed to program DMA engine./y.\n", ""},
        {"Could not open file. and more\n", ""},
        {"Failed to program DMA engine. Or not.\n", ""},
        {"(Cmd=7 Failed to program DMA engine.\n", ""},
        {"say VEMO PCIe Board not found.\n", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ReadLibraryReport(c.line, "/x").setUpFailure, c.failure);
    }
}

// Figures out of the range the library prints them in are not taken, nor
// cut to one that fits.
TEST(ReportReaderLines, FiguresOutOfRangeAreNotTaken) {
    struct Case {
        char const* line;
        std::optional<std::int64_t> errors;
        std::optional<unsigned> boards;
    };
    Case const cases[] = {
        {"2147483647 (1.00%) errors detected in data stream.", 2147483647, std::nullopt},
        {"-2147483648 (1.00%) errors detected in data stream.", -2147483648LL, std::nullopt},
        {"2147483648 (1.00%) errors detected in data stream.", std::nullopt, std::nullopt},
        {"-99999999999999999999 (1.00%) errors detected in data stream.", std::nullopt, std::nullopt},
        {"Number of VEMO boards   : 4294967295 ", std::nullopt, 4294967295u},
        {"Number of VEMO boards   : 4294967296 [0]->03:00.0 ", std::nullopt, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        LibraryReport const report = ReadLibraryReport(c.line, "/x");
        EXPECT_EQ(report.errorCount, c.errors);
        EXPECT_EQ(report.boardCount, c.boards);
    }
}

// A run of text with no line end is held only up to the longest line and
// then read as one, and every byte of it still passes, in order.
TEST(ReportReaderLines, AnEndlessLineIsHeldBoundedAndPassedWhole) {
    std::string const endless(3 * kLongestLibraryLine + 11, 'x');
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        LibraryText text(quiet, "/x");
        std::string shown;
        for (std::size_t at = 0; at < endless.size(); at += 1000) {
            shown += Joined(text.Take(std::string_view(endless).substr(at, 1000)));
        }
        shown += Joined(text.Finish());
        EXPECT_EQ(shown, endless);
    }
    ReportReader reader("/x");
    std::size_t longest = 0;
    for (char c : endless) {
        reader.Take(std::string_view(&c, 1), [](std::string_view, LineReading const&) {});
        longest = std::max(longest, reader.Pending().size());
    }
    EXPECT_LT(longest, kLongestLibraryLine);
}

}  // namespace
}  // namespace vemo
