// `vemo-stream convert FILE --mode N --to sigmf OUT`: a capture as a SigMF
// 1.x recording, OUT.sigmf-data and OUT.sigmf-meta.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"

namespace vemo {

// What the run's own records say of a capture: the JSON line of
// `capture --stats`, or the library's iqerrors log.
struct RunRecord {
    std::string started;             // core:datetime, ISO 8601 UTC; empty when unknown
    std::vector<double> errorTimes;  // seconds since the capture clock started
    bool halted = false;             // the log holds "Err": a data error ended the capture
};

struct ConvertRequest {
    std::string input;
    std::optional<std::uint64_t> inputLimit;  // how much of a device or a pipe to read (--size)
    int mode = 0;
    std::string output;  // OUT, or OUT.sigmf-data / OUT.sigmf-meta
    std::optional<double> sampleRate;
    std::string hw = "VEMO PCIe capture board";
    bool force = false;  // replace a recording that exists
    RunRecord record;
};

// Reads the stats line of a capture (`capture --stats` saved to a file: its
// last line that is a JSON object) into `record`; false with `error` set.
bool ReadStatsRecord(std::string const& path, RunRecord& record, std::string& error);
// Reads an iqerrors log ("Err", or one "%.3f" time per line).
bool ReadErrorLog(std::string const& path, RunRecord& record, std::string& error);
// Empty when `text` is an ISO 8601 UTC time core:datetime takes
// (YYYY-MM-DDTHH:MM:SS, optional fraction, Z); otherwise why not.
std::string DatetimeProblem(std::string const& text);

// The index of the file's half that a logged error time points at: the
// capture clock starts as the second warm-up half completes, so the file's
// half k is checked about (k + 1) half periods later.
std::uint64_t HalfOfErrorTime(double seconds, double halfSeconds, std::uint64_t halves);

// Writes the recording; on any failure, and when interrupted (Ctrl+C,
// SIGTERM), leaves neither file behind (nor changes one that was there);
// on a failure prints why and returns the status.
ExitStatus ConvertToSigmf(ConvertRequest const& request);

}  // namespace vemo
