// `vemo-stream convert FILE --mode N --to sigmf OUT`: a capture as a SigMF
// 1.x recording, OUT.sigmf-data and OUT.sigmf-meta.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "capture/run_record.h"
#include "file/utc_time.h"

namespace vemo {

struct ConvertRequest {
    std::string input;
    std::optional<std::uint64_t> inputLimit;  // how much of a device or a pipe to read (--size)
    int mode = 0;
    std::string output;  // OUT, or OUT.sigmf-data / OUT.sigmf-meta
    std::optional<double> sampleRate;
    std::optional<double> frequency;  // the centre frequency in Hz (core:frequency), when given
    std::string hw = "VEMO PCIe capture board";
    bool force = false;  // replace a recording that exists
    bool rawScale = false;  // mode 2 as its 10-bit values, not at full scale
    bool unplacedErrors = false;  // go on when the errors cannot be placed
    bool metadataOnly = false;    // OUT.sigmf-meta alone (core:metadata_only), for a capture too long to copy
    RunRecord record;
};

// For a conversion given no --stats: takes the stats line beside the
// capture into request.record when there is one and it is this capture's
// (its output names this file, and a file's size is the bytes it says),
// and says on standard output which file it took, or why it left one
// alone. True when it took one.
bool UseStatsBeside(ConvertRequest& request);

// Writes the recording; on any failure, and when interrupted (Ctrl+C,
// SIGTERM), leaves neither file behind (nor changes one that was there);
// on a failure prints why and returns the status.
ExitStatus ConvertToSigmf(ConvertRequest const& request);

}  // namespace vemo
