#include "capture/stats_line.h"

#include "capture/disk_check.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/utc_calendar.h"

namespace vemo {

namespace {

std::string UtcText(std::chrono::system_clock::time_point when) {
    std::time_t const seconds = std::chrono::system_clock::to_time_t(when);
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm const utc = UtcCalendar(seconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text) + "." + std::to_string(1000 + millis).substr(1) + "Z";
}

char const* KindName(OutputKind kind) {
    switch (kind) {
        case OutputKind::File: return "file";
        case OutputKind::Device: return "device";
        case OutputKind::Pipe: return "pipe";
        case OutputKind::Stdout: return "stdout";
    }
    return "file";
}

}  // namespace

std::string StatsLine(CaptureFacts const& facts, std::string const& shownPath) {
    nlohmann::ordered_json stats;
    LibraryReport const& report = facts.report;
    // Scripts and the Python package read the line by its field names; a
    // change that breaks such a reader raises the number, a new field does not.
    stats["format"] = 1;
    stats["output"] = shownPath;
    stats["outputKind"] = KindName(facts.output.kind);
    stats["mode"] = facts.request.mode;
    stats["result"] = facts.run.result;
    stats["askedBuffers"] = facts.request.size;
    stats["askedBytes"] = facts.request.size > 0 ? static_cast<std::uint64_t>(facts.request.size) * kBufferBytes : 0;
    stats["bandwidth"] = facts.request.bandwidth;
    stats["bandwidthCode"] = BandwidthCode(facts.request.bandwidth);
    nlohmann::ordered_json board;
    board["count"] = report.boardCount ? nlohmann::ordered_json(*report.boardCount) : nullptr;
    // With several boards an answer typed at the prompt is the library's
    // alone to read; --board's is the host's own.
    bool const one = report.boardCount && *report.boardCount == 1 && !report.prompted;
    std::optional<unsigned> const index = facts.request.board ? facts.request.board : one ? std::optional<unsigned>(0) : std::nullopt;
    board["index"] = index ? nlohmann::ordered_json(*index) : nullptr;
    board["location"] = index && *index < report.boardLocations.size()
                            ? nlohmann::ordered_json(report.boardLocations[*index])
                            : nullptr;
    stats["board"] = board;
    std::uint64_t const bytes = OutputBytes(facts);
    stats["bytes"] = bytes;
    stats["halves"] = bytes / kHalfBytes;
    std::optional<std::int64_t> const errors = DataErrors(facts);
    stats["dataErrors"] = errors ? nlohmann::ordered_json(*errors) : nullptr;
    stats["halted"] = HaltedByError(facts);
    std::vector<double> const& errorTimes = facts.log.times;
    stats["errorTimes"] = errorTimes;
    stats["errorTimesComplete"] = errors && static_cast<std::int64_t>(errorTimes.size()) == *errors;
    stats["errorLog"] = facts.log.kept.empty() ? nullptr : nlohmann::ordered_json(facts.log.kept);
    stats["elapsedSeconds"] = facts.run.elapsedSeconds;
    stats["started"] = facts.run.started ? nlohmann::ordered_json(UtcText(*facts.run.started)) : nullptr;
    // The library's own transfer time runs from the second warm-up half, so
    // the halves it copied over it are the board's rate, without the
    // library's fixed pauses before and after.
    double seconds = 0;
    if (report.transferSeconds)
        seconds = *report.transferSeconds;
    else if (facts.run.started && facts.run.ended)
        seconds = std::chrono::duration<double>(*facts.run.ended - *facts.run.started).count();
    stats["transferSeconds"] = seconds;
    stats["rateMBps"] = seconds > 0 ? CountedBytes(facts.run.result) / seconds / 1e6 : 0.0;
    stats["syncSeconds"] = facts.output.syncSeconds ? nlohmann::ordered_json(*facts.output.syncSeconds) : nullptr;
    if (std::optional<WriteFailurePlace> const failure = FirstWriteFailure(facts)) {
        nlohmann::ordered_json place;
        place["byte"] = failure->byte ? nlohmann::ordered_json(*failure->byte) : nullptr;
        place["halves"] = failure->halves ? nlohmann::ordered_json(*failure->halves) : nullptr;
        place["reason"] = failure->reason;
        stats["firstWriteFailure"] = place;
    } else {
        stats["firstWriteFailure"] = nullptr;
    }
    // The output's own rate over the capture, beside the library's: below
    // the board's, it is what filled the ring.
    stats["outputRateMBps"] =
        facts.output.pace ? nlohmann::ordered_json(facts.output.pace->outputBytesPerSecond / 1e6) : nullptr;
    stats["ringFilled"] = facts.output.pace ? nlohmann::ordered_json(facts.output.pace->ringFilled) : nullptr;
    // The board's rate where the capture kept real time, for a recording's
    // sample rate: rateMBps runs over the time a loss took as well.
    stats["realTimeRateMBps"] =
        facts.output.realTimeRate ? nlohmann::ordered_json(*facts.output.realTimeRate / 1e6) : nullptr;
    stats["standIn"] = facts.machine.standIn;
    stats["status"] = Judge(facts, shownPath).status;
    return stats.dump();
}

void PrintStats(std::FILE* out, CaptureFacts const& facts, std::string const& shownPath) {
    std::fprintf(out, "%s\n", StatsLine(facts, shownPath).c_str());
    std::fflush(out);
}

}  // namespace vemo
