/*
 * Reads a capture's stats line and error-time log into one RunRecord, and draws from it a byte
 * rate with a tolerance. When both are read, the stats line should come first: it sets
 * `fromStats`, which makes ReadErrorLog leave the error count alone, though the log still replaces
 * the times and `halted`. A reader that returns false may already have changed part of the record.
 */
#include "capture/run_record.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vemo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Prefers the real-time rate, and falls back on the plain count over time only for a capture known
// to have lost nothing. Rates are held in units of 10^6 bytes a second, hence the factor 1e6.
std::optional<MeasuredRate> RecordRate(RunRecord const& record) {
    // Within these of the board's rate: the library's count over its own
    // time, printed to a millisecond and taken a few late at either end; or
    // the output's growth over a stretch of at least 32 MiB with the
    // writer's 2 MiB steps in it.
    constexpr double kGrowthTolerance = 0.02;
    // A fixed 4 ms of doubt shrinks with the length of the transfer: 10 s gives 0.0004, or 0.04%.
    // At 0.1 s or less, or with no time known, it stays at 4%.
    double const kCountedTolerance =
        record.transferSeconds && *record.transferSeconds > 0.1 ? 0.004 / *record.transferSeconds : 0.04;
    // An unknown error count is not taken as zero, so such a record gets the wider tolerance or no
    // rate at all.
    bool const lossless = record.dataErrors && *record.dataErrors == 0 && !record.halted;
    if (record.realTimeRateMBps && *record.realTimeRateMBps > 0)
        return MeasuredRate{*record.realTimeRateMBps * 1e6, lossless ? kCountedTolerance : kGrowthTolerance};
    if (lossless && record.rateMBps && *record.rateMBps > 0)
        return MeasuredRate{*record.rateMBps * 1e6, kCountedTolerance};
    return std::nullopt;
}

// Fields missing from the line are not errors. Most of them then leave the record as it was, but
// the transfer time and both rates are cleared.
bool ReadStatsRecord(std::string const& path, RunRecord& record, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the stats file " + path;
        return false;
    }
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty() && line.front() == '{') last = line;
    // With exceptions off, bad or empty text gives a discarded value, which is not an object and
    // so fails the next test. Only the last line that begins with a brace is tried: if it was cut
    // short, no earlier one is used instead.
    ordered_json stats = ordered_json::parse(last, nullptr, false);
    if (last.empty() || !stats.is_object()) {
        error = path + " holds no stats line of vemo-stream capture --stats";
        return false;
    }
    if (stats.contains("started") && stats["started"].is_string()) record.started = stats["started"];
    if (stats.contains("halted") && stats["halted"].is_boolean()) record.halted = stats["halted"];
    record.fromStats = true;
    // Asks `contains` first because operator[] on a non-const object would insert a null under a
    // missing key.
    auto const number = [&](char const* key) -> std::optional<double> {
        if (stats.contains(key) && stats[key].is_number()) return stats[key].get<double>();
        return std::nullopt;
    };
    // An older line without these leaves its count to its times.
    bool const counted = stats.contains("dataErrors");
    // A dataErrors that is present but null means the count is unknown, which differs from the key
    // being absent.
    if (counted) record.dataErrors = number("dataErrors") ? std::optional<std::int64_t>(stats["dataErrors"].get<std::int64_t>())
                                                        : std::nullopt;
    if (std::optional<double> const mode = number("mode")) record.mode = static_cast<int>(*mode);
    if (std::optional<double> const result = number("result")) record.result = static_cast<int>(*result);
    if (stats.contains("output") && stats["output"].is_string()) record.output = stats["output"];
    if (stats.contains("bytes") && stats["bytes"].is_number_unsigned()) record.bytes = stats["bytes"].get<std::uint64_t>();
    record.transferSeconds = number("transferSeconds");
    record.rateMBps = number("rateMBps");
    record.realTimeRateMBps = number("realTimeRateMBps");
    if (stats.contains("errorTimes") && stats["errorTimes"].is_array()) {
        record.errorTimes.clear();
        for (auto const& t : stats["errorTimes"]) {
            if (!t.is_number()) {
                error = path + ": errorTimes holds something that is not a number of seconds";
                return false;
            }
            record.errorTimes.push_back(t.get<double>());
        }
        // A halt adds one error to those timed: three times and a halt make 4. This relies on
        // `halted` having been read further up.
        if (!counted) record.dataErrors = static_cast<std::int64_t>(record.errorTimes.size()) + (record.halted ? 1 : 0);
    }
    return true;
}

// An empty log is valid and gives no times and, without a stats line, a count of 0.
bool ReadErrorLog(std::string const& path, RunRecord& record, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the error log " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    record.errorTimes.clear();
    // The whole content must be exactly these three characters; anything else is read as lines of
    // times.
    record.halted = text.str() == "Err";
    if (record.halted) {
        if (!record.fromStats) record.dataErrors = 1;
        return true;
    }
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty()) continue;
        char* end = nullptr;
        double const t = std::strtod(line.c_str(), &end);
        // Refuses a line with no number, one with text after the number, and a negative or NaN
        // time, which the negated comparison covers together.
        if (end == line.c_str() || *end != '\0' || !(t >= 0)) {
            error = path + ": \"" + line + "\" is not a time in seconds";
            return false;
        }
        record.errorTimes.push_back(t);
    }
    // The log alone counts its errors only below the 256 times it holds at most.
    if (!record.fromStats)
        record.dataErrors = record.halted                   ? std::optional<std::int64_t>(1)
                            : record.errorTimes.size() < 256 ? std::optional<std::int64_t>(record.errorTimes.size())
                                                             : std::nullopt;
    return true;
}

// For "a.iq" this tries "a.iq.stats" and then "a.stats".
std::string StatsBeside(std::string const& input) {
    if (input.empty() || input == "-") return {};
    fs::path const capture(input);
    std::vector<fs::path> candidates = {fs::path(input + ".stats")};
    // Without an extension the replacement would only repeat the first candidate.
    if (capture.has_extension()) candidates.push_back(fs::path(capture).replace_extension(".stats"));
    std::error_code ec;
    // The error_code form does not throw, so a candidate that cannot be examined is passed over
    // like one that is absent.
    for (fs::path const& candidate : candidates)
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    return {};
}

}  // namespace vemo
