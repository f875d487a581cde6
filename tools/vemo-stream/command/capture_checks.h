// What capture checks before the library is loaded, each step in the order
// the capture takes them: the request, the output, its claim, a pipe's
// reader and --check-disk's test. A step that ends the capture has said why
// and gives the exit status.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture/output_claim.h"
#include "capture/request.h"
#include "command/commands.h"
#include "os/signals.h"

namespace vemo {

// An exit status when the capture ends at this step; nothing to go on.
using Ending = std::optional<int>;

// The request as RunStream will get it, and as it reads it.
struct Asked {
    std::string args;
    ScannedRequest scan;
    bool toStdout = false;                  // --output -
};

// The options' request (or --raw's string as it stands) into `asked`;
// --print-args ends here.
Ending ReadRequest(CaptureCommand const& command, Asked& asked);

// Standard output, standard error and a terminal as the output, and a file
// that its file system has no room for.
Ending CheckOutput(CaptureCommand const& command, Asked const& asked);

// One capture per output file, the output's writability checked on the way,
// and --error-log (`errorLog`) never the output itself.
Ending ClaimOutput(Asked const& asked, std::string const& errorLog, std::unique_ptr<OutputClaim>& claim);

// Standard output held for a capture that streams to it, so that a second
// one onto the same pipe or file is refused.
Ending HoldStandardOutput(Asked const& asked, std::unique_ptr<StandardOutputHold>& hold);

// A named pipe's reader, waited for with --wait-for-reader.
Ending FindReader(CaptureCommand const& command, Asked const& asked, std::unique_ptr<PipeReader>& reader);

// --check-disk's test at the output's place, ended by what `watch` receives.
Ending CheckDisk(Asked const& asked, TerminationWatch& watch);

}  // namespace vemo
