// The verdict as a function of the capture's facts alone: each way a
// capture ends or loses data (the host tests' paths among them) as a row of
// facts, with the status it must give, the words its line must and must not
// hold, and what the stats line says of it.
#include "capture/stats_line.h"
#include "capture/verdict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vemo {
namespace {

// A capture of `size` buffers that RunStream counted `result` halves of,
// into a plain file that holds every half counted; nothing else happened.
CaptureFacts FileCapture(std::int32_t size, int result) {
    // Facts not set here keep their defaults, so a row states only what differs from an uneventful
    // capture.
    CaptureFacts facts;
    facts.request.size = size;
    facts.run.result = result;
    facts.output.kind = OutputKind::File;
    facts.output.regular = true;
    // The result runs two ahead of the halves held: a size of 4 ends at 2 x 4 + 2 = 10, and the
    // file then has 8 halves of 2 MiB, 16 MiB. A row that wants a short or overlong file changes
    // this value afterwards.
    facts.output.bytes = CountedBytes(result);
    return facts;
}

// That capture ended by what the signal watch names.
CaptureFacts StoppedCapture(std::int32_t size, int result, char const* by) {
    CaptureFacts facts = FileCapture(size, result);
    // Only the name of the signal is added. Whether it ended the capture or came too late follows
    // from size and result: 20 of 130 halves was stopped, 10 of 10 was not.
    facts.signals.stoppedBy = by;
    return facts;
}

CaptureFacts OutputOf(OutputKind kind, std::int32_t size, int result) {
    CaptureFacts facts = FileCapture(size, result);
    facts.output.kind = kind;
    // A pipe, a device or standard output has no file size to hold against the count, so the bytes
    // set by FileCapture are taken back.
    facts.output.regular = false;
    facts.output.bytes = 0;
    // For standard output the amount passed on is known from the relay, so that is where the count
    // goes.
    if (kind == OutputKind::Stdout) facts.relay.bytes = CountedBytes(result);
    return facts;
}

// Builds the library's failure line for one lost half. Without an end byte the line does not say
// how much was written, and wholeHalves stays as it was.
WriteFailureLine FailureLine(std::string reason, std::optional<std::uint64_t> endByte) {
    WriteFailureLine line;
    line.bytesLost = kHalfBytes;
    line.path = "out.bin";
    line.reason = std::move(reason);
    line.endByte = endByte;
    // Integer division: an end at 1 MiB, inside the first half, gives 0 whole halves although
    // 1048576 bytes are there.
    if (endByte) line.wholeHalves = *endByte / kHalfBytes;
    return line;
}

// The library's log of a capture with errors, read whole.
void LogOf(CaptureFacts& facts, std::vector<double> times, bool halted) {
    // Existing and being read whole are separate facts. A row for a log that could not be read
    // whole sets the first one itself and does not call this.
    facts.log.exists = true;
    facts.log.whole = true;
    facts.log.halted = halted;
    facts.log.times = std::move(times);
}

// The library's "Failed to program DMA engine." with `locations` listed,
// while another process holds the channels of `held`.
CaptureFacts BusyCapture(std::vector<std::string> locations, std::vector<unsigned> held) {
    CaptureFacts facts = FileCapture(1, 0);
    facts.report.setUpFailure = "Failed to program DMA engine.";
    // The count has to be taken before the next line moves the vector away, or it could be that of
    // an emptied vector.
    facts.report.boardCount = static_cast<unsigned>(locations.size());
    facts.report.boardLocations = std::move(locations);
    facts.machine.heldChannels = std::move(held);
    return facts;
}

// The facts come from a function so that both tests that walk the rows build their own fresh
// record. Empty lists of words check nothing, and halted is false unless a row says otherwise.
struct Row {
    char const* what;
    std::function<CaptureFacts()> facts;
    ExitStatus status;
    std::vector<char const*> says{};     // in the line or one of its notes
    std::vector<char const*> notSaid{};  // in none of them
    bool halted = false;               // the stats line's "halted"
};

// Puts the line and its notes into one text, so a row need not know which of them holds its words.
// The newline between them keeps a phrase from matching across two of them.
std::string Said(Verdict const& verdict) {
    std::string all = verdict.text;
    for (std::string const& note : verdict.notes) all += "\n" + note;
    return all;
}

// Shared by the row that must show this hint and by those that must not, so that a change of
// wording cannot leave the negative checks passing for nothing.
constexpr char kStandInLoad[] = "on the stand-in a busy machine may be the cause";

std::vector<Row> const& Rows() {
    // Built on the first call and kept, since both tests walk the same table by reference.
    static std::vector<Row> const rows = {
        // Runs that lose nothing.
        {"ran to its end", [] { return FileCapture(4, 10); }, kExitOk,
         {"the capture ran to its end: RunStream returned 10; out.bin holds 16.0 MiB"}, {"stopped by"}},
        {"size 0: the board report alone", [] { return FileCapture(0, 0); }, kExitOk,
         {"RunStream returned 0: board report only, no capture asked"}},
        {"a pipe read to its end", [] { return OutputOf(OutputKind::Pipe, 2, 6); }, kExitOk,
         {"the capture ran to its end"}},
        {"--stop-after", [] { return FileCapture(64, 20); }, kExitEndedEarly,
         {"the capture ended early: RunStream returned 20 of 130 halves; out.bin holds 36.0 MiB"}, {"stopped by"}},

        // What ended the capture early, as the signal watch tells it.
        {"SIGTERM in the transfer",
         [] { return StoppedCapture(64, 20, "SIGTERM"); },
         kExitEndedEarly, {"the capture ended early", "; it was stopped by SIGTERM"}},
        {"Ctrl+C in the transfer",
         [] { return StoppedCapture(64, 20, "Ctrl+C"); },
         kExitEndedEarly, {"the capture ended early", "; it was stopped by Ctrl+C"}, {"SIGTERM"}},
        {"SIGQUIT (Ctrl+\\) in the transfer",
         [] { return StoppedCapture(64, 20, "SIGQUIT"); },
         kExitEndedEarly, {"the capture ended early", "; it was stopped by SIGQUIT"}, {"Ctrl+C", "SIGTERM"}},
        {"SIGHUP in the transfer",
         [] { return StoppedCapture(64, 20, "SIGHUP"); },
         kExitEndedEarly, {"the capture ended early", "; it was stopped by SIGHUP"}},
        {"Break on Windows",
         [] { return StoppedCapture(64, 20, "Ctrl+Break"); },
         kExitEndedEarly, {"; it was stopped by Ctrl+Break"}},
        // The monitor never saw the transfer (no span): what the watch
        // counted still says what stopped it.
        {"Ctrl+C before the monitor's first look at the transfer",
         [] { return StoppedCapture(64, 3, "Ctrl+C"); },
         kExitEndedEarly, {"the capture ended early: RunStream returned 3 of 130 halves", "; it was stopped by Ctrl+C"}},
        {"Ctrl+C in the set-up, before the first half",
         [] { return StoppedCapture(64, 0, "Ctrl+C"); },
         kExitNotSetUp, {"no capture: RunStream returned 0:", "; it was stopped by Ctrl+C"}},
        {"SIGTERM once nothing was left to stop",
         [] { return StoppedCapture(4, 10, "SIGTERM"); },
         kExitOk, {"the capture ran to its end", "; SIGTERM came when nothing was left to stop"}},
        {"SIGTERM at the prompt",
         [] { return StoppedCapture(2, -5, "SIGTERM"); },
         kExitNotSetUp, {"no capture: RunStream returned -5:", "it was stopped by SIGTERM"}},

        // Data errors, counted by the library and timed in its log.
        {"halted by the first error (-H)",
         [] {
             // 7 of the 10 halves a size of 4 would give. The status is that of data errors and
             // not of an early end, because an error is what ended it.
             CaptureFacts f = FileCapture(4, 7);
             f.request.haltOnError = true;
             f.report.errorCount = 1;
             f.report.halted = true;
             LogOf(f, {}, true);
             f.log.kept = "out.bin.iqerrors";
             f.machine.standIn = true;
             // Given a load, the hint quotes it with two decimals and the number of processors;
             // the next row leaves it out and gets the general wording.
             f.machine.load = {1.5, 2};
             return f;
         },
         kExitDataErrors,
         {"1 data error occurred; the first ended the capture; their times are in out.bin.iqerrors",
          "(load average 1.50 over the last minute on 2 processors) loses data where a real board would not"},
         {},
         true},
        {"tolerated errors",
         [] {
             // Tolerated errors do not shorten the capture: the result is the full 10 and the file
             // holds all 16 MiB, yet the status still tells of the errors.
             CaptureFacts f = FileCapture(4, 10);
             f.report.errorCount = 2;
             f.report.errorPercent = "25.00";
             LogOf(f, {0.5, 0.75}, false);
             f.log.kept = "out.bin.iqerrors";
             f.machine.standIn = true;
             return f;
         },
         kExitDataErrors,
         {"2 data errors occurred (25.00% of the halves copied); their times are in out.bin.iqerrors (RunStream "
          "returned 10); out.bin holds 16.0 MiB",
          kStandInLoad},
         {"the first ended"}},
        {"errors on a real board: no word of the stand-in",
         [] {
             CaptureFacts f = FileCapture(4, 10);
             f.report.errorCount = 2;
             return f;
         },
         kExitDataErrors, {"2 data errors occurred"}, {kStandInLoad}},
        {"400 errors to a device, their log where --error-log asks",
         [] {
             // The log holds 256 times for 400 errors, so the count in the line has to come from
             // the report and not from the number of times.
             CaptureFacts f = OutputOf(OutputKind::Device, 410, 822);
             f.report.errorCount = 400;
             LogOf(f, std::vector<double>(256, 1.0), false);
             f.log.kept = "null.iqerrors";
             return f;
         },
         kExitDataErrors, {"400 data errors occurred", "their times are in null.iqerrors"}},
        {"errors to a device, their times not kept",
         [] {
             // The log was read, but no place where it is kept is set, so the line must say how
             // the times could have been had.
             CaptureFacts f = OutputOf(OutputKind::Device, 4, 10);
             f.report.errorCount = 2;
             LogOf(f, {0.5, 0.75}, false);
             f.log.left = true;
             return f;
         },
         kExitDataErrors, {"their times were not kept (--error-log PATH keeps them, --stats prints them)"}},
        {"errors to a device, their times in the stats line",
         [] {
             CaptureFacts f = OutputOf(OutputKind::Device, 4, 10);
             f.report.errorCount = 2;
             LogOf(f, {0.5, 0.75}, false);
             f.log.left = true;
             // The one difference from the row above: with a stats line asked for, the user is
             // pointed to the times there and no longer told that they are lost.
             f.request.withStats = true;
             return f;
         },
         kExitDataErrors, {"their times are in the stats line (errorTimes)"}},
        {"no log: the library could not open it",
         [] {
             // No log facts are set at all; the count comes from the report alone, and the failed
             // log only explains why there are no times.
             CaptureFacts f = FileCapture(64, 20);
             f.report.errorCount = 2;
             f.report.errorLogFailed = true;
             return f;
         },
         kExitDataErrors, {"2 data errors occurred; the library could not write their times"}},
        {"a log made on a full disk, not written whole",
         [] {
             // The report counts no errors here. That the log exists is enough for the status of
             // data errors, with the count given as unknown.
             CaptureFacts f = FileCapture(64, 20);
             f.log.exists = true;
             return f;
         },
         kExitDataErrors,
         {"data errors occurred (the library's error-time log exists but could not be read whole: the count is "
          "unknown)"},
         {"the first ended"}},
        {"a halt line alone: the library halted, its log could not be written",
         [] {
             // Here the halt is the only sign of an error: there is neither a count nor a log. It
             // must still give the data error status and set halted in the stats line.
             CaptureFacts f = FileCapture(4, 7);
             f.report.halted = true;
             f.report.errorLogFailed = true;
             return f;
         },
         kExitDataErrors, {"data errors occurred; the first ended the capture; the library could not write their times"},
         {},
         true},
        {"a consumer slower than the board filled the ring",
         [] {
             CaptureFacts f = OutputOf(OutputKind::Stdout, 512, 1026);
             f.report.errorCount = 3;
             f.machine.standIn = true;
             f.output.pace = PaceFacts{100.0 * (1 << 20), 1000u << 20, true};
             return f;
         },
         kExitDataErrors,
         {"the output took the data at 100.0 MiB/s over the capture, slower than the board's nominal 190.7 MiB/s at "
          "bandwidth 200: the 1022 MiB ring filled"},
         {kStandInLoad}},

        // Failed writes: whatever else happened, 7.
        {"a file size limit",
         [] {
             // A result of 6 counts 4 halves, 8388608 bytes, of which the file has one. The size
             // of the file and the end byte of the failure line agree.
             CaptureFacts f = FileCapture(2, 6);
             f.report.writeFailure = FailureLine("File too large", kHalfBytes);
             f.output.bytes = kHalfBytes;
             return f;
         },
         kExitWriteFailed,
         {"a write to out.bin failed: File too large; it holds 2097152 bytes (1 whole halves) of the 8388608 counted "
          "(RunStream returned 6)"}},
        {"/dev/full",
         [] {
             // A device has no size to read, so the 0 bytes in the line come from the end byte of
             // the failure line.
             CaptureFacts f = OutputOf(OutputKind::Device, 2, 6);
             f.report.writeFailure = FailureLine("No space left on device", 0);
             return f;
         },
         kExitWriteFailed, {"a write to out.bin failed: No space left on device; it holds 0 bytes (0 whole halves)"}},
        {"a pipe whose reader leaves",
         [] {
             // The write ended 1 MiB into the first half, and the reason itself holds a semicolon;
             // it has to appear in the line uncut.
             CaptureFacts f = OutputOf(OutputKind::Pipe, 2, 6);
             f.report.writeFailure = FailureLine(
                 "Broken pipe; the 65536 bytes it wrote of that half could not be cut off again", 1u << 20);
             return f;
         },
         kExitWriteFailed, {"failed: Broken pipe; the 65536 bytes", "it holds 1048576 bytes"}},
        {"a write failure beside data errors",
         [] {
             // The failed write decides the status, and the data errors are added to the same line
             // so that neither is lost.
             CaptureFacts f = FileCapture(4, 10);
             f.report.writeFailure = FailureLine("No space left on device", 3 * kHalfBytes);
             f.output.bytes = 3 * kHalfBytes;
             f.report.errorCount = 2;
             return f;
         },
         kExitWriteFailed, {"failed: No space left on device", "; and 2 data errors occurred"}},
        {"a file one half short, no failure line",
         [] {
             // Without a word from the library, the size alone shows the failure: 16777216 counted
             // less one half of 2097152 leaves 14680064.
             CaptureFacts f = FileCapture(4, 10);
             f.output.bytes -= kHalfBytes;
             return f;
         },
         kExitWriteFailed, {"failed: the file holds fewer bytes; it holds 14680064 bytes (7 whole halves)"}},
        {"a file one byte short, no failure line",
         [] {
             CaptureFacts f = FileCapture(4, 10);
             // The comparison is to the byte, so a file that is short by less than a half counts
             // as failed too.
             f.output.bytes -= 1;
             return f;
         },
         kExitWriteFailed, {"failed: the file holds fewer bytes"}},
        {"another writer mixed data into the file",
         [] {
             CaptureFacts f = FileCapture(64, 20);
             // Too many bytes are a failure as well: 18 halves are 37748736 bytes, and 14 more
             // make 37748750. The whole halves are still given as 18.
             f.output.bytes += 14;
             return f;
         },
         kExitWriteFailed,
         {"the file holds more bytes than the halves counted: another writer mixed data into it; it holds 37748750 "
          "bytes (18 whole halves), more than the 37748736 counted"}},
        {"the flush to the disk failed",
         [] {
             // The file has its full size here, so only the failed flush turns a complete capture
             // into a failed write.
             CaptureFacts f = FileCapture(2, 6);
             f.output.syncFailure = "Input/output error";
             return f;
         },
         kExitWriteFailed, {"its data could not be flushed to the disk: Input/output error; it holds less"}},
        {"a consumer of standard output that leaves",
         [] {
             CaptureFacts f = OutputOf(OutputKind::Stdout, 4, 10);
             // No end byte is given for standard output, so the amount in the line has to come
             // from the relay, set on the next line.
             f.report.writeFailure = FailureLine("Broken pipe", std::nullopt);
             f.relay.bytes = 1u << 20;
             return f;
         },
         kExitWriteFailed, {"a write to standard output failed: Broken pipe; it holds 1048576 bytes (0 whole halves)"}},
        {"a consumer that stopped reading, let go of after SIGTERM",
         [] {
             // A result of 18 counts 16 halves, 32 MiB. The relay passed on one half, 2 MiB, which
             // leaves the 30.0 MiB told as abandoned. The write failure outranks the stop by
             // SIGTERM, which is still named.
             CaptureFacts f = OutputOf(OutputKind::Stdout, 8, 18);
             f.relay.bytes = kHalfBytes;
             f.relay.failure = "the consumer had not taken the rest 5 s after SIGTERM, so the relay let go of it";
             f.relay.abandoned = true;
             f.signals.stoppedBy = "SIGTERM";
             return f;
         },
         kExitWriteFailed,
         {"the consumer had not taken the rest 5 s after SIGTERM", "; 30.0 MiB the consumer did not take were abandoned",
          "; it was stopped by SIGTERM"}},

        // Sessions that never captured.
        {"Ctrl+C at the prompt", [] { return FileCapture(2, -5); }, kExitNotSetUp,
         {"no capture: RunStream returned -5: the board index typed was not valid"}},
        {"a lock file in the way of the library",
         [] {
             // The same result, -3, as in the row with three fields below; the lock object named
             // in the facts is what selects this explanation.
             CaptureFacts f = FileCapture(2, -3);
             f.machine.lockObjectsInTheWay = "/dev/shm/x is another user's";
             return f;
         },
         kExitNotSetUp, {"the library could not be opened: /dev/shm/x is another user's"}},
        {"the board's DMA did not start",
         [] {
             // A result of 0 with a size above 0 means that no capture took place, unlike size 0,
             // where the same result is a success.
             CaptureFacts f = FileCapture(2, 0);
             f.report.dmaStartFailed = true;
             return f;
         },
         kExitNotSetUp, {"(\"DMA write error 1\": the board's DMA did not start)"}},
        {"a raw string of three fields",
         [] {
             CaptureFacts f = FileCapture(2, -3);
             // With fewer than six fields read, the count of fields explains the -3, and nothing
             // is said of a library that could not be opened.
             f.request.fields = 3;
             return f;
         },
         kExitNotSetUp, {"RunStream read only 3 of its six fields"}},
        {"busy: one board's channel held", [] { return BusyCapture({"03:00.0"}, {0}); },
         kExitNotSetUp,
         {"(the library says \"Failed to program DMA engine.\")",
          "busy: the DMA channel of board 0 (03:00.0) is taken by another process's capture; wait for that capture "
          "to end, or stop it"}},
        {"busy: the board typed at the prompt, of three",
         [] { return BusyCapture({"03:00.0", "04:00.0", "05:00.0"}, {0, 2}); },
         kExitNotSetUp,
         {"busy: the DMA channels of boards 0 (03:00.0) and 2 (05:00.0) are taken by other processes' captures; if "
          "the board you chose is one of them"}},
        {"no channel held: no word of one", [] { return BusyCapture({"03:00.0"}, {}); },
         kExitNotSetUp, {"Failed to program DMA engine."}, {"busy:"}},

        // What --unpack made of standard output: said unless -q.
        {"--unpack of mode 2",
         [] {
             CaptureFacts f = OutputOf(OutputKind::Stdout, 1, 4);
             f.request.unpack = CaptureFacts::Request::Unpack{5, 4};
             return f;
         },
         kExitOk, {"standard output holds 4.0 MiB", "--unpack: standard output took those as 6.4 MiB of ci16"}},
        {"--unpack, quiet",
         [] {
             CaptureFacts f = OutputOf(OutputKind::Stdout, 1, 4);
             f.request.unpack = CaptureFacts::Request::Unpack{5, 4};
             f.request.quiet = true;
             return f;
         },
         kExitOk, {"the capture ran to its end"}, {"--unpack"}},
    };
    return rows;
}

TEST(Verdict, EachEndOfACaptureAsARowOfFacts) {
    for (Row const& row : Rows()) {
        CaptureFacts const facts = row.facts();
        // Judge is told the name to show for the output. Pipes and devices go by out.bin in these
        // rows, like files; only standard output has its own words.
        std::string const shown = facts.output.kind == OutputKind::Stdout ? "standard output" : "out.bin";
        Verdict const verdict = Judge(facts, shown);
        std::string const said = Said(verdict);
        EXPECT_EQ(verdict.status, row.status) << row.what << ": " << said;
        for (char const* words : row.says)
            EXPECT_NE(said.find(words), std::string::npos) << row.what << ": no \"" << words << "\" in: " << said;
        for (char const* words : row.notSaid)
            EXPECT_EQ(said.find(words), std::string::npos) << row.what << ": \"" << words << "\" in: " << said;
        // Asked of the facts and not of the verdict, so a row such as the halt without a count
        // checks this function on its own.
        EXPECT_EQ(HaltedByError(facts), row.halted) << row.what;
    }
}

// Scripts read the stats line beside the exit status: it carries the same
// status, and what the verdict made of the same facts.
TEST(Verdict, TheStatsLineTellsTheSameFacts) {
    for (Row const& row : Rows()) {
        CaptureFacts const facts = row.facts();
        // With exceptions off, text that is not JSON comes back as a discarded value, so the
        // assertion below can name the row instead of the test ending in a throw.
        nlohmann::json const line = nlohmann::json::parse(StatsLine(facts, "out.bin"), nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << row.what;
        // StatsLine gets only the facts, not the verdict, so this shows that it arrives at the
        // same status as the row demands of Judge.
        EXPECT_EQ(line["status"], row.status) << row.what;
        EXPECT_EQ(line["halted"], row.halted) << row.what;
        EXPECT_EQ(line["result"], facts.run.result) << row.what;
        // A failure must be present for exactly the rows that end as a failed write. That includes
        // those without a failure line from the library, such as a file one byte short, a mixed-in
        // writer or a failed flush.
        EXPECT_EQ(line["firstWriteFailure"].is_null(), row.status != kExitWriteFailed) << row.what;
        // Holds for rows without a log too, where the list has to be there and be empty.
        EXPECT_EQ(line["errorTimes"].size(), facts.log.times.size()) << row.what;
    }
}

TEST(Verdict, TheStatsLineTakesTheRequestAndTheRunFromTheRecord) {
    CaptureFacts facts = FileCapture(4, 10);
    facts.request.mode = 2;
    facts.request.bandwidth = 155;
    // An index into the locations below, counted from 0, so board 1 is the second, 04:00.0.
    facts.request.board = 1;
    facts.report.boardCount = 3;
    facts.report.boardLocations = {"03:00.0", "04:00.0", "05:00.0"};
    // Differs from the span of 2 seconds set below, so that a line mixing up the elapsed and the
    // transfer time would show.
    facts.run.elapsedSeconds = 2.5;
    // 86400500 ms is one day and half a second after the start of 1970, which gives the date and
    // the milliseconds expected below.
    facts.run.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(86400500));
    facts.run.ended = *facts.run.started + std::chrono::seconds(2);
    nlohmann::json const line = nlohmann::json::parse(StatsLine(facts, "out.bin"));
    EXPECT_EQ(line["mode"], 2);
    EXPECT_EQ(line["askedBuffers"], 4);
    EXPECT_EQ(line["askedBytes"], 4 * kBufferBytes);
    EXPECT_EQ(line["bandwidth"], 155);
    EXPECT_EQ(line["bandwidthCode"], 4);
    EXPECT_EQ(line["board"]["index"], 1);
    EXPECT_EQ(line["board"]["location"], "04:00.0");
    EXPECT_EQ(line["elapsedSeconds"], 2.5);
    EXPECT_EQ(line["started"], "1970-01-02T00:00:00.500Z");
    // Without the library's own transfer time, the monitor's span is the time.
    EXPECT_EQ(line["transferSeconds"], 2.0);
    EXPECT_EQ(line["bytes"], CountedBytes(10));
}

// One report is changed step by step. Without a set-up failure there is no board to look at; with
// one, an asked board narrows the list to itself, and without it the indices up to boardCount are
// all listed, since the board may have been chosen at the prompt.
TEST(Verdict, TheBoardsToLookAtAfterAChannelThatWouldNotStart) {
    LibraryReport report;
    report.boardCount = 3;
    EXPECT_TRUE(BoardsToLookAt(report, std::nullopt).empty()) << "no set-up failure";
    report.setUpFailure = "Failed to program DMA engine.";
    EXPECT_EQ(BoardsToLookAt(report, std::nullopt), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(BoardsToLookAt(report, 1u), (std::vector<unsigned>{1}));
}

}  // namespace
}  // namespace vemo
