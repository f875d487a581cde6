#include "capture/verdict.h"

#include <cstdio>

namespace vemo {

std::uint64_t CountedBytes(int result) { return result > 2 ? static_cast<std::uint64_t>(result - 2) * kHalfBytes : 0; }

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

std::uint64_t OutputBytes(CaptureFacts const& facts) {
    if (facts.kind == OutputKind::Stdout) return facts.relayedBytes;
    if (facts.fileIsRegular) return facts.fileBytes;
    std::uint64_t const counted = CountedBytes(facts.result);
    if (std::optional<WriteFailureLine> const& failure = facts.report.writeFailure) {
        if (failure->endByte) return *failure->endByte;
        return counted > failure->bytesLost ? counted - failure->bytesLost : 0;
    }
    return counted;
}

std::optional<std::int64_t> DataErrors(CaptureFacts const& facts) {
    if (facts.report.errorCount) return facts.report.errorCount;
    // A halting error is counted but not timed.
    if (facts.errorLogWritten) return facts.logHalted ? 1 : static_cast<std::int64_t>(facts.loggedTimes);
    // The library makes its log only when errors occurred: one it could not
    // write whole (a full disk) still witnesses them, uncounted.
    if (facts.report.halted || facts.report.errorLogFailed || facts.errorLogExists) return std::nullopt;
    return 0;
}

bool HadDataErrors(CaptureFacts const& facts) {
    std::optional<std::int64_t> const count = DataErrors(facts);
    return !count || *count != 0 || facts.report.halted;
}

bool HaltedByError(CaptureFacts const& facts) {
    return facts.report.halted || facts.logHalted ||
           (facts.haltOnError && facts.errorLogExists && !facts.errorLogWritten);
}

bool ErrorLogWhole(std::vector<double> const& times, bool halted, std::uint64_t bytes) {
    if (halted) return true;
    if (times.empty()) return false;
    std::uint64_t expected = 0;
    for (double const t : times) {
        char line[64];
        int const length = std::snprintf(line, sizeof line, "%.3f\n", t);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return false;
        expected += static_cast<std::uint64_t>(length);
    }
    // A Windows library writes its log in text mode: each line ends in CR LF.
    return expected == bytes || expected + times.size() == bytes;
}

std::optional<WriteFailurePlace> FirstWriteFailure(CaptureFacts const& facts) {
    std::uint64_t const counted = CountedBytes(facts.result);
    // Standard output holds what it took, whatever the library wrote into
    // the relay's pipe.
    if (facts.kind == OutputKind::Stdout && (!facts.relayFailure.empty() || facts.report.writeFailure)) {
        std::string const& reason =
            facts.relayFailure.empty() ? facts.report.writeFailure->reason : facts.relayFailure;
        return WriteFailurePlace{facts.relayedBytes, facts.relayedBytes / kHalfBytes, reason};
    }
    if (std::optional<WriteFailureLine> const& failure = facts.report.writeFailure) {
        WriteFailurePlace place{failure->endByte, failure->wholeHalves, failure->reason};
        if (!place.byte && facts.fileIsRegular) place.byte = facts.fileBytes;
        if (place.byte && !place.halves) place.halves = *place.byte / kHalfBytes;
        return place;
    }
    if (facts.fileIsRegular && facts.fileBytes < counted)
        return WriteFailurePlace{facts.fileBytes, facts.fileBytes / kHalfBytes, "the file holds fewer bytes"};
    // The library writes the halves it counts and nothing else, so more is
    // someone else's data among them.
    if (facts.fileIsRegular && facts.fileBytes > counted)
        return WriteFailurePlace{facts.fileBytes, facts.fileBytes / kHalfBytes,
                                 "the file holds more bytes than the halves counted: another writer mixed data "
                                 "into it"};
    if (!facts.syncFailure.empty())
        return WriteFailurePlace{std::nullopt, std::nullopt,
                                 "its data could not be flushed to the disk: " + facts.syncFailure};
    return std::nullopt;
}

namespace {

// The stand-in's board is a thread of the capturing process: a machine too
// busy to run it and the host in time overflows its FIFO, which a real board,
// filling its FIFO in hardware, would not. The library's advice (a lower
// bandwidth) sees only the board's side.
std::string StandInLoadText(MachineLoad const& load) {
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
    char text[320];
    std::snprintf(text, sizeof text,
                  "; the output took the data at %.1f MiB/s over the capture, slower than the board's nominal "
                  "%.1f MiB/s at bandwidth %d: the %.0f MiB ring filled and the board's FIFO overflowed (a faster "
                  "disk or consumer, or a lower bandwidth, keeps up)",
                  facts.pace->outputBytesPerSecond / (1 << 20), facts.boardMBps * 1e6 / (1 << 20), facts.bandwidth,
                  static_cast<double>(kRingBacklogBytes) / (1 << 20));
    return text;
}

std::string ErrorsText(CaptureFacts const& facts) {
    std::optional<std::int64_t> const count = DataErrors(facts);
    std::string text = !count       ? "data errors occurred"
                       : *count == 1 ? "1 data error occurred"
                                     : std::to_string(*count) + " data errors occurred";
    if (!facts.report.errorPercent.empty()) text += " (" + facts.report.errorPercent + "% of the halves copied)";
    if (!count && facts.errorLogExists && !facts.errorLogWritten)
        text += " (the library's error-time log exists but could not be read whole: the count is unknown)";
    if (HaltedByError(facts)) text += "; the first ended the capture";
    if (!facts.keptLog.empty())
        text += "; their times are in " + facts.keptLog;
    else if (facts.report.errorLogFailed)
        text += "; the library could not write their times";
    else if (count && facts.errorLogExists && !facts.errorLogWritten)
        text += "; the library's error-time log exists but could not be read whole";
    else if (facts.logLeft)
        text += facts.withStats ? "; their times are in the stats line (errorTimes)"
                                : "; their times were not kept (--error-log PATH keeps them, --stats prints them)";
    return text;
}

Verdict Outcome(CaptureFacts const& facts, std::string const& shownPath) {
    std::string const returned = "RunStream returned " + std::to_string(facts.result);
    if (facts.fields != 6 || (facts.size >= 1 && facts.result <= 0)) {
        std::string text = "no capture: " + returned + ": " +
                           NotSetUpMeaning(facts.fields, facts.result, facts.lockObjectsInTheWay);
        if (facts.report.dmaStartFailed)
            text += " (\"DMA write error 1\": the board's DMA did not start)";
        else if (!facts.report.setUpFailure.empty())
            text += " (the library says \"" + facts.report.setUpFailure + "\")";
        return {kExitNotSetUp, text};
    }
    if (facts.size < 1) return {kExitOk, returned + ": board report only, no capture asked"};

    std::uint64_t const counted = CountedBytes(facts.result);
    std::uint64_t const bytes = OutputBytes(facts);
    bool const errors = HadDataErrors(facts);
    if (std::optional<WriteFailurePlace> const failure = FirstWriteFailure(facts)) {
        std::string text = "a write to " + shownPath + " failed: " + failure->reason + "; it holds ";
        text += failure->byte ? std::to_string(*failure->byte) + " bytes (" + std::to_string(*failure->halves) +
                                    " whole halves)"
                              : "less";
        bool const more = failure->byte && *failure->byte > counted;
        text += (more ? ", more than the " : " of the ") + std::to_string(counted) + " counted (" + returned + ")";
        if (facts.relayAbandoned && counted > bytes)
            text += "; " + Mebibytes(counted - bytes) + " the consumer did not take were abandoned";
        if (errors) text += "; and " + ErrorsText(facts);
        return {kExitWriteFailed, text};
    }
    if (errors) return {kExitDataErrors, ErrorsText(facts) + " (" + returned + "); " + shownPath + " holds " +
                                             Mebibytes(bytes)};

    std::int64_t const end = 2 * static_cast<std::int64_t>(facts.size) + 2;
    std::string const held = shownPath + " holds " + Mebibytes(bytes);
    if (facts.result < end)
        return {kExitEndedEarly,
                "the capture ended early: " + returned + " of " + std::to_string(end) + " halves; " + held};
    return {kExitOk, "the capture ran to its end: " + returned + "; " + held};
}

}  // namespace

Verdict Judge(CaptureFacts const& facts, std::string const& shownPath) {
    Verdict verdict = Outcome(facts, shownPath);
    if (!facts.stoppedBy.empty())
        verdict.text += verdict.status == kExitOk ? "; " + facts.stoppedBy + " came when nothing was left to stop"
                                                  : "; it was stopped by " + facts.stoppedBy;
    bool const captured = facts.fields == 6 && facts.size >= 1 && facts.result > 0;
    if (captured && HadDataErrors(facts)) {
        if (facts.pace && facts.pace->ringFilled)
            verdict.text += SlowOutputText(facts);
        else if (facts.standIn)
            verdict.text += StandInLoadText(facts.load);
    }
    return verdict;
}

}  // namespace vemo
