// The records a capture leaves beside its data: the library's error-time log
// and the stats line of `capture --stats`. The capture reads its own log
// from here for its verdict, and convert reads both for a recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

// What the run's own records say of a capture: the JSON line of
// `capture --stats`, or the library's iqerrors log.
struct RunRecord {
    std::string started;             // the transfer's start, ISO 8601 UTC; empty when unknown
    bool startIsFirstSample = false;  // --datetime gives the first sample's time itself
    std::vector<double> errorTimes;  // seconds since the capture clock started
    bool halted = false;             // the log holds "Err": a data error ended the capture
    // The library's count of errors; nothing when it is unknown (a log cut
    // short, or one of 256 times, past which the library logs none).
    std::optional<std::int64_t> dataErrors = 0;
    bool fromStats = false;
    std::string output;                      // the stats line's output, as the capture named it; empty when unsaid
    std::optional<std::uint64_t> bytes;      // what that output held
    std::optional<int> mode;
    std::optional<int> result;               // RunStream's half count
    std::optional<double> transferSeconds;   // the library's, from the capture clock's start
    std::optional<double> rateMBps;          // the halves over that time
    std::optional<double> realTimeRateMBps;  // the board's rate where the capture kept real time
};

// Reads the stats line of a capture (`capture --stats` saved to a file: its
// last line that is a JSON object) into `record`; false with `error` set.
bool ReadStatsRecord(std::string const& path, RunRecord& record, std::string& error);
// Reads an iqerrors log ("Err", or one "%.3f" time per line).
bool ReadErrorLog(std::string const& path, RunRecord& record, std::string& error);

// Where a stats line saved beside the capture would be, as
// `capture --stats ... | tail -1 > NAME.stats` leaves it: FILE.stats, or
// FILE with its extension replaced by .stats; the first that is a regular
// file. Empty for standard input, or when there is none.
std::string StatsBeside(std::string const& input);

// The board's rate, in bytes a second, that the record gives for a
// recording's sample rate, and how far off it may be (a fraction): the one
// measured where the capture kept real time, or for a capture that lost
// nothing its count over its transfer time; never a count over a time that
// includes lost time. Nothing when the record gives none.
struct MeasuredRate {
    double bytesPerSecond = 0;
    double tolerance = 0;
};
std::optional<MeasuredRate> RecordRate(RunRecord const& record);

}  // namespace vemo
