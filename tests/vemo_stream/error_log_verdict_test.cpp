// The library's error-time log as the witness of data errors: a log that
// exists means errors occurred, even when its disk let it be made but not
// written whole.
#include "capture/request.h"
#include "capture/verdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo {
namespace {

// Wholeness is judged by the log's size against its times and halt flag. Each time takes its
// three-decimal text and a line end of one or two bytes, so 1.25 and 12.5 come to 6 + 7 = 13
// bytes, or 7 + 8 = 15. "Err" is whole at 3 bytes, without a line end. A whole line for 1.25 alone
// is 6 or 7 bytes, so 5 and 8 are both refused.
TEST(ErrorLogWhole, OnlyWholeLinesOfTimesOrErr) {
    struct Row {
        char const* what;
        std::vector<double> times;
        bool halted;
        std::uint64_t bytes;
        bool whole;
    };
    Row const rows[] = {
        {"two times", {1.25, 12.5}, false, 13, true},  // "1.250\n12.500\n"
        {"two times, Windows's line ends", {1.25, 12.5}, false, 15, true},
        {"Err", {}, true, 3, true},
        {"empty: the disk full before the first line", {}, false, 0, false},
        {"the last line cut short", {1.25, 2.3}, false, 10, false},  // "1.250\n2.3"
        {"a line without its end", {1.25}, false, 5, false},
        {"more bytes than the times", {1.25}, false, 8, false},
    };
    for (Row const& row : rows) EXPECT_EQ(ErrorLogWhole(row.times, row.halted, row.bytes), row.whole) << row.what;
}

// A --raw capture of 64 buffers with verbose 0: the library prints no count,
// so the log is all there is to tell.
CaptureFacts RawQuietCapture(bool halt) {
    CaptureFacts facts;
    facts.request.size = 64;
    // 130 is a run to its end and 6 one that stopped early, as the two rows without a log below
    // expect.
    facts.run.result = halt ? 6 : 130;
    facts.request.haltOnError = halt;
    facts.output.regular = true;
    // Derived from the result, so it must come after it: the output's size then agrees with the
    // count.
    facts.output.bytes = CountedBytes(facts.run.result);
    return facts;
}

TEST(ErrorLogVerdict, ALogThatExistsWitnessesErrors) {
    struct Row {
        char const* what;
        bool halt;
        bool exists;
        bool written;
        // Only the number of times matters here; the loop fills the log with that many equal ones.
        std::size_t times;
        bool logHalted;
        // Empty means errors of unknown number, which is not the same as 0. An "Err" log counts as
        // 1 though it holds no time.
        std::optional<std::int64_t> errors;
        // Can be true while logHalted is false: the last two rows differ only in whether the log
        // exists, and that alone turns an early end into a halt by error.
        bool halted;
        ExitStatus status;
        char const* says;
    };
    char const* const unknown =
        "data errors occurred (the library's error-time log exists but could not be read whole: the count is "
        "unknown)";
    Row const rows[] = {
        {"no log", false, false, false, 0, false, 0, false, kExitOk, "the capture ran to its end"},
        {"two times", false, true, true, 2, false, 2, false, kExitDataErrors, "2 data errors occurred"},
        {"Err", true, true, true, 0, true, 1, true, kExitDataErrors, "1 data error occurred; the first ended"},
        {"made, not written whole", false, true, false, 0, false, std::nullopt, false, kExitDataErrors, unknown},
        {"made, not written whole, halting", true, true, false, 0, false, std::nullopt, true, kExitDataErrors,
         "; the first ended the capture"},
        // Without a log a halting request that ended early is no more than early.
        {"no log, halting, ended early", true, false, false, 0, false, 0, false, kExitEndedEarly,
         "the capture ended early"},
    };
    for (Row const& row : rows) {
        CaptureFacts facts = RawQuietCapture(row.halt);
        facts.log.exists = row.exists;
        facts.log.whole = row.written;
        facts.log.times.assign(row.times, 1.0);
        facts.log.halted = row.logHalted;
        if (!row.halt && !row.exists) facts.run.result = 130;
        EXPECT_EQ(DataErrors(facts), row.errors) << row.what;
        EXPECT_EQ(HaltedByError(facts), row.halted) << row.what;
        Verdict const verdict = Judge(facts, "out.bin");
        EXPECT_EQ(verdict.status, row.status) << row.what << ": " << verdict.text;
        EXPECT_NE(verdict.text.find(row.says), std::string::npos) << row.what << ": " << verdict.text;
    }
}

TEST(ErrorLogVerdict, TheLibrarysCountStandsBesideALogNotWhole) {
    CaptureFacts facts = RawQuietCapture(false);
    // The report's count is used although the log holds no times, and the verdict must still
    // mention the unreadable log beside it.
    facts.report.errorCount = 3;
    facts.log.exists = true;
    Verdict const verdict = Judge(facts, "out.bin");
    EXPECT_EQ(DataErrors(facts), 3);
    EXPECT_EQ(verdict.status, kExitDataErrors);
    EXPECT_NE(verdict.text.find("3 data errors occurred; the library's error-time log exists but could not be read "
                                "whole"),
              std::string::npos)
        << verdict.text;
}

}  // namespace
}  // namespace vemo
