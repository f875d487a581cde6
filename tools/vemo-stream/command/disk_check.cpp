// vemo-stream disk-check PATH: whether the disk at PATH keeps up with the
// board.
#include <cstdio>

#include "capture/disk_check.h"
#include "command/commands.h"
#include "command/common.h"

namespace vemo {

CLI::App* Add(CLI::App& app, DiskCheckCommand& command) {
    CLI::App* const diskCheck =
        AddSubcommand(app, "disk-check", "measure whether the disk at PATH keeps up with the board");
    diskCheck->add_option("path", command.place, "a folder, or the output file a capture would write")->required();
    diskCheck
        ->add_option("--size", command.sizeText, "the test file's length (default 1536MiB: past the 1 GiB ring)")
        ->check(SizeCheck());
    diskCheck->add_option("-b,--bandwidth", command.bandwidth, "the bandwidth setting whose rate the disk must keep")
        ->transform(BandwidthUnit())
        ->check(CLI::Range(50, 200))
        ->capture_default_str();
    diskCheck
        ->add_option("--rate", command.rate,
                     "the board's rate, instead of the bandwidth's: MB/s (10^6 bytes a second; 200, 200MB/s) or "
                     "MiB/s (190.7MiB/s)")
        ->check(RateCheck());
    return diskCheck;
}

int Run(DiskCheckCommand const& command) {
    DiskCheckRequest request;
    request.place = command.place;
    if (std::optional<std::uint64_t> const bytes = BytesToRead(command.sizeText)) {
        request.bytes = *bytes;
        request.bytesChosen = true;
    }
    request.bandwidth = command.bandwidth;
    std::string error;
    if (!command.rate.empty()) request.boardMBps = ParseRate(command.rate, error);
    return ReportDiskCheck(request, RunDiskCheck(request), stdout);
}

}  // namespace vemo
