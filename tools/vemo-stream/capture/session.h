// One capture session: the capture's own folder, the relay to standard
// output, the library's text, the monitor and the RunStream call, ending in
// the facts the verdict is drawn from.
#pragma once

#include <optional>
#include <string>

#include "capture/output_claim.h"
#include "capture/request.h"
#include "file/layout.h"
#include "library/exports.h"
#include "os/signals.h"

namespace vemo {

struct CaptureOptions {
    std::optional<double> stopAfter;
    bool withStats = false;
    bool quiet = false;
    bool toStdout = false;  // --output -
    bool progress = false;  // progress lines off a terminal
    std::optional<unsigned> board;  // --board, its answer in standard input
    std::string errorLog;           // --error-log: where to keep the error-time log
    OutputClaim* claim = nullptr;   // the output file's lock, taken before the library was loaded
    FileLayout const* unpack = nullptr;  // --unpack: the relay passes on ci16 of this layout's groups
    PipeReader* reader = nullptr;        // a named pipe's reader, found before the library was loaded
};

// One RunStream call with the progress line and the checks around it.
int Capture(Exports const& exports, std::string args, ScannedRequest scan, CaptureOptions options,
            TerminationWatch& watch);

}  // namespace vemo
