/*
 * Turns the facts gathered about one RunStream call into an exit status, a sentence for the user
 * and extra notes. The functions outside the unnamed namespace settle how many bytes arrived,
 * whether data was lost and where writing first failed, weighing the relay, the file and the
 * library's report against each other. Outcome picks the status from those answers, and Judge then
 * adds the signal, the likely cause of lost data and the notes. The code here keeps no state and
 * only reads the facts, so Judge can be asked again for the same capture with the same answer.
 */
#include "capture/verdict.h"

#include <cstdio>

#include "capture/disk_check.h"
#include "capture/units.h"
#include "engine/report_words.h"

namespace vemo {

// The first two halves of a result are warm-up and never reach the output: a result of 12 is 10
// halves, or 20 MiB. Results of 2 or less, the negative codes among them, give 0 instead of
// wrapping the unsigned product.
std::uint64_t CountedBytes(int result) { return result > 2 ? static_cast<std::uint64_t>(result - 2) * kHalfBytes : 0; }

// The field count is looked at before the result, which is explained only once the six fields were
// read. A field count of -1 is kept apart from a short string, which gives the number of fields
// that were read.
std::string NotSetUpMeaning(int fields, int result, std::string const& lockObjectsInTheWay) {
    if (fields == -1) return "the argument string is empty";
    if (fields != 6) return "RunStream read only " + std::to_string(fields) + " of its six fields";
    switch (result) {
        case 0: return "the capture could not be set up, its file not opened, or it was stopped before its first half";
        case -3:
            return "the library could not be opened: " +
                   (lockObjectsInTheWay.empty() ? std::string("no driver") : lockObjectsInTheWay);
        case -4: return "no board found";
        case -5: return "the board index typed was not valid, or none was (the prompt was interrupted)";
        case -6: return "the path is longer than 259 characters";
        case -7: return "busy: another capture or a status query has the library open";
        default: return "an answer of no known meaning";
    }
}

// Takes the nearest witness of what the output holds: the relay's count for standard output, the
// size of a regular file, and for a device or pipe the library's own figures.
std::uint64_t OutputBytes(CaptureFacts const& facts) {
    if (facts.output.kind == OutputKind::Stdout) return facts.relay.bytes;
    if (facts.output.regular) return facts.output.bytes;
    std::uint64_t const counted = CountedBytes(facts.run.result);
    if (std::optional<WriteFailureLine> const& failure = facts.report.writeFailure) {
        if (failure->endByte) return *failure->endByte;
        // A result of 12 with 2 MiB lost gives 20 - 2 = 18 MiB. The comparison keeps a loss larger
        // than the count from wrapping around.
        return counted > failure->bytesLost ? counted - failure->bytesLost : 0;
    }
    return counted;
}

// An empty answer means that errors occurred but their number is unknown, so callers must not read
// it as zero. The library's printed count comes first, then a log that was read whole.
std::optional<std::int64_t> DataErrors(CaptureFacts const& facts) {
    if (facts.report.errorCount) return facts.report.errorCount;
    // A halting error is counted but not timed.
    if (facts.log.whole) return facts.log.halted ? 1 : static_cast<std::int64_t>(facts.log.times.size());
    // The library makes its log only when errors occurred: one it could not
    // write whole (a full disk) still witnesses them, uncounted.
    if (facts.report.halted || facts.report.errorLogFailed || facts.log.exists) return std::nullopt;
    return 0;
}

bool HadDataErrors(CaptureFacts const& facts) {
    std::optional<std::int64_t> const count = DataErrors(facts);
    // An unknown count is a yes here, and a reported halt is one even beside a printed count of
    // zero.
    return !count || *count != 0 || facts.report.halted;
}

bool HaltedByError(CaptureFacts const& facts) {
    // With halting asked for, a log that exists proves an error even when it can't be read whole,
    // and that error is the one that ended the capture.
    return facts.report.halted || facts.log.halted ||
           (facts.request.haltOnError && facts.log.exists && !facts.log.whole);
}

// Tells whether the times read account for the log's full size, by printing them again in the
// log's format and adding up the lengths. Times 0.5 and 12.25 print as "0.500" and "12.250", 6 + 7
// = 13 bytes with their line ends, or 15 where lines end in CR LF. A halted log is accepted
// without this sum, and one with no times and no halt is not whole.
bool ErrorLogWhole(std::vector<double> const& times, bool halted, std::uint64_t bytes) {
    if (halted) return true;
    if (times.empty()) return false;
    std::uint64_t expected = 0;
    for (double const t : times) {
        char line[64];
        int const length = std::snprintf(line, sizeof line, "%.3f\n", t);
        // snprintf returns the length it needed, so a value too long for the buffer shows here and
        // the log counts as not whole.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return false;
        expected += static_cast<std::uint64_t>(length);
    }
    // A Windows library writes its log in text mode: each line ends in CR LF.
    return expected == bytes || expected + times.size() == bytes;
}

// Asks the witnesses in order: standard output's relay, the library's failure line, the file's
// size against the halves counted, and last the flush. Whenever the place returned has a byte it
// also has halves, which Outcome relies on when it prints both.
std::optional<WriteFailurePlace> FirstWriteFailure(CaptureFacts const& facts) {
    std::uint64_t const counted = CountedBytes(facts.run.result);
    // Standard output holds what it took, whatever the library wrote into
    // the relay's pipe.
    if (facts.output.kind == OutputKind::Stdout && (!facts.relay.failure.empty() || facts.report.writeFailure)) {
        // If the relay has no failure of its own, the condition above guarantees that the library
        // reported one, so the dereference holds.
        std::string const& reason =
            facts.relay.failure.empty() ? facts.report.writeFailure->reason : facts.relay.failure;
        return WriteFailurePlace{facts.relay.bytes, facts.relay.bytes / kHalfBytes, reason};
    }
    if (std::optional<WriteFailureLine> const& failure = facts.report.writeFailure) {
        WriteFailurePlace place{failure->endByte, failure->wholeHalves, failure->reason};
        // The library's line may lack the position. A regular file's size then stands in for it,
        // and the whole halves follow by division, which drops a partial half: 5 MiB is 2 halves.
        if (!place.byte && facts.output.regular) place.byte = facts.output.bytes;
        if (place.byte && !place.halves) place.halves = *place.byte / kHalfBytes;
        return place;
    }
    if (facts.output.regular && facts.output.bytes < counted)
        return WriteFailurePlace{facts.output.bytes, facts.output.bytes / kHalfBytes, "the file holds fewer bytes"};
    // The library writes the halves it counts and nothing else, so more is
    // someone else's data among them.
    if (facts.output.regular && facts.output.bytes > counted)
        return WriteFailurePlace{facts.output.bytes, facts.output.bytes / kHalfBytes,
                                 "the file holds more bytes than the halves counted: another writer mixed data "
                                 "into it"};
    // A regular file that gets here has the size counted, so a failed flush has no position to
    // give and both numbers stay empty.
    if (!facts.output.syncFailure.empty())
        return WriteFailurePlace{std::nullopt, std::nullopt,
                                 "its data could not be flushed to the disk: " + facts.output.syncFailure};
    return std::nullopt;
}

namespace {

// The stand-in's board is a thread of the capturing process: a machine too
// busy to run it and the host in time overflows its FIFO, which a real board,
// filling its FIFO in hardware, would not. The library's advice (a lower
// bandwidth) sees only the board's side.
std::string StandInLoadText(MachineLoad const& load) {
    // The figures stay empty when the processor count is unknown, even if a load average was read,
    // since the load says little without it.
    char figures[96] = "";
    if (load.loadAverage && load.processors)
        std::snprintf(figures, sizeof figures, " (load average %.2f over the last minute on %u processors)",
                      *load.loadAverage, *load.processors);
    else if (load.processors)
        std::snprintf(figures, sizeof figures, " (%u processors)", *load.processors);
    return std::string(
               "; on the stand-in a busy machine may be the cause, as well as the bandwidth: its board is a "
               "thread of this process, so a loaded machine") +
           figures + " loses data where a real board would not";
}

// A ring that filled is the output's doing, whatever the machine's load: the
// loop waited for room while the board's FIFO overflowed.
std::string SlowOutputText(CaptureFacts const& facts) {
    // The output's pace must be present, as Judge checks before calling. It is in bytes a second
    // and is divided directly, while the board's nominal rate is in MB/s and goes through MiBps.
    // The backlog printed is 511 slots of 2 MiB, 1022 MiB.
    char text[320];
    std::snprintf(text, sizeof text,
                  "; the output took the data at %.1f MiB/s over the capture, slower than the board's nominal "
                  "%.1f MiB/s at bandwidth %d: the %.0f MiB ring filled and the board's FIFO overflowed (a faster "
                  "disk or consumer, or a lower bandwidth, keeps up)",
                  facts.output.pace->outputBytesPerSecond / kBytesPerMiB, MiBps(BandwidthMBps(facts.request.bandwidth)),
                  facts.request.bandwidth, static_cast<double>(kRingBacklogBytes) / kBytesPerMiB);
    return text;
}

// Builds the text in order: the count, the share of halves, the halt, then where the times can be
// found. An incomplete log is mentioned once: beside the count when that is unknown, or in the
// last chain when the library printed a count.
std::string ErrorsText(CaptureFacts const& facts) {
    std::optional<std::int64_t> const count = DataErrors(facts);
    std::string text = !count       ? "data errors occurred"
                       : *count == 1 ? "1 data error occurred"
                                     : std::to_string(*count) + " data errors occurred";
    if (!facts.report.errorPercent.empty()) text += " (" + facts.report.errorPercent + "% of the halves copied)";
    if (!count && facts.log.exists && !facts.log.whole)
        text += " (the library's error-time log exists but could not be read whole: the count is unknown)";
    if (HaltedByError(facts)) text += "; the first ended the capture";
    if (!facts.log.kept.empty())
        text += "; their times are in " + facts.log.kept;
    else if (facts.report.errorLogFailed)
        text += "; the library could not write their times";
    else if (count && facts.log.exists && !facts.log.whole)
        text += "; the library's error-time log exists but could not be read whole";
    else if (facts.log.left && facts.log.halted && facts.log.times.empty())
        // "Err" alone: there is no time to point to, in the stats line or a kept log.
        text += "; the library logs no time for the error that halts a capture";
    else if (facts.log.left)
        text += facts.request.withStats ? "; their times are in the stats line (errorTimes)"
                                : "; their times were not kept (--error-log PATH keeps them, --stats prints them)";
    return text;
}

// The order of the tests is the ranking of the outcomes: not set up, report only, failed write,
// data errors, early end, success. A failed write outranks data errors, whose text is then
// appended so that neither is hidden.
Verdict Outcome(CaptureFacts const& facts, std::string const& shownPath) {
    std::string const returned = "RunStream returned " + std::to_string(facts.run.result);
    // A size below 1 asks for a board report, so a result of 0 or less is no failure there,
    // provided the six fields were read.
    if (facts.request.fields != 6 || (facts.request.size >= 1 && facts.run.result <= 0)) {
        std::string text = "no capture: " + returned + ": " +
                           NotSetUpMeaning(facts.request.fields, facts.run.result, facts.machine.lockObjectsInTheWay);
        if (facts.report.dmaStartFailed)
            text += " (\"DMA write error 1\": the board's DMA did not start)";
        else if (!facts.report.setUpFailure.empty())
            text += " (the library says \"" + facts.report.setUpFailure + "\")";
        return {kExitNotSetUp, text};
    }
    if (facts.request.size < 1) return {kExitOk, returned + ": board report only, no capture asked"};

    std::uint64_t const counted = CountedBytes(facts.run.result);
    std::uint64_t const bytes = OutputBytes(facts);
    bool const errors = HadDataErrors(facts);
    if (std::optional<WriteFailurePlace> const failure = FirstWriteFailure(facts)) {
        std::string text = "a write to " + shownPath + " failed: " + failure->reason + "; it holds ";
        text += failure->byte ? std::to_string(*failure->byte) + " bytes (" + std::to_string(*failure->halves) +
                                    " whole halves)"
                              : "less";
        // A file with foreign data in it can hold more than was counted, and "of the" would then
        // read as nonsense.
        bool const more = failure->byte && *failure->byte > counted;
        text += (more ? ", more than the " : " of the ") + std::to_string(counted) + " counted (" + returned + ")";
        if (facts.relay.abandoned && counted > bytes)
            text += "; " + Mebibytes(counted - bytes) + " the consumer did not take were abandoned";
        if (errors) text += "; and " + ErrorsText(facts);
        return {kExitWriteFailed, text};
    }
    if (errors) return {kExitDataErrors, ErrorsText(facts) + " (" + returned + "); " + shownPath + " holds " +
                                             Mebibytes(bytes)};

    // A full run returns two halves for each buffer plus the two warm-up halves: size 10 ends at
    // 22. The size is widened first so that doubling it cannot overflow an int.
    std::int64_t const end = 2 * static_cast<std::int64_t>(facts.request.size) + 2;
    std::string const held = shownPath + " holds " + Mebibytes(bytes);
    if (facts.run.result < end)
        return {kExitEndedEarly,
                "the capture ended early: " + returned + " of " + std::to_string(end) + " halves; " + held};
    return {kExitOk, "the capture ran to its end: " + returned + "; " + held};
}


// "Failed to program DMA engine.", in the library's own words
// (src/engine/report_words.h).
bool DmaNotProgrammed(LibraryReport const& report) {
    return SetUpFailureOf(report.setUpFailure) == engine::words::kDmaProgramFailed;
}

// A set-up that failed to program the DMA engine, of a board whose channel
// another process holds: that in words. Only the prompt's answer knew the
// board chosen when several were listed and --board gave none.
std::string BusyChannelText(CaptureFacts const& facts) {
    // Returns an empty text when there is nothing to say. When the board is known, the first held
    // channel is taken to be its own, which needs heldChannels to have been gathered for that
    // board alone, as BoardsToLookAt would list it. Otherwise the wording leaves open which board
    // was chosen.
    LibraryReport const& report = facts.report;
    std::vector<unsigned> const& held = facts.machine.heldChannels;
    if (!DmaNotProgrammed(report) || held.empty()) return {};
    bool const known = facts.request.board || (report.boardCount && *report.boardCount == 1);
    if (known)
        return "busy: the DMA channel of board " + BoardName(held[0], report) +
               " is taken by another process's capture; wait for that capture to end, or stop it";
    std::string names;
    // Joins the names as a spoken list: boards 0, 1 and 2 come out as "0, 1 and 2", and two boards
    // as "0 and 1".
    for (std::size_t i = 0; i < held.size(); ++i)
        names += (i == 0 ? "" : i + 1 == held.size() ? " and " : ", ") + BoardName(held[i], report);
    if (held.size() == 1)
        return "busy: the DMA channel of board " + names +
               " is taken by another process's capture; if that is the board you chose, wait for that capture to "
               "end, or stop it";
    return "busy: the DMA channels of boards " + names +
           " are taken by other processes' captures; if the board you chose is one of them, wait for its capture to "
           "end, or stop it";
}

}  // namespace

std::string BoardName(unsigned index, LibraryReport const& report) {
    std::string text = std::to_string(index);
    // The location is added only if the report listed one for this index; otherwise the number
    // stands alone.
    if (index < report.boardLocations.size()) text += " (" + report.boardLocations[index] + ")";
    return text;
}

// Empty unless the DMA engine could not be programmed, the one failure that a held channel is used
// to explain. Without a choice, a count of 3 gives boards 0, 1 and 2; without a count either,
// there is nothing to look at.
std::vector<unsigned> BoardsToLookAt(LibraryReport const& report, std::optional<unsigned> chosen) {
    std::vector<unsigned> boards;
    if (!DmaNotProgrammed(report)) return boards;
    if (chosen)
        boards.push_back(*chosen);
    else if (report.boardCount)
        for (unsigned i = 0; i < *report.boardCount; ++i) boards.push_back(i);
    return boards;
}

Verdict Judge(CaptureFacts const& facts, std::string const& shownPath) {
    Verdict verdict = Outcome(facts, shownPath);
    // A signal changes the text but not the status. Beside a success it came too late to matter;
    // beside any other status the text says it stopped the capture.
    if (!facts.signals.stoppedBy.empty())
        verdict.text += verdict.status == kExitOk ? "; " + facts.signals.stoppedBy + " came when nothing was left to stop"
                                                  : "; it was stopped by " + facts.signals.stoppedBy;
    // The same tests as in Outcome leave out failed set-ups and board reports, so a cause for lost
    // data is offered only after a capture that ran. It is added to a failed write too, if data
    // errors came with it.
    bool const captured = facts.request.fields == 6 && facts.request.size >= 1 && facts.run.result > 0;
    if (captured && HadDataErrors(facts)) {
        if (facts.output.pace && facts.output.pace->ringFilled)
            verdict.text += SlowOutputText(facts);
        else if (facts.machine.standIn)
            verdict.text += StandInLoadText(facts.machine.load);
    }
    if (facts.request.unpack && !facts.request.quiet) {
        CaptureFacts::Request::Unpack const& unpack = *facts.request.unpack;
        char line[128];
        // Dividing first drops a partial group. If a group were 32 bytes holding 20 values, 100
        // relayed bytes would be 3 groups, 60 values and, at 2 bytes a value, 120 bytes of ci16.
        std::snprintf(line, sizeof line, "--unpack: standard output took those as %s of ci16 at full scale",
                      Mebibytes(facts.relay.bytes / unpack.groupBytes * unpack.valuesPerGroup * 2).c_str());
        verdict.notes.push_back(line);
    }
    // Kept as a note, so that the verdict's own sentence still gives the library's failure as it
    // was reported.
    if (std::string const busy = BusyChannelText(facts); !busy.empty()) verdict.notes.push_back(busy);
    return verdict;
}

}  // namespace vemo
